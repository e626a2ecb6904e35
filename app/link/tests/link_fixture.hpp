// A link for tests without windows: a fresh Station, a pool, a granted folder in the test's home,
// and the question window, the action log and computer.json replaced by recorders. Pauses of the
// link are recorded and shortened a hundredfold.
#pragma once

#include "fake_desk_workspace.hpp"
#include "link/desk.hpp"
#include "link/link_app.hpp"
#include "link_folders.hpp"

#include <QDir>
#include <QThreadPool>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vellora::link::test {

namespace fs = std::filesystem;

// The program's own client.
inline Client test_client() {
  return *desk_client();
}

struct LinkFixture : LinkFolders {
  struct Entry {
    std::string kind;
    nlohmann::json data;
  };

  QThreadPool pool;
  std::shared_ptr<LinkApp> app = std::make_shared<LinkApp>();

  // Recorded, guarded by `mutex` (the pool writes entries and saves).
  mutable std::mutex mutex;
  std::vector<Entry> entries;
  std::vector<desk::Saved> saves;
  std::vector<std::string> lines;                 // standard error
  std::vector<std::chrono::milliseconds> pauses;  // as asked
  std::vector<std::string> shown;                 // details of opened question windows
  int closed_windows = 0;
  bool window_fails = false;
  std::optional<std::string> auto_answer;  // answers each question as soon as it is shown

  LinkFixture() : LinkFolders(QDir::homePath() + QStringLiteral("/case-XXXXXX")) {
    pool.setMaxThreadCount(4);
    LinkApp& a = *app;
    a.pool = &pool;
    a.folders = [this]() -> std::expected<AppFolders, QString> { return AppFolders{data, config}; };
    a.store_question = [this](desk::Question question) -> std::expected<void, QString> {
      return app->station.desk->with([&](desk::Desk& d) { d.question = std::move(question); });
    };
    a.open_question_window = [this](std::string_view detail) -> std::expected<void, QString> {
      if (window_fails) return std::unexpected(QStringLiteral("no window"));
      shown.emplace_back(detail);
      if (auto_answer) {
        const std::string said = *auto_answer;
        QTimer::singleShot(0, [this, said] { answer(said); });
      }
      return {};
    };
    a.close_question = [this](const std::optional<std::string>& id, const std::string& text) {
      std::optional<desk::Question> taken;
      (void)app->station.desk->with([&](desk::Desk& d) {
        if (!d.question || (id && *id != d.question->id)) return;
        taken = std::exchange(d.question, std::nullopt);
      });
      if (!taken) return;
      ++closed_windows;
      taken->answer.send(text);
    };
    a.log_action = [this](std::string_view kind,
                          nlohmann::json entry) -> std::expected<void, QString> {
      std::lock_guard lock(mutex);
      entries.push_back({std::string(kind), std::move(entry)});
      return {};
    };
    a.save_computer_json = [this]() -> std::expected<void, QString> {
      auto saved = app->station.desk->with([](desk::Desk& d) { return d.saved; });
      if (!saved) return std::unexpected(saved.error());
      std::lock_guard lock(mutex);
      saves.push_back(*saved);
      return {};
    };
    a.desk_client = []() -> std::expected<Client, QString> { return test_client(); };
    a.device_name = [] { return std::string("Test computer"); };
    a.diagnostics = [this](const QString& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line.toStdString());
    };
    a.pause = [this](std::chrono::milliseconds asked) {
      pauses.push_back(asked);
      return std::max(asked / 100, std::chrono::milliseconds(1));
    };
  }

  // As the question page's answer: ends the pending question with `text`.
  void answer(const std::string& text) {
    auto id = app->station.desk->with(
        [](desk::Desk& d) { return d.question ? d.question->id : std::string(); });
    if (id && !id->empty()) app->close_question(*id, text);
  }

  void grant(desk::Level level, std::optional<desk::Level> company = desk::Level::full,
             bool may_skip = false) {
    (void)app->station.desk->with([&](desk::Desk& d) {
      d.saved.rules.folders = {desk::FolderGrant{root, level}};
      d.limits = desk::Limits{company, may_skip, false};
    });
  }

  void write_file(const std::string& name, const std::string& text) const {
    std::ofstream(root / name, std::ios::binary) << text;
  }

  std::vector<Entry> steps() const {
    std::lock_guard lock(mutex);
    std::vector<Entry> out;
    for (const Entry& e : entries)
      if (e.kind == "step") out.push_back(e);
    return out;
  }
  std::vector<std::string> stderr_lines() const {
    std::lock_guard lock(mutex);
    return lines;
  }
  // Pauses asked for that are this long.
  std::vector<std::chrono::milliseconds> pauses_between(std::chrono::milliseconds low,
                                                        std::chrono::milliseconds high) const {
    std::vector<std::chrono::milliseconds> out;
    for (auto p : pauses)
      if (p >= low && p <= high) out.push_back(p);
    return out;
  }
};

}  // namespace vellora::link::test
