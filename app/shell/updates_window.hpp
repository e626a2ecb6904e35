// Self-update as the person sees it: the periodic and manual checks, the tray's `update` entry,
// the notifications, the update bar in the main window's page, and installing on request.
// The updater service (app/core/updater.hpp) does the feed, the download and its checks.
#pragma once

#include "config/config.hpp"
#include "core/maps.hpp"
#include "core/update_texts.hpp"
#include "core/updater.hpp"
#include "platform/notifications.hpp"

#include <QAction>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vellora::shell {

// A downloaded release that passed every check of the updater.
struct ReadyUpdate {
  QString version;
  std::shared_ptr<const updates::VerifiedRelease> release;
};

// The updater service, as the window code uses it.
class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  // A newer release, downloaded and verified; nothing when this version is the newest.
  virtual QCoro::Task<std::expected<std::optional<ReadyUpdate>, QString>> check_and_download() = 0;
  // Replaces the program file with the verified bytes. Blocking file work: called off the GUI
  // thread.
  virtual std::expected<void, QString> install(const ReadyUpdate& update) = 0;
  // The program file that the last install replaced, kept until the new program has started; it
  // is put back when the new one can't be run. Nothing when there is none.
  virtual std::shared_ptr<updates::ReplacedProgram> take_replaced() { return nullptr; }
};

// The real service: updates::Updater with the compiled configuration.
class UpdaterSource final : public UpdateSource {
 public:
  explicit UpdaterSource(updates::UpdaterConfig config);
  QCoro::Task<std::expected<std::optional<ReadyUpdate>, QString>> check_and_download() override;
  std::expected<void, QString> install(const ReadyUpdate& update) override;
  std::shared_ptr<updates::ReplacedProgram> take_replaced() override;

 private:
  updates::Updater m_updater;
  std::mutex m_replaced_lock;  // the install runs on the pool
  std::shared_ptr<updates::ReplacedProgram> m_replaced;
};

// The updater's settings from the compiled configuration: feed, key, passive mode, version.
updates::UpdaterConfig updater_config(const config::Config& config);

struct UpdatesContext {
  QString running_version;
  platform::Notifier& notifier;
  // Starts the program again (on the newly installed file) and ends this process.
  std::function<void()> restart;
  // Evaluates a script in the main window's page; does nothing when there is none.
  std::function<void(const QString& script)> evaluate_in_main;
  QThreadPool* pool = nullptr;
  maps::LineSink diagnostics = maps::write_line_to_stderr;
};

// `updates::Updates`: the tray's `update` item, the downloaded update waiting to be installed,
// and whether a check is running. GUI thread only.
class Updates : public QObject {
  Q_OBJECT
 public:
  Updates(std::shared_ptr<UpdateSource> source, UpdatesContext context, QObject* parent = nullptr);
  ~Updates() override;

  // The tray menu's `update` entry; its text and enabled state follow the updates from here on.
  void set_item(QAction* item);
  QAction* item() const { return m_item; }

  // The periodic check: first after `first`, then `every` after the end of each check.
  void update_loop(std::chrono::milliseconds first = std::chrono::seconds(15),
                   std::chrono::milliseconds every = std::chrono::seconds(21'600));
  QCoro::Task<> check_for_update(bool manual);
  // The manual check that the `update` entry starts when nothing is waiting.
  void check_now_task();
  // Installs the waiting update and restarts; reports a failure and forgets the update.
  QCoro::Task<> install_update();
  // The `update` entry: installs a waiting update, otherwise checks now.
  void on_update_entry();
  // Shows the bar in the main window's page, even in a tab where "Later" was chosen.
  void show_update_bar(const QString& version);

  // The version of the update waiting to be installed.
  std::optional<QString> ready_version() const;
  bool checking() const { return m_checking.load(); }

 private:
  void set_item_state(const QString& text, bool enabled);
  void notify(const updates::Notification& notification);

  std::shared_ptr<UpdateSource> m_source;
  UpdatesContext m_context;
  QPointer<QAction> m_item;
  mutable std::mutex m_pending_lock;
  std::optional<ReadyUpdate> m_pending;
  std::atomic<bool> m_checking = false;
  QTimer m_loop;
  std::chrono::milliseconds m_every{0};
};

}  // namespace vellora::shell
