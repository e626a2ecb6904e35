#include "link/run_call.hpp"

#include "link/call_messages.hpp"
#include "link/call_parts.hpp"
#include "link/messages.hpp"
#include "link/waker.hpp"
#include "vellora/agent/plan.hpp"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <array>
#include <chrono>

namespace vellora::link {

using namespace std::chrono_literals;

namespace {

// How often the workspace is asked whether it still wants a call that waits or runs.
constexpr std::chrono::milliseconds check_every = 4s;
// The waits before the result post's five attempts.
constexpr std::array<std::chrono::milliseconds, 5> post_waits = {0s, 2s, 5s, 15s, 30s};

std::string text_of(const QString& text) {
  return text.toStdString();
}

// A step entry, on the blocking pool; a log that can't be written does not stop the call.
void log_step(const LinkApp& app, nlohmann::json data) {
  try {
    (void)app.log_action("step", std::move(data));
  } catch (...) {
  }
}

QCoro::Task<> write_step(std::shared_ptr<const LinkApp> app, nlohmann::json data) {
  auto work = [app, data]() mutable { log_step(*app, std::move(data)); };
  QFuture<void> done = QtConcurrent::run(app->pool, work);
  co_await done;
}

// The step entry of a call that was not carried out, and its result object.
QCoro::Task<nlohmann::json> failed_step(std::shared_ptr<const LinkApp> app, std::string title,
                                        std::string word, std::string error) {
  nlohmann::json data = failed_step_data(title, word, error);
  auto writing = write_step(app, std::move(data));
  co_await writing;
  co_return failed_result(title, word, error);
}

void set_now(const LinkApp& app, const std::string& title) {
  (void)app.station.desk->with([&](desk::Desk& d) { d.now = title; });
}

// What the waiting call reads from its answer channel, and the alarm that the reading rings.
struct AnswerBox {
  std::unique_ptr<Waker> waker = std::make_unique<Waker>();
  bool done = false;
  std::string text;
};

QCoro::Task<> forward_answer(desk::AnswerReceiver receiver, std::shared_ptr<AnswerBox> box) {
  std::optional<std::string> text = co_await receiver;
  box->text = text ? *text : std::string(desk::answer_gone);
  box->done = true;
  box->waker->ring();
}

}  // namespace

std::expected<desk::Scope, QString> desk_scope(const LinkApp& app) {
  auto folders = app.folders();
  if (!folders) return std::unexpected(folders.error());
  return app.station.desk->with([&](desk::Desk& d) {
    desk::Scope scope;
    scope.grants = d.saved.rules.folders;
    scope.blocked = d.saved.rules.never;
    scope.blocked.push_back(folders->data);
    scope.blocked.push_back(folders->config);
    scope.always = d.saved.rules.always;
    scope.skip = d.skip;
    scope.whole = d.saved.rules.whole;
    scope.versions = folders->data / "earlier-versions";
    scope.scratch = folders->data / "scratch";
    scope.limits = d.limits;
    return scope;
  });
}

PlanOutcome run_call_plan(desk::Scope scope, const desk::Call& call) {
  PlanOutcome out;
  try {
    out.plan = desk::plan_call(scope, call);
    if (out.plan) out.ask = needs_question(scope, *out.plan);
  } catch (...) {
    out.failed = true;
  }
  out.scope = std::move(scope);
  return out;
}

ExecuteOutcome run_call_execute(const desk::Scope& scope, const desk::Call& call,
                                const desk::Plan& plan, const desk::StopFlag& stop) {
  ExecuteOutcome out;
  try {
    out.value = desk::run_call(scope, call, plan, stop);
  } catch (...) {
    out.failed = true;
  }
  return out;
}

QCoro::Task<bool> still_wanted(Client client, desk::Link link, QString address) {
  const QByteArray verb = QByteArrayLiteral("POST");
  const QString key = QString::fromStdString(link.key);
  const std::optional<nlohmann::json> no_body;
  auto sending = client->send(verb, address, key, no_body);
  const WorkspaceReply reply = co_await sending;
  if (!reply.answered()) co_return true;
  if (reply.status == 401) co_return false;
  const auto answer = desk::parse_json(reply.body.toStdString());
  if (!answer) co_return true;
  const desk::JsonValue* wanted = answer->member("wanted");
  if (wanted == nullptr || !std::holds_alternative<bool>(wanted->data)) co_return true;
  co_return std::get<bool>(wanted->data);
}

std::expected<void, QString> remember_always(desk::LockedDesk& desk, desk::Always rule) {
  return desk.with([&](desk::Desk& d) {
    std::vector<desk::Always>& rules = d.saved.rules.always;
    if (!has_rule(rules, rule)) rules.push_back(std::move(rule));
  });
}

QCoro::Task<> post_result(std::shared_ptr<const LinkApp> app, Client client, desk::Link link,
                          QString address, nlohmann::json result) {
  const QByteArray verb = QByteArrayLiteral("POST");
  const QString key = QString::fromStdString(link.key);
  const std::optional<nlohmann::json> body = std::move(result);
  for (const std::chrono::milliseconds wait : post_waits) {
    if (wait > 0ms) {
      const std::chrono::milliseconds pause = app->pause(wait);
      auto sleeping = QCoro::sleepFor(pause);
      co_await sleeping;
    }
    auto sending = client->send(verb, address, key, body);
    const WorkspaceReply reply = co_await sending;
    if (!reply.answered()) {
      (void)unreachable_message(reply.error, app->diagnostics);
      continue;
    }
    if (reply.ok() || (reply.status >= 400 && reply.status <= 499)) co_return;
    app->diagnostics(QString::fromStdString(messages::answer_not_taken(reply.status)));
  }
}

namespace {

// Everything before the post: the result object of the call.
QCoro::Task<nlohmann::json> carry_out(std::shared_ptr<const LinkApp> app, Client client,
                                      desk::Link link, std::string id, QString address,
                                      desk::JsonValue call) {
  const auto scope = desk_scope(*app);
  if (!scope) co_return failed_result(tool_value(call), answer::refused, text_of(scope.error()));
  if (is_places_call(call)) {
    co_return done_result(messages::places_title, answer::looked,
                          places_object(*scope, app->device_name()));
  }
  auto decoded = desk::decode<desk::Call>(call);
  if (!decoded) {
    co_return failed_result(tool_value(call), answer::refused,
                            messages::unreadable_step(decoded.error()));
  }

  auto planning = [first = *scope, c = *decoded]() { return run_call_plan(first, c); };
  QFuture<PlanOutcome> planned = QtConcurrent::run(app->pool, planning);
  const PlanOutcome outcome = co_await planned;
  if (outcome.failed) {
    auto failing =
        failed_step(app, messages::step_fallback_title, answer::refused, messages::broken_desk);
    const nlohmann::json refusal = co_await failing;
    co_return refusal;
  }
  if (!outcome.plan) {
    auto failing =
        failed_step(app, verb_title(*decoded), answer::refused, outcome.plan.error().text());
    const nlohmann::json refusal = co_await failing;
    co_return refusal;
  }
  const desk::Plan& plan = *outcome.plan;

  std::string word(unasked_word(outcome.scope, plan));
  if (outcome.ask) {
    auto channel = core::one_shot<std::string>();
    auto box = std::make_shared<AnswerBox>();
    auto forwarding = forward_answer(std::move(channel.receiver), box);
    desk::Question question{id, plan, std::move(channel.sender), plan.may_always};
    const auto stored = app->store_question(std::move(question));
    std::expected<void, QString> shown;
    if (stored) {
      shown = app->open_question_window(plan.detail);
      // A question nobody can see must not stay behind for a later window to answer.
      if (!shown) app->close_question(id, desk::answer_gone);
    }
    if (!stored || !shown) {
      auto failing = failed_step(app, plan.title, answer::refused, messages::question_not_shown);
      const nlohmann::json refusal = co_await failing;
      co_return refusal;
    }
    while (!box->done) {
      const std::chrono::milliseconds pause = app->pause(check_every);
      auto waiting = wait_for_ring(box->waker.get(), pause);
      co_await waiting;
      if (box->done) break;
      auto asking = still_wanted(client, link, address);
      const bool wanted = co_await asking;
      if (!wanted) app->close_question(id, desk::answer_gone);
    }
    const std::string said = box->text;
    if (said == messages::answer_once) {
      word = answer::once;
    } else if (said == messages::answer_always && plan.may_always) {
      auto remembered = remember_always(*app->station.desk, always_rule(plan));
      if (remembered) {
        auto saving = [app] {
          try {
            return app->save_computer_json();
          } catch (...) {
            return std::expected<void, QString>(std::unexpected(messages::broken_desk_text()));
          }
        };
        QFuture<std::expected<void, QString>> saved = QtConcurrent::run(app->pool, saving);
        remembered = co_await saved;
      }
      if (!remembered) {
        auto failing = failed_step(app, plan.title, answer::refused, text_of(remembered.error()));
        const nlohmann::json refusal = co_await failing;
        co_return refusal;
      }
      word = answer::always;
    } else if (said == desk::answer_gone) {
      auto failing = failed_step(app, plan.title, answer::refused, messages::stopped_before_answer);
      const nlohmann::json refusal = co_await failing;
      co_return refusal;
    } else {
      auto failing = failed_step(app, plan.title, answer::denied, messages::person_said_no);
      const nlohmann::json refusal = co_await failing;
      co_return refusal;
    }
  }

  const auto second = desk_scope(*app);
  if (!second) {
    auto failing = failed_step(app, plan.title, answer::refused, text_of(second.error()));
    const nlohmann::json refusal = co_await failing;
    co_return refusal;
  }
  set_now(*app, plan.title);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const std::string title = step_title(plan);
  // The task that carries the call out also writes its step entry, which must be in the log
  // before the result is posted: one trip to the pool instead of two.
  auto executing = [app, s = *second, c = *decoded, plan, stop, title, word]() {
    ExecuteOutcome out = run_call_execute(s, c, plan, stop);
    if (out.failed)
      log_step(*app, failed_step_data(title, word, messages::broken_desk));
    else if (!out.value)
      log_step(*app, failed_step_data(title, word, out.value.error().text()));
    else
      log_step(*app, done_step(title, plan, word, *out.value));
    return out;
  };
  QFuture<ExecuteOutcome> running = QtConcurrent::run(app->pool, executing);
  QFutureWatcher<ExecuteOutcome> watcher;
  watcher.setFuture(running);
  while (!running.isFinished()) {
    const std::chrono::milliseconds pause = app->pause(check_every);
    auto waiting = signal_or_time(&watcher, &QFutureWatcher<ExecuteOutcome>::finished, pause);
    co_await waiting;
    if (running.isFinished() || stop->load()) continue;
    auto asking = still_wanted(client, link, address);
    const bool wanted = co_await asking;
    if (!wanted) stop->store(true);
  }
  const ExecuteOutcome executed = running.result();
  if (executed.failed) co_return failed_result(title, word, messages::broken_desk);
  if (!executed.value) co_return failed_result(title, word, executed.value.error().text());
  co_return done_result(title, word, *executed.value);
}

}  // namespace

std::optional<QString> call_address(const std::string& base, const std::string& id) {
  if (id.empty()) return std::nullopt;
  const bool only_dots = id.find_first_not_of('.') == std::string::npos;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string segment;
  segment.reserve(id.size() * 3);
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' ||
                            byte == '~' || (byte == '.' && !only_dots);
    if (unreserved) {
      segment += c;
    } else {
      segment += '%';
      segment += hex[byte >> 4];
      segment += hex[byte & 0xF];
    }
  }
  return QString::fromStdString(base) + QStringLiteral("/api/computer/calls/") +
         QString::fromLatin1(segment.data(), qsizetype(segment.size()));
}

QCoro::Task<> run_call(std::shared_ptr<const LinkApp> app, Client client, desk::Link link,
                       std::string id, desk::JsonValue call) {
  const std::optional<QString> addressed = call_address(link.base, id);
  if (!addressed) {
    app->diagnostics(QString::fromLatin1(messages::call_without_id));
    co_return;
  }
  const QString address = *addressed;
  auto carrying = carry_out(app, client, link, id, address, std::move(call));
  nlohmann::json result = co_await carrying;
  set_now(*app, std::string());
  auto posting = post_result(app, client, link, address, std::move(result));
  co_await posting;
}

}  // namespace vellora::link
