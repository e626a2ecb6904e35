#include "link/setup_commands.hpp"

#include "link/action_log.hpp"
#include "link/call_messages.hpp"
#include "link/messages.hpp"
#include "link/run_call.hpp"
#include "link/setup_messages.hpp"
#include "vellora/agent/files.hpp"
#include "vellora/agent/setup_scan.hpp"
#include "vellora/agent/visible_text.hpp"

#include <QByteArray>
#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <cstdlib>
#include <utility>

namespace computer {

std::expected<std::optional<desk::SetupScope>, QString> Grant::copy() const {
  std::lock_guard lock(m_state->mutex);
  if (m_state->broken)
    return std::unexpected(QString::fromLatin1(vellora::link::messages::grant_try_again));
  try {
    return m_state->scope;
  } catch (...) {
    m_state->broken = true;
    return std::unexpected(QString::fromLatin1(vellora::link::messages::grant_try_again));
  }
}

std::expected<void, QString> Grant::replace(desk::SetupScope scope) const {
  std::lock_guard lock(m_state->mutex);
  if (m_state->broken)
    return std::unexpected(QString::fromLatin1(vellora::link::messages::grant_try_again));
  m_state->scope = std::move(scope);
  return {};
}

}  // namespace computer

namespace vellora::link {

namespace {

QString text_of(const std::string& utf8) {
  return QString::fromStdString(utf8);
}

std::string base64(const desk::Bytes& bytes) {
  const QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<qsizetype>(bytes.size()));
  return raw.toBase64().toStdString();
}

SetupAnswer failed(QString text) {
  return SetupAnswer{std::move(text), nullptr};
}

// A refused set-up read is recorded before it is answered: the log's failure, else the refusal.
std::optional<QString> refused(const LinkApp& app, const std::string& file,
                               const std::string& why) {
  auto logged = app.log_action("file_refused", {{"file", file}, {"why", why}});
  if (!logged) return logged.error();
  return text_of(why);
}

std::expected<void, QString> log_read(const LinkApp& app, const std::string& file,
                                      std::size_t bytes, const std::string& sha256) {
  return app.log_action(
      "file_read",
      {{"bytes", bytes}, {"file", file}, {"for", messages::for_setup}, {"sha256", sha256}});
}

struct ReadOutcome {
  std::optional<QString> error;
  std::string canonical;  // read: the file's canonical path text
  // Up to 56 MB: shared, so the future's copy of the outcome doesn't copy it on the window thread.
  std::shared_ptr<std::string> base64;
};

ReadOutcome read_failed(std::optional<QString> error) {
  ReadOutcome out;
  out.error = std::move(error);
  return out;
}

ReadOutcome read_for_setup(std::shared_ptr<const LinkApp> app, const desk::Scope& scope,
                           const std::string& path) {
  try {
    auto target = desk::resolve_target(scope, path, desk::Level::look);
    if (!target) return read_failed(refused(*app, path, target.error().text()));
    if (!desk::is_setup_kind(target->path.filename().native()))
      return read_failed(refused(*app, path, messages::kind_not_read));
    auto bytes = desk::read_capped_in(*target, desk::setup_read_cap);
    if (!bytes) return read_failed(refused(*app, path, bytes.error().text()));
    ReadOutcome out;
    out.canonical = desk::path_text(target->path);
    if (auto logged = log_read(*app, out.canonical, bytes->size(), desk::sha256_hex(*bytes));
        !logged)
      return read_failed(logged.error());
    out.base64 = std::make_shared<std::string>(base64(*bytes));
    return out;
  } catch (...) {
    return read_failed(messages::broken_desk_text());
  }
}

struct ScanOutcome {
  std::optional<QString> error;
  desk::ScanResult result;
};

ScanOutcome scan_and_log(std::shared_ptr<const LinkApp> app, const desk::Scope& scope,
                         desk::ScanLimits limits) {
  ScanOutcome out;
  try {
    out.result = desk::scan_for_setup(scope, limits);
  } catch (...) {
    out.error = messages::broken_desk_text();
    return out;
  }
  auto logged = app->log_action("setup_scan", {{"files", out.result.files.size()},
                                               {"folders", out.result.folders},
                                               {"seen", out.result.seen}});
  if (!logged) out.error = logged.error();
  return out;
}

struct ShowOutcome {
  std::optional<QString> error;
  std::filesystem::path target;
};

struct PickOutcome {
  std::optional<QString> error;
  desk::SetupScope scope;
  desk::FolderListing listing;
};

PickOutcome scan_picked(std::shared_ptr<const LinkApp> app, const std::filesystem::path& folder) {
  PickOutcome out;
  try {
    auto scope = desk::setup_scope(folder);
    if (!scope) {
      out.error = text_of(scope.error().text());
      return out;
    }
    auto listing = desk::folder_scan(*scope);
    if (!listing) {
      out.error = text_of(listing.error().text());
      return out;
    }
    auto logged = app->log_action("folder_granted", {{"access", messages::read_access},
                                                     {"files", listing->files.size()},
                                                     {"folder", listing->root},
                                                     {"truncated", listing->truncated}});
    if (!logged) {
      out.error = logged.error();
      return out;
    }
    out.scope = std::move(*scope);
    out.listing = std::move(*listing);
  } catch (...) {
    out.error = messages::broken_desk_text();
  }
  return out;
}

// Where the chooser starts: HOME, else USERPROFILE, else the home folder as the system knows it.
QString chooser_start() {
  for (const char* name : {"HOME", "USERPROFILE"})
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
      return QString::fromLocal8Bit(value);
  return {};
}

// Takes the answer whole: a set-up read's is tens of megabytes, too many to copy on the window
// thread.
void answer(const bridge::Responder& respond, SetupAnswer done) {
  if (done.error)
    respond.reject(*done.error);
  else
    respond.resolve(std::move(done.value));
}

void answer_now(const bridge::Responder& respond,
                const std::expected<nlohmann::json, QString>& done) {
  if (done)
    respond.resolve(*done);
  else
    respond.reject(done.error());
}

}  // namespace

std::expected<nlohmann::json, QString> desk_state(const LinkApp& app,
                                                  const std::expected<std::string, QString>& base) {
  if (!base) return std::unexpected(base.error());
  return app.station.desk->with([&](desk::Desk& d) {
    const auto& link = d.saved.link;
    const bool linked = link && link->base == *base;
    const std::uint64_t folders = d.saved.rules.folders.size();
    const bool whole = d.saved.rules.whole.has_value() && d.limits.whole;
    nlohmann::json limits = {
        {"level", d.limits.level ? nlohmann::json(desk::level_name(*d.limits.level))
                                 : nlohmann::json(nullptr)},
        {"may_skip", d.limits.may_skip},
        {"whole", d.limits.whole}};
    return nlohmann::json{{"linked", linked},
                          {"id", linked ? link->id : std::string()},
                          {"name", linked ? link->name : app.device_name()},
                          {"os", messages::system_word},
                          {"chosen", d.saved.chosen},
                          {"open", folders != 0 || whole},
                          {"whole", whole},
                          {"folders", folders},
                          {"limits", std::move(limits)},
                          {"trouble", d.trouble}};
  });
}

nlohmann::json scan_object(const desk::ScanResult& result) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : result.files)
    files.push_back(
        {{"path", f.path}, {"bytes", f.bytes}, {"changed", f.changed}, {"shut", f.shut}});
  return nlohmann::json{{"files", std::move(files)},   {"folders", result.folders},
                        {"seen", result.seen},         {"closed", result.closed},
                        {"projects", result.projects}, {"more", result.more}};
}

QCoro::Task<SetupAnswer> desk_scan(std::shared_ptr<const LinkApp> app, desk::ScanLimits limits) {
  auto scope = desk_scope(*app);
  if (!scope) co_return failed(scope.error());
  const desk::Scope copy = std::move(*scope);
  QFuture<ScanOutcome> running =
      QtConcurrent::run(app->pool, [app, copy, limits] { return scan_and_log(app, copy, limits); });
  ScanOutcome done = co_await running;
  if (done.error) co_return failed(*done.error);
  const QString line = messages::searched_for_setup(done.result.files.size(), done.result.folders);
  auto posting = post_company_log(app->station, line, ClientLimits{}, app->diagnostics);
  co_await posting;
  co_return SetupAnswer{std::nullopt, scan_object(done.result)};
}

QCoro::Task<SetupAnswer> desk_read(std::shared_ptr<const LinkApp> app, std::string path) {
  auto scope = desk_scope(*app);
  if (!scope) co_return failed(scope.error());
  const desk::Scope copy = std::move(*scope);
  QFuture<ReadOutcome> running =
      QtConcurrent::run(app->pool, [app, copy, path] { return read_for_setup(app, copy, path); });
  ReadOutcome done = co_await running;
  if (done.error) co_return failed(*done.error);
  const QString line = messages::read_for_setup(text_of(desk::mark_invisible(done.canonical)));
  auto posting = post_company_log(app->station, line, ClientLimits{}, app->diagnostics);
  co_await posting;
  co_return SetupAnswer{std::nullopt, nlohmann::json(std::move(*done.base64))};
}

QCoro::Task<SetupAnswer> desk_show(SetupParts parts, std::string path) {
  const std::shared_ptr<const LinkApp> app = parts.app;
  auto scope = desk_scope(*app);
  if (!scope) co_return failed(scope.error());
  const desk::Scope copy = std::move(*scope);
  QFuture<ShowOutcome> running = QtConcurrent::run(app->pool, [copy, path]() -> ShowOutcome {
    try {
      auto target = desk::resolve_target(copy, path, desk::Level::look);
      if (!target) return {text_of(target.error().text()), {}};
      return {std::nullopt, target->path};
    } catch (...) {
      return {messages::broken_desk_text(), {}};
    }
  });
  const ShowOutcome resolved = co_await running;
  if (resolved.error) co_return failed(*resolved.error);
  const std::filesystem::path target = resolved.target;
  auto showing = parts.show_item(target);
  const std::optional<QString> shown = co_await showing;
  if (shown) co_return failed(*shown);
  co_return SetupAnswer{};
}

QCoro::Task<SetupAnswer> computer_pick(SetupParts parts) {
  const QString title = QString::fromUtf8(messages::chooser_title);
  const QString start = chooser_start();
  auto choosing = parts.choose_folder(title, start);
  const ChosenFolders chosen = co_await choosing;
  if (chosen.kind == ChosenFolders::Kind::vanished)
    co_return failed(QString::fromUtf8(messages::chooser_closed));
  if (!chosen.error.isEmpty()) co_return failed(messages::folder_cant_open(chosen.error));
  if (chosen.kind == ChosenFolders::Kind::cancelled || chosen.paths.empty())
    co_return SetupAnswer{};

  const std::shared_ptr<const LinkApp> app = parts.app;
  const std::filesystem::path folder = chosen.paths.front();
  QFuture<PickOutcome> running =
      QtConcurrent::run(app->pool, [app, folder] { return scan_picked(app, folder); });
  PickOutcome done = co_await running;
  if (done.error) co_return failed(*done.error);
  if (auto stored = parts.grant.replace(std::move(done.scope)); !stored)
    co_return failed(stored.error());

  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : done.listing.files) files.push_back({{"rel", f.rel}, {"bytes", f.bytes}});
  co_return SetupAnswer{std::nullopt,
                        {{"name", done.listing.name},
                         {"files", std::move(files)},
                         {"truncated", done.listing.truncated}}};
}

std::expected<nlohmann::json, QString> computer_read(const SetupParts& parts,
                                                     const std::string& rel) {
  auto held = parts.grant.copy();
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::unexpected(QString::fromUtf8(messages::pick_again));
  const LinkApp& app = *parts.app;
  auto file = desk::setup_read(**held, rel);
  if (!file) return std::unexpected(*refused(app, rel, file.error().text()));
  if (auto logged = log_read(app, rel, file->bytes.size(), file->sha256); !logged)
    return std::unexpected(logged.error());
  return nlohmann::json(base64(file->bytes));
}

void register_setup_commands(bridge::Registry& registry, SetupParts parts) {
  const std::shared_ptr<const LinkApp> app = parts.app;
  registry.add(QStringLiteral("desk_state"), [parts](const bridge::Call& call) {
    answer_now(call.respond, desk_state(*parts.app, parts.base_of(call)));
  });
  registry.add(QStringLiteral("desk_scan"), [app](const bridge::Call& call) {
    const bridge::Responder respond = call.respond;
    desk_scan(app).then([respond](SetupAnswer done) { answer(respond, std::move(done)); });
  });
  registry.add(QStringLiteral("desk_read"), [app](const bridge::Call& call) {
    auto path = bridge::string_arg(call, "path");
    if (!path) return call.respond.reject(path.error());
    const bridge::Responder respond = call.respond;
    desk_read(app, path->toStdString()).then([respond](SetupAnswer done) {
      answer(respond, std::move(done));
    });
  });
  registry.add(QStringLiteral("desk_show"), [parts](const bridge::Call& call) {
    auto path = bridge::string_arg(call, "path");
    if (!path) return call.respond.reject(path.error());
    const bridge::Responder respond = call.respond;
    desk_show(parts, path->toStdString()).then([respond](SetupAnswer done) {
      answer(respond, std::move(done));
    });
  });
  registry.add(QStringLiteral("computer_pick"), [parts](const bridge::Call& call) {
    const bridge::Responder respond = call.respond;
    computer_pick(parts).then([respond](SetupAnswer done) { answer(respond, std::move(done)); });
  });
  registry.add(QStringLiteral("computer_read"), [parts](const bridge::Call& call) {
    auto rel = bridge::string_arg(call, "rel");
    if (!rel) return call.respond.reject(rel.error());
    answer_now(call.respond, computer_read(parts, rel->toStdString()));
  });
}

}  // namespace vellora::link
