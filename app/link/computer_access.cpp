#include "link/computer_access.hpp"

#include "link/action_log.hpp"
#include "link/messages.hpp"
#include "link/setup_messages.hpp"
#include "vellora/agent/decode.hpp"
#include "vellora/agent/decode_record.hpp"
#include "vellora/agent/files.hpp"
#include "vellora/agent/scope.hpp"
#include "vellora/agent/visible_text.hpp"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <utility>

namespace vellora::link {

namespace fs = std::filesystem;

namespace {

QString label() {
  return QString::fromLatin1(computer_window_label);
}

Done fail(QString text) {
  return Done{std::move(text)};
}

nlohmann::json level_json(const std::optional<desk::Level>& level) {
  return level ? nlohmann::json(std::string(desk::level_name(*level))) : nlohmann::json(nullptr);
}

// What the person reads of a path, a name or a command: controls that would reorder or hide part
// of it are written out. The page sends back `path`, never these.
std::string shown_text(const std::string& text) {
  return desk::mark_invisible(text);
}

std::string shown_path(const fs::path& path) {
  return desk::mark_invisible(desk::path_text(path));
}

desk::Level lower(desk::Level a, desk::Level b) {
  return std::min(a, b);
}

// Blocking work on the link's pool; an exception there is an internal failure, told as the
// broken-Desk text.
// A std::expected can't be a task's result with g++ 12 (nor a template's argument there): `B` is a
// plain struct that holds one in `value`.
template <class B, class F>
QCoro::Task<B> on_pool(std::shared_ptr<const ComputerAccess> access, F work) {
  using R = decltype(B::value);
  std::function<R()> guarded = [work = std::move(work)]() -> R {
    try {
      return work();
    } catch (...) {
      return R{std::unexpected(messages::broken_desk_text())};
    }
  };
  QFuture<R> running = QtConcurrent::run(access->app->pool, guarded);
  R result = co_await running;
  co_return B{std::move(result)};
}

using Checked = std::expected<std::vector<desk::FolderGrant>, QString>;
using Written = std::expected<void, QString>;
using Listed = std::expected<nlohmann::json, QString>;
struct CheckedBox {
  Checked value;
};
struct WrittenBox {
  Written value;
};
struct ListedBox {
  Listed value;
};

// computer.json, then the action log entry; the first failure is the answer.
QCoro::Task<Done> save_and_log(std::shared_ptr<const ComputerAccess> access, std::string kind,
                               nlohmann::json data) {
  std::shared_ptr<const LinkApp> app = access->app;
  auto writing = on_pool<WrittenBox>(access, [app, kind, data]() -> Written {
    if (auto saved = app->save_computer_json(); !saved) return saved;
    return app->log_action(kind, data);
  });
  const WrittenBox written_box = co_await writing;
  const Written written = written_box.value;
  if (!written) co_return fail(written.error());
  co_return Done{};
}

QCoro::Task<> post_line(std::shared_ptr<const ComputerAccess> access, std::string line) {
  const desk::Station station = access->app->station;
  const QString text = QString::fromStdString(line);
  const ClientLimits limits = access->company_log;
  const maps::LineSink diagnostics = access->app->diagnostics;
  auto posting = post_company_log(station, text, limits, diagnostics);
  co_await posting;
}

}  // namespace

FolderChooser system_folder_chooser() {
  // No start folder: the chooser opens in the home folder.
  return [](QWidget* parent, QString title) {
    return platform::choose_folders(parent, std::move(title), QString(),
                                    platform::Folders::several);
  };
}

std::expected<void, QString> open_computer_window(const ComputerAccess& access) {
  OwnWindows& windows = *access.windows;
  if (OwnWindow* window = windows.find(label())) {
    window->show();
    if (window->isMinimized()) window->showNormal();
    window->raise();
    window->activateWindow();
    return {};
  }
  auto built = windows.build(OwnWindowSpec{
      label(),
      QString::fromLatin1(computer_page),
      QString::fromLatin1(messages::computer_title),
      computer_window_size,
      computer_window_minimum,
  });
  if (!built) return std::unexpected(built.error());
  OwnWindow* window = *built;
  fit_to_screen(window);
  // However the window goes (its close button, a save, unlinking), its end answers the waiters.
  const desk::Station station = access.app->station;
  QObject::connect(window, &QObject::destroyed, [station] { answer_window_waiters(station); });
  // Out of the list at once, so a window that is closing is never shown again.
  window->on_close_request([&windows] { windows.destroy(label()); });
  window->show();
  window->raise();
  window->activateWindow();
  return {};
}

void close_computer_window(OwnWindows& windows) {
  windows.destroy(label());
}

void answer_window_waiters(const desk::Station& station) {
  std::vector<desk::WindowWaiter> waiters;
  bool open = false;
  {
    auto desk = station.desk->lock();
    if (!desk) return;
    waiters = std::exchange((*desk)->waiters, {});
    const desk::Rules& rules = (*desk)->saved.rules;
    open = !rules.folders.empty() || rules.whole.has_value();
  }
  // A waiter whose caller has gone just never reads it.
  for (desk::WindowWaiter& waiter : waiters) waiter.send(open);
}

std::expected<nlohmann::json, QString> desk_view(const desk::Station& station, const bool night,
                                                 const std::string& own_name) {
  auto desk = station.desk->lock();
  if (!desk) return std::unexpected(desk.error());
  const desk::Desk& d = **desk;
  nlohmann::json folders = nlohmann::json::array();
  for (const desk::FolderGrant& grant : d.saved.rules.folders) {
    const std::string text = desk::path_text(grant.root);
    folders.push_back(
        {{"path", text}, {"name", shown_text(text)}, {"level", level_json(grant.level)}});
  }
  nlohmann::json always = nlohmann::json::array();
  for (const desk::Always& answer : d.saved.rules.always)
    always.push_back({{"in", shown_path(answer.root)},
                      {"kind", std::string(desk::action_kind_name(answer.kind))},
                      {"command", answer.command ? nlohmann::json(shown_text(*answer.command))
                                                 : nlohmann::json(nullptr)}});
  return nlohmann::json{
      {"linked", d.saved.link.has_value()},
      {"name", shown_text(d.saved.link ? d.saved.link->name : own_name)},
      {"chosen", d.saved.chosen},
      {"limits",
       {{"level", level_json(d.limits.level)},
        {"may_skip", d.limits.may_skip},
        {"whole", d.limits.whole}}},
      {"skip", d.skip},
      {"trouble", d.trouble},
      {"now", d.now},
      {"night", night},
      {"mac", false},
      {"sandboxed", false},
      {"folders", std::move(folders)},
      {"whole", level_json(d.saved.rules.whole)},
      {"always", std::move(always)},
  };
}

std::string summary_line(const std::vector<desk::FolderGrant>& folders,
                         const std::optional<desk::Level>& whole) {
  std::vector<std::string> parts;
  if (whole)
    parts.push_back(messages::whole_part + std::string(desk::level_display_name(*whole)) + ")");
  for (const desk::FolderGrant& grant : folders)
    parts.push_back(shown_path(grant.root) + " (" +
                    std::string(desk::level_display_name(grant.level)) + ")");
  if (parts.empty()) return messages::closed_everything;
  std::string line = messages::opened;
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : "") + parts[i];
  return line;
}

QCoro::Task<Opened> desk_open(std::shared_ptr<const ComputerAccess> access) {
  auto channel = core::one_shot<bool>();
  auto added = access->app->station.desk->with(
      [&](desk::Desk& d) { d.waiters.push_back(std::move(channel.sender)); });
  if (!added) co_return Opened{added.error()};
  // A window that can't be shown leaves the waiter in the list: the next closing answers it.
  if (auto shown = open_computer_window(*access); !shown) co_return Opened{shown.error()};
  const std::optional<bool> open = co_await channel.receiver;
  if (!open) co_return Opened{messages::broken_desk_text()};
  co_return Opened{std::nullopt, *open};
}

QCoro::Task<PickedFolders> desk_pick(std::shared_ptr<const ComputerAccess> access) {
  QWidget* parent = access->windows->find(label());
  const QString title = QString::fromLatin1(messages::pick_title);
  auto choosing = access->chooser(parent, title);
  const platform::ChosenFolders chosen = co_await choosing;
  if (chosen.kind == platform::ChosenFolders::Kind::vanished)
    co_return PickedFolders{messages::broken_desk_text()};
  if (!chosen.error.isEmpty()) co_return PickedFolders{messages::folder_cant_open(chosen.error)};
  if (chosen.kind == platform::ChosenFolders::Kind::cancelled || chosen.paths.empty())
    co_return PickedFolders{};

  const std::vector<fs::path> folders = chosen.paths;
  auto checking = on_pool<ListedBox>(access, [folders]() -> Listed {
    nlohmann::json list = nlohmann::json::array();
    for (const fs::path& path : folders) {
      auto checked = desk::setup_scope(path);
      if (!checked) return std::unexpected(QString::fromStdString(checked.error().text()));
      const std::string text = desk::path_text(checked->grants.front().path);
      list.push_back({{"path", text}, {"name", shown_text(text)}});
    }
    return list;
  });
  const ListedBox listed_box = co_await checking;
  const Listed listed = listed_box.value;
  if (!listed) co_return PickedFolders{listed.error()};
  co_return PickedFolders{std::nullopt, *listed};
}

QCoro::Task<Done> desk_save(std::shared_ptr<const ComputerAccess> access, desk::Picked picked) {
  const desk::Station station = access->app->station;
  auto copied = station.desk->with([](desk::Desk& d) { return d.limits; });
  if (!copied) co_return fail(copied.error());
  const desk::Limits limits = *copied;
  if (!limits.level) co_return fail(QString::fromLatin1(messages::access_off));
  if (picked.whole && !limits.whole)
    co_return fail(QString::fromLatin1(messages::whole_not_allowed));
  if (picked.skip && !limits.may_skip)
    co_return fail(QString::fromLatin1(messages::skip_not_allowed));
  const desk::Level cap = *limits.level;

  // Every folder is checked before anything changes.
  const std::vector<desk::FolderGrant> asked = picked.folders;
  auto checking = on_pool<CheckedBox>(access, [asked, cap]() -> Checked {
    std::vector<desk::FolderGrant> folders;
    for (const desk::FolderGrant& entry : asked) {
      const auto refused = [&](const desk::DeskError& error) {
        return std::unexpected(
            QString::fromStdString(shown_path(entry.root) + ": " + error.text()));
      };
      // A relative root would be read against wherever the program happens to run.
      if (!entry.root.is_absolute())
        return refused(desk::DeskError::of(desk::DeskError::Kind::FullPath));
      auto checked = desk::setup_scope(entry.root);
      if (!checked) return refused(checked.error());
      const fs::path& canonical = checked->grants.front().path;
      if (std::ranges::any_of(folders,
                              [&](const desk::FolderGrant& g) { return g.root == canonical; }))
        continue;
      folders.push_back(desk::FolderGrant{canonical, lower(entry.level, cap)});
    }
    return folders;
  });
  const CheckedBox checked_box = co_await checking;
  const Checked checked = checked_box.value;
  if (!checked) co_return fail(checked.error());
  const std::vector<desk::FolderGrant> folders = *checked;
  const std::optional<desk::Level> whole =
      picked.whole ? std::optional(lower(*picked.whole, cap)) : std::nullopt;

  auto changed = station.desk->with([&](desk::Desk& d) {
    const bool old_skip = std::exchange(d.skip, picked.skip);
    d.saved.chosen = true;
    desk::Rules& rules = d.saved.rules;
    if (!whole)
      std::erase_if(rules.always, [&](const desk::Always& answer) {
        return std::ranges::none_of(folders, [&](const desk::FolderGrant& g) {
          return scan::is_inside(answer.root, g.root);
        });
      });
    rules.folders = folders;
    rules.whole = whole;
    rules.skip = false;
    return old_skip;
  });
  if (!changed) co_return fail(changed.error());
  const bool old_skip = *changed;

  nlohmann::json listed = nlohmann::json::array();
  for (const desk::FolderGrant& grant : folders)
    listed.push_back({{"root", desk::path_text(grant.root)}, {"level", level_json(grant.level)}});
  nlohmann::json data = {
      {"folders", std::move(listed)}, {"whole", level_json(whole)}, {"skip", picked.skip}};
  auto recording = save_and_log(access, "access_set", std::move(data));
  const Done recorded = co_await recording;
  if (!recorded.ok()) co_return recorded;

  auto summary = post_line(access, summary_line(folders, whole));
  co_await summary;
  if (picked.skip != old_skip) {
    auto switched = post_line(access, picked.skip ? messages::skip_on : messages::skip_off);
    co_await switched;
  }
  close_computer_window(*access->windows);
  co_return Done{};
}

QCoro::Task<Done> desk_forget(std::shared_ptr<const ComputerAccess> access,
                              const std::uint64_t index) {
  auto taken = access->app->station.desk->with([&](desk::Desk& d) -> std::optional<desk::Always> {
    std::vector<desk::Always>& always = d.saved.rules.always;
    if (index >= always.size()) return std::nullopt;
    desk::Always answer = always[index];
    always.erase(always.begin() + std::ptrdiff_t(index));
    return answer;
  });
  if (!taken) co_return fail(taken.error());
  if (!*taken) co_return Done{};
  const desk::Always answer = **taken;
  const std::string folder = desk::path_text(answer.root);
  nlohmann::json data = {
      {"in", folder},
      {"kind", std::string(desk::action_kind_name(answer.kind))},
      {"command", answer.command ? nlohmann::json(*answer.command) : nlohmann::json(nullptr)},
  };
  auto recording = save_and_log(access, "always_removed", std::move(data));
  const Done recorded = co_await recording;
  if (!recorded.ok()) co_return recorded;
  auto posting = post_line(access, messages::took_back + shown_path(answer.root));
  co_await posting;
  co_return Done{};
}

namespace {

// The argument `key` read by the record rules; a key given twice or missing is the bridge's
// argument error.
template <class T, class Read>
std::expected<T, QString> record_arg(const bridge::Call& call, const char* key, Read read) {
  const QString name = QString::fromLatin1(key);
  const auto invalid = [&](const QString& why) {
    return std::unexpected(
        QStringLiteral("invalid args `%1` for command `%2`: %3").arg(name, call.command, why));
  };
  if (const auto dup = call.args.duplicates.find(key); dup != call.args.duplicates.end())
    return invalid(QStringLiteral("duplicate field `%1`").arg(QString::fromStdString(dup->second)));
  const auto it = call.args.object.find(key);
  if (it == call.args.object.end())
    return invalid(QStringLiteral("missing required key `%1`").arg(name));
  auto parsed = desk::parse_json(it->dump());
  if (!parsed) return invalid(QString::fromStdString(parsed.error()));
  T value{};
  if (auto done = read(*parsed, value); !done) return invalid(QString::fromStdString(done.error()));
  return value;
}

// Answers a page call with null, or with the command's failure.
std::function<void(const Done&)> answer_done(const bridge::Responder& respond) {
  return [respond](const Done& done) {
    if (!done.ok()) return respond.reject(*done.error);
    respond.resolve();
  };
}

}  // namespace

void register_computer_commands(bridge::Registry& registry,
                                std::shared_ptr<const ComputerAccess> access) {
  registry.add(QStringLiteral("desk_open"), [access](const bridge::Call& call) {
    const bridge::Responder respond = call.respond;
    desk_open(access).then([respond](const Opened& opened) {
      if (opened.error) return respond.reject(*opened.error);
      respond.resolve(opened.open);
    });
  });

  registry.add(QStringLiteral("desk_view"), [access](const bridge::Call& call) {
    auto view = desk_view(access->app->station, access->shell && access->shell->night,
                          access->app->device_name());
    if (!view) return call.respond.reject(view.error());
    call.respond.resolve(std::move(*view));
  });

  registry.add(QStringLiteral("desk_pick"), [access](const bridge::Call& call) {
    const bridge::Responder respond = call.respond;
    desk_pick(access).then([respond](const PickedFolders& picked) {
      if (picked.error) return respond.reject(*picked.error);
      respond.resolve(picked.folders);
    });
  });

  registry.add(QStringLiteral("desk_save"), [access](const bridge::Call& call) {
    auto picked = record_arg<desk::Picked>(
        call, "picked", [](const desk::JsonValue& v, desk::Picked& out) -> desk::decoding::Status {
          auto decoded = desk::decode<desk::Picked>(v);
          if (!decoded) return std::unexpected(decoded.error());
          out = std::move(*decoded);
          return {};
        });
    if (!picked) return call.respond.reject(picked.error());
    const bridge::Responder respond = call.respond;
    desk_save(access, std::move(*picked)).then(answer_done(respond));
  });

  registry.add(QStringLiteral("desk_forget"), [access](const bridge::Call& call) {
    auto index = record_arg<std::uint64_t>(call, "index", &desk::decoding::read_u64);
    if (!index) return call.respond.reject(index.error());
    const bridge::Responder respond = call.respond;
    desk_forget(access, *index).then(answer_done(respond));
  });

  registry.add(QStringLiteral("desk_close"), [access](const bridge::Call& call) {
    close_computer_window(*access->windows);
    call.respond.resolve();
  });
}

}  // namespace vellora::link
