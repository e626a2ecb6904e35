/*
 * Looks for updates on a timer or on request, holds a downloaded one until the person asks for it,
 * and then installs it. UpdaterSource wraps the updater and turns its results into ReadyUpdate;
 * Updates drives it and keeps the menu entry, the notices and the page bar in step. A found update
 * goes from check_for_update through m_pending to install_update, which takes it out again. After
 * an await, both coroutines of Updates test a QPointer before touching members, since the object
 * may have been deleted meanwhile.
 */
#include "shell/updates_window.hpp"

#include "core/update_texts.hpp"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QtConcurrent/QtConcurrentRun>

namespace vellora::shell {

namespace {

// Awaited from the pool inside a struct: g++ 12 can't await some std::expected results.
struct Installed {
  // Empty means that the install succeeded.
  std::optional<QString> error;
};

}  // namespace

UpdaterSource::UpdaterSource(updates::UpdaterConfig config) : m_updater(std::move(config)) {}

// There are three outcomes: an error, a success holding an empty optional when nothing is offered,
// and a success holding the update. The release sits behind a shared pointer, so copying a
// ReadyUpdate to the pool does not copy the release.
QCoro::Task<std::expected<std::optional<ReadyUpdate>, QString>>
UpdaterSource::check_and_download() {
  auto offered = co_await m_updater.check();
  if (!offered) co_return std::unexpected(offered.error());
  if (!*offered) co_return std::optional<ReadyUpdate>();
  // A named argument: a temporary with a destructor inside `co_await` is destroyed twice by g++ 12.
  const updates::Release release = std::move(**offered);
  auto downloaded = co_await m_updater.download(release);
  if (!downloaded) co_return std::unexpected(downloaded.error());
  // Read before the move below, which hands the downloaded release over.
  const QString version = downloaded->version();
  co_return std::optional<ReadyUpdate>(ReadyUpdate{
      version, std::make_shared<const updates::VerifiedRelease>(std::move(*downloaded))});
}

std::expected<void, QString> UpdaterSource::install(const ReadyUpdate& update) {
  // Only bytes that passed the updater's checks are ever installed.
  if (!update.release) return std::unexpected(QStringLiteral("the update was not verified"));
  auto installed = m_updater.install(*update.release);
  if (!installed) return std::unexpected(installed.error());
  // Taken only after the file work is done, so take_replaced does not wait for an install.
  std::lock_guard lock(m_replaced_lock);
  m_replaced = std::move(*installed);
  return {};
}

std::shared_ptr<updates::ReplacedProgram> UpdaterSource::take_replaced() {
  std::lock_guard lock(m_replaced_lock);
  // Hands the replaced program over once; a second call gets null until another install succeeds.
  return std::exchange(m_replaced, nullptr);
}

// Tests the shape of each value before reading it: a missing or wrongly typed endpoint or key
// leaves that field at its default. Only the first endpoint is used.
updates::UpdaterConfig updater_config(const config::Config& config) {
  updates::UpdaterConfig settings;
  const auto& update = config.update_settings;
  if (update.contains("endpoints") && update["endpoints"].is_array() &&
      !update["endpoints"].empty() && update["endpoints"][0].is_string())
    settings.feed = QUrl(QString::fromStdString(update["endpoints"][0].get<std::string>()));
  if (update.contains("pubkey") && update["pubkey"].is_string())
    settings.pubkey = QByteArray::fromStdString(update["pubkey"].get<std::string>());
  // A missing installMode reads as empty text and therefore as not passive.
  settings.passive = update.value("/windows/installMode"_json_pointer, std::string()) == "passive";
  settings.running_version = config.version;
  settings.manifest_limit = config.update_manifest_limit;
  settings.release_limit = config.update_release_limit;
  return settings;
}

Updates::Updates(std::shared_ptr<UpdateSource> source, UpdatesContext context, QObject* parent)
    : QObject(parent), m_source(std::move(source)), m_context(std::move(context)) {
  // The timer is single-shot and started again only when a check has ended, so a slow check delays
  // the next one instead of overlapping it. With the default times the first check comes after 15
  // seconds and each later one 21,600 seconds (6 hours) after the previous one ended.
  m_loop.setSingleShot(true);
  connect(&m_loop, &QTimer::timeout, this, [this] {
    QPointer<Updates> self(this);
    QCoro::connect(check_for_update(false), this, [self] {
      if (self) self->m_loop.start(self->m_every);
    });
  });
}

Updates::~Updates() = default;

void Updates::set_item(QAction* item) {
  m_item = item;
}

void Updates::update_loop(std::chrono::milliseconds first, std::chrono::milliseconds every) {
  m_every = every;
  m_loop.start(first);
}

void Updates::set_item_state(const QString& text, bool enabled) {
  // The QPointer is null before set_item and again once the action has been deleted.
  if (!m_item) return;
  m_item->setText(text);
  m_item->setEnabled(enabled);
}

void Updates::notify(const updates::Notification& notification) {
  m_context.notifier.show(notification.title, notification.body);
}

std::optional<QString> Updates::ready_version() const {
  std::lock_guard lock(m_pending_lock);
  if (!m_pending) return std::nullopt;
  return m_pending->version;
}

void Updates::show_update_bar(const QString& version) {
  if (m_context.evaluate_in_main)
    m_context.evaluate_in_main(updates::update_bar_script(version, true));
}

// `manual` decides how much the person hears. A timed check stays silent when it fails or finds
// nothing, but a found update is announced either way. While an update is waiting no new download
// starts.
QCoro::Task<> Updates::check_for_update(bool manual) {
  if (const auto waiting = ready_version()) {
    if (manual) show_update_bar(*waiting);
    co_return;
  }
  // exchange returns the old value, so a call made during a running check ends here and leaves the
  // menu text alone.
  if (m_checking.exchange(true)) co_return;
  set_item_state(updates::menu_checking(), false);

  QPointer<Updates> self(this);
  auto outcome = co_await m_source->check_and_download();
  if (!self) co_return;
  // Cleared before the outcome is looked at, so every path below leaves the next check free to
  // run.
  m_checking.store(false);
  if (!outcome) {
    set_item_state(updates::menu_idle(), true);
    m_context.diagnostics(updates::check_failed_line(outcome.error()));
    if (manual) notify(updates::check_failed_notification());
    co_return;
  }
  if (!*outcome) {
    set_item_state(updates::menu_idle(), true);
    if (manual) notify(updates::up_to_date_notification(m_context.running_version));
    co_return;
  }
  const QString version = (*outcome)->version;
  set_item_state(updates::menu_waiting(version), true);
  {
    // The lock covers the write alone: m_pending_lock is not recursive, and ready_version takes it
    // too.
    std::lock_guard lock(m_pending_lock);
    m_pending = std::move(**outcome);
  }
  notify(updates::ready_notification(version));
  show_update_bar(version);
}

void Updates::check_now_task() {
  // Runs on by itself; the coroutine keeps its own frame alive until it ends.
  (void)check_for_update(true);
}

void Updates::on_update_entry() {
  if (ready_version())
    (void)install_update();
  else
    check_now_task();
}

// Takes the update out of m_pending first, so a second call during the install finds nothing and
// returns. After a failure the update is gone, and the next click on the entry starts a new check.
QCoro::Task<> Updates::install_update() {
  std::optional<ReadyUpdate> update;
  {
    std::lock_guard lock(m_pending_lock);
    update = std::exchange(m_pending, std::nullopt);
  }
  if (!update) co_return;
  set_item_state(updates::menu_updating(), false);

  QPointer<Updates> self(this);
  // The pool's thread keeps the service alive even if the program is ending.
  std::shared_ptr<UpdateSource> source = m_source;
  QThreadPool* pool = m_context.pool ? m_context.pool : QThreadPool::globalInstance();
  // Named before it is awaited: g++ 12 destroys a capturing lambda (and so `update`) twice when it
  // is a temporary inside the `co_await` expression.
  const auto install = [source, update] {
    auto done = source->install(*update);
    return done ? Installed{} : Installed{done.error()};
  };
  // The install blocks on file work, so it runs on the pool while the GUI thread keeps handling
  // events.
  QFuture<Installed> installing = QtConcurrent::run(pool, install);
  const Installed installed = co_await installing;
  if (!self) co_return;
  if (!installed.error) {
    // The entry stays disabled with its updating text, as the restart ends this process.
    if (m_context.restart) m_context.restart();
    co_return;
  }
  // The detailed error goes to the diagnostics; the person gets a general notice.
  m_context.diagnostics(updates::install_failed_line(*installed.error));
  set_item_state(updates::menu_idle(), true);
  notify(updates::install_failed_notification());
}

}  // namespace vellora::shell
