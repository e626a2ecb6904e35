#include "link/linking.hpp"

#include "link/call_messages.hpp"
#include "link/device_key.hpp"
#include "link/messages.hpp"
#include "link/run_call.hpp"
#include "vellora/agent/decode.hpp"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <array>
#include <chrono>

namespace vellora::link {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds first_delay = 2s;
constexpr std::chrono::seconds longest_delay = 60s;
constexpr char me_path[] = "/api/computer/me";
constexpr char next_path[] = "/api/computer/next?wait=20";

Done fail(QString text) {
  return Done{std::move(text)};
}
Done fail(const char* text) {
  return Done{QString::fromUtf8(text)};
}

// The transport failure to standard error; the person's text back.
QString unreachable(const LinkApp& app, const QString& why) {
  return unreachable_message(why, app.diagnostics);
}

QString address_of(const std::string& base, const char* path) {
  return QString::fromStdString(base) + QString::fromLatin1(path);
}

// Work with files (computer.json, the action log) on the blocking pool.
QCoro::Task<Done> file_work(std::shared_ptr<const LinkApp> app,
                            std::function<std::expected<void, QString>()> work) {
  auto guarded = [work]() -> Done {
    try {
      auto done = work();
      if (!done) return Done{done.error()};
      return Done{};
    } catch (...) {
      return Done{messages::broken_desk_text()};
    }
  };
  QFuture<Done> running = QtConcurrent::run(app->pool, guarded);
  const Done done = co_await running;
  co_return done;
}

QCoro::Task<Done> save(std::shared_ptr<const LinkApp> app) {
  std::function<std::expected<void, QString>()> work = [app] { return app->save_computer_json(); };
  auto saving = file_work(app, work);
  const Done done = co_await saving;
  co_return done;
}

QCoro::Task<Done> log(std::shared_ptr<const LinkApp> app, std::string kind, nlohmann::json data) {
  std::function<std::expected<void, QString>()> work = [app, kind, data] {
    return app->log_action(kind, data);
  };
  auto logging = file_work(app, work);
  const Done done = co_await logging;
  co_return done;
}

// DELETE /api/computer/me; every outcome is passed over.
QCoro::Task<> forget_at_workspace(Client client, desk::Link link) {
  const QByteArray verb = QByteArrayLiteral("DELETE");
  const QString address = address_of(link.base, me_path);
  const QString key = QString::fromStdString(link.key);
  const std::optional<nlohmann::json> no_body;
  auto sending = client->send(verb, address, key, no_body);
  co_await sending;
}

std::string text_member(const desk::JsonValue& answer, const char* key) {
  const desk::JsonValue* value = answer.member(key);
  if (value == nullptr) return {};
  const auto* text = std::get_if<std::string>(&value->data);
  return text ? *text : std::string();
}

}  // namespace

std::chrono::seconds next_delay(std::chrono::seconds delay) {
  return std::min(delay * 2, longest_delay);
}

std::expected<nlohmann::json, QString> desk_link(const LinkApp& app,
                                                 const std::expected<std::string, QString>& base,
                                                 const std::string& version) {
  if (!base) return std::unexpected(base.error());
  std::array<std::uint8_t, device_key_bytes> bytes{};
  if (auto filled = system_random(bytes); !filled)
    return std::unexpected(QString::fromStdString(messages::cannot_make_key(filled.error())));
  std::string key = device_key_from(bytes);
  std::string hash = key_hash(key);
  auto pending = app.station.desk->with([&](desk::Desk& d) {
    d.pending_link = desk::PendingLink{*base, std::move(key)};
  });
  if (!pending) return std::unexpected(pending.error());
  return nlohmann::json{
      {"name", app.device_name()},
      {"os", messages::system_word},
      {"version", version},
      {"key_hash", std::move(hash)},
  };
}

QCoro::Task<Done> desk_linked(std::shared_ptr<const LinkApp> app,
                              std::expected<std::string, QString> base) {
  if (!base) co_return fail(base.error());
  auto taken = app->station.desk->with(
      [](desk::Desk& d) { return std::exchange(d.pending_link, std::nullopt); });
  if (!taken) co_return fail(taken.error());
  if (!*taken || (*taken)->base != *base) co_return fail(messages::start_linking_again);
  const desk::PendingLink pending = **taken;

  auto client = app->desk_client();
  if (!client) co_return fail(client.error());
  const QByteArray verb = QByteArrayLiteral("GET");
  const QString address = address_of(pending.base, me_path);
  const QString key = QString::fromStdString(pending.key);
  const std::optional<nlohmann::json> no_body;
  auto asking = (*client)->send(verb, address, key, no_body);
  const WorkspaceReply reply = co_await asking;
  if (!reply.answered()) co_return fail(unreachable(*app, reply.error));
  if (!reply.ok()) co_return fail(messages::not_accepted);
  const auto answer = desk::parse_json(reply.body.toStdString());
  if (!answer) co_return fail(unreachable(*app, QString::fromStdString(answer.error())));
  const desk::JsonValue* limits_value = answer->member("limits");
  const auto limits = limits_value ? desk::read_limits(*limits_value)
                                   : desk::DecodeResult<desk::Limits>(std::unexpected(""));
  if (!limits) co_return fail(messages::broken_desk_text());

  const desk::Link link{pending.base, text_member(*answer, "id"), text_member(*answer, "name"),
                        pending.key};
  // A link that can't be kept is not made at all: the key must be sealable before anything
  // shows the computer as linked (a keyring that does not answer holds this for its wait).
  std::function<std::expected<void, QString>()> sealing = [app] { return app->ready_to_seal(); };
  auto checking = file_work(app, sealing);
  const Done sealable = co_await checking;
  if (!sealable.ok()) {
    auto forgetting = forget_at_workspace(*client, link);
    co_await forgetting;
    co_return sealable;
  }

  auto replaced = app->station.desk->with([&](desk::Desk& d) {
    std::optional<desk::Link> old = std::exchange(d.saved.link, link);
    d.saved.rules = desk::Rules{};
    d.saved.chosen = false;
    d.skip = false;
    d.limits = *limits;
    d.trouble.clear();
    return old;
  });
  if (!replaced) co_return fail(replaced.error());
  // Any loop of the old link ends now, before the workspace forgets the old key: a 401 that key
  // gets from here on is no reason to drop anything.
  app->station.generation->fetch_add(1);
  if (*replaced) {
    // The old workspace forgets the old key; its own client, as the GET had.
    if (auto old_client = app->desk_client()) {
      auto forgetting = forget_at_workspace(*old_client, **replaced);
      co_await forgetting;
    }
  }
  auto saving = save(app);
  const Done saved = co_await saving;
  if (!saved.ok()) {
    // Not kept, so not linked: the link goes again (unless something replaced it meanwhile) and
    // the workspace forgets its key, as after any failed link.
    (void)app->station.desk->with([&](desk::Desk& d) {
      if (!d.saved.link || d.saved.link->key != link.key) return;
      d.saved.link.reset();
      d.limits = desk::Limits{};
    });
    auto forgetting = forget_at_workspace(*client, link);
    co_await forgetting;
    co_return saved;
  }
  nlohmann::json data = {{"as", link.name}};
  auto logging = log(app, "computer_linked", std::move(data));
  const Done logged = co_await logging;
  if (!logged.ok()) co_return logged;
  start_call_loop(app);
  co_return Done{};
}

QCoro::Task<Done> drop_link(std::shared_ptr<const LinkApp> app) {
  app->station.generation->fetch_add(1);
  auto emptied = app->station.desk->with([](desk::Desk& d) {
    d.saved.rules = desk::Rules{};
    d.saved.link.reset();
    d.saved.chosen = false;
    d.skip = false;
    d.limits = desk::Limits{};
  });
  if (!emptied) co_return fail(emptied.error());
  app->close_question(std::nullopt, desk::answer_gone);
  auto saving = save(app);
  const Done saved = co_await saving;
  if (!saved.ok()) co_return saved;
  auto logging = log(app, "computer_unlinked", nlohmann::json::object());
  const Done logged = co_await logging;
  co_return logged;
}

QCoro::Task<Done> desk_unlink(std::shared_ptr<const LinkApp> app) {
  auto taken = app->station.desk->with(
      [](desk::Desk& d) { return std::exchange(d.saved.link, std::nullopt); });
  if (!taken) co_return fail(taken.error());
  if (*taken) {
    auto client = app->desk_client();
    if (!client) co_return fail(client.error());
    auto forgetting = forget_at_workspace(*client, **taken);
    co_await forgetting;
  }
  auto dropping = drop_link(app);
  const Done dropped = co_await dropping;
  co_return dropped;
}

void start_call_loop(std::shared_ptr<const LinkApp> app) {
  const std::uint64_t number = app->station.generation->fetch_add(1) + 1;
  // Nothing waits for the loop: it ends by its own rules.
  (void)call_loop(std::move(app), number);
}

QCoro::Task<> call_loop(std::shared_ptr<const LinkApp> app, std::uint64_t number) {
  auto made = app->desk_client();
  if (!made) co_return;
  const Client client = *made;
  const auto current = [&] { return app->station.generation->load() == number; };
  const QByteArray verb = QByteArrayLiteral("POST");
  const std::optional<nlohmann::json> no_body;
  std::chrono::seconds delay = first_delay;
  for (;;) {
    if (!current()) co_return;
    auto copied = app->station.desk->with([](desk::Desk& d) { return d.saved.link; });
    if (!copied || !*copied) co_return;
    const desk::Link link = **copied;
    const QString address = address_of(link.base, next_path);
    const QString key = QString::fromStdString(link.key);
    auto polling = client->send(verb, address, key, no_body);
    const WorkspaceReply reply = co_await polling;

    const auto set_trouble = [&](std::string text) {
      (void)app->station.desk->with([&](desk::Desk& d) { d.trouble = std::move(text); });
    };
    if (!reply.answered()) {
      set_trouble(unreachable(*app, reply.error).toStdString());
    } else if (reply.status == 401) {
      // Only the link this poll was made with is dropped, never one that replaced it meanwhile.
      const auto own = app->station.desk->with(
          [&](desk::Desk& d) { return d.saved.link && d.saved.link->key == link.key; });
      if (current() && own && *own) {
        auto dropping = drop_link(app);
        co_await dropping;
      }
      co_return;
    } else if (!reply.ok()) {
      set_trouble(messages::answered_with_error(reply.status));
    } else if (!reply.refused.isEmpty()) {
      app->diagnostics(
          QString::fromStdString(messages::sent_unreadable(reply.refused.toStdString())));
    } else if (auto answer = desk::parse_json(reply.body.toStdString()); !answer) {
      app->diagnostics(QString::fromStdString(messages::sent_unreadable(answer.error())));
    } else {
      delay = first_delay;
      if (!current()) co_return;
      desk::Limits limits;
      if (const desk::JsonValue* given = answer->member("limits"))
        if (auto read = desk::read_limits(*given)) limits = *read;
      (void)app->station.desk->with([&](desk::Desk& d) {
        d.trouble.clear();
        if (!limits.may_skip) d.skip = false;
        d.limits = limits;
      });
      const desk::JsonValue* id = answer->member("id");
      if (id == nullptr || !std::holds_alternative<std::string>(id->data)) continue;
      const std::string call_id = std::get<std::string>(id->data);
      const desk::JsonValue* given_call = answer->member("call");
      desk::JsonValue call = given_call ? *given_call : desk::JsonValue{};
      auto running = run_call(app, client, link, call_id, std::move(call));
      co_await running;
      continue;
    }
    const std::chrono::milliseconds pause = app->pause(delay);
    auto sleeping = QCoro::sleepFor(pause);
    co_await sleeping;
    delay = next_delay(delay);
  }
}

void register_link_commands(
    bridge::Registry& registry, std::shared_ptr<const LinkApp> app,
    std::function<std::expected<std::string, QString>(const bridge::Call&)> base_of,
    std::string version, std::function<void()> close_access_window) {
  registry.add(QStringLiteral("desk_link"), [app, base_of, version](const bridge::Call& call) {
    auto answer = desk_link(*app, base_of(call), version);
    if (answer)
      call.respond.resolve(std::move(*answer));
    else
      call.respond.reject(answer.error());
  });
  registry.add(QStringLiteral("desk_linked"), [app, base_of](const bridge::Call& call) {
    const bridge::Responder respond = call.respond;
    desk_linked(app, base_of(call)).then([respond](const Done& done) {
      if (done.ok())
        respond.resolve();
      else
        respond.reject(*done.error);
    });
  });
  registry.add(QStringLiteral("desk_unlink"), [app, close_access_window](const bridge::Call& call) {
    const bridge::Responder respond = call.respond;
    desk_unlink(app).then([respond, close_access_window](const Done& done) {
      if (!done.ok()) {
        respond.reject(*done.error);
        return;
      }
      if (close_access_window) close_access_window();
      respond.resolve();
    });
  });
}

}  // namespace vellora::link
