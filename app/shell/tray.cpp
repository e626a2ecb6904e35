/*
 * Builds the tray menu, turns each click into an action, and hides a window instead of letting it
 * close. Entries carry their id as data; one connection on the menu passes that id to
 * on_menu_event, which handles the built-in ids itself and looks up the rest among the actions
 * given to set_action. Notification and maps choices go both into the shared shell state and
 * through save_setting, while a workspace choice is only saved and then followed by a restart. The
 * constructor fills the menu and show_icon attaches it to an icon later, so the menu can be used
 * without one.
 */
#include "shell/tray.hpp"

#include "config/page_scheme.hpp"
#include "core/navigation.hpp"
#include "core/update_texts.hpp"
#include "shell/messages.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>

namespace vellora::shell {

namespace {

QString on_off(bool on) {
  return on ? QStringLiteral("on") : QStringLiteral("off");
}

// A close request of the main window hides it; only Quit, a restart or the end of the process
// destroy it.
class CloseToTray : public QObject {
 public:
  // The window becomes the filter's parent, so the filter is deleted with it. The shell, settings
  // and notifier are held by reference and must outlive the window.
  CloseToTray(QWidget* window, bridge::Shell& shell, const Settings& settings,
              platform::Notifier& notifier)
      : QObject(window), m_shell(shell), m_settings(settings), m_notifier(notifier) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close) return false;
    // An ignored close event makes QWidget::close() report that the window was not closed;
    // returning true below also keeps the event from the window's own handler.
    event->ignore();
    if (auto* window = qobject_cast<QWidget*>(watched)) window->hide();
    // Two close requests in a row must not both tell the person.
    if (m_shell.told_tray.exchange(true)) return true;
    // The flag in memory covers this run; the saved mark is there for later ones.
    m_settings.save_setting(QString::fromLatin1(setting::told_tray), QStringLiteral("1"));
    m_notifier.show(messages::still_running_title(), messages::still_running_body());
    return true;
  }

 private:
  bridge::Shell& m_shell;
  const Settings& m_settings;
  platform::Notifier& m_notifier;
};

}  // namespace

// The order of the calls is the order on screen. The shell and settings inside `context` are
// references and must outlive the tray.
Tray::Tray(TrayContext context, const MenuStart& start, QObject* parent)
    : QObject(parent), m_context(std::move(context)), m_menu(std::make_unique<QMenu>()) {
  add_entry(menu_id::open, messages::menu_open());
  // Enabled once the computer access window is part of the program (set_action).
  add_entry(menu_id::computer, QString::fromUtf16(messages::menu_computer))->setEnabled(false);
  add_entry(menu_id::notify, QString::fromLatin1(messages::menu_notify), true)
      ->setChecked(m_context.shell.notify);
  m_menu->addSeparator();
  QAction* live = add_entry(menu_id::ws_live, messages::menu_live(start.live_host), true);
  QAction* demo = add_entry(menu_id::ws_demo, QString::fromLatin1(messages::menu_demo), true);
  // An address override decides the workspace for this run, whatever the saved choice says.
  live->setEnabled(!start.override);
  demo->setEnabled(!start.override);
  // With an override both marks stay off. Without one exactly one is on: start.demo false checks
  // live, true checks demo.
  live->setChecked(!start.override && !start.demo);
  demo->setChecked(!start.override && start.demo);
  m_menu->addSeparator();
  add_entry(menu_id::maps_apple, QString::fromLatin1(messages::menu_maps_apple), true)
      ->setChecked(m_context.shell.apple_maps);
  add_entry(menu_id::maps_google, QString::fromLatin1(messages::menu_maps_google), true)
      ->setChecked(!m_context.shell.apple_maps);
  m_menu->addSeparator();
  add_entry(menu_id::reload, QString::fromLatin1(messages::menu_reload));
  add_entry(menu_id::browser, QString::fromLatin1(messages::menu_browser));
  // Enabled once the update check is part of the program (set_action).
  add_entry(menu_id::update, updates::menu_idle())->setEnabled(false);
  m_menu->addSeparator();
  add_entry(menu_id::quit, messages::menu_quit());

  // QMenu::triggered fires for a person's choice and not for setChecked, so code that sets marks
  // does not come back through here.
  connect(m_menu.get(), &QMenu::triggered, this,
          [this](QAction* action) { on_menu_event(action->data().toString()); });
}

// This body runs while m_menu still exists. Left to QObject's child clean-up, the icon would be
// deleted only after the members, with its menu already gone.
Tray::~Tray() {
  // The icon refers to the menu: it goes first.
  delete m_icon;
  m_icon = nullptr;
}

// The id is kept as the action's data for the click handler, as its object name and as the key in
// m_items. The menu owns the action, so the stored pointer is good for as long as the menu lives.
QAction* Tray::add_entry(const char* id, const QString& text, bool checkable) {
  QAction* action = m_menu->addAction(text);
  action->setData(QString::fromLatin1(id));
  action->setObjectName(QString::fromLatin1(id));
  action->setCheckable(checkable);
  m_items.emplace(QString::fromLatin1(id), action);
  return action;
}

QAction* Tray::item(const QString& id) const {
  const auto it = m_items.find(id);
  return it == m_items.end() ? nullptr : it->second;
}

WorkspaceItems Tray::workspace_items() const {
  return {item(QString::fromLatin1(menu_id::ws_live)), item(QString::fromLatin1(menu_id::ws_demo))};
}

// A second call for the same id replaces the action. One given for an id that on_menu_event
// handles itself, such as `reload`, is not reached by a click, because the built-in branches are
// tested first.
void Tray::set_action(const QString& id, std::function<void()> action) {
  if (QAction* entry = item(id)) entry->setEnabled(true);
  m_actions.insert_or_assign(id, std::move(action));
}

// A null icon is refused before anything is created, so after a failure the menu still works and
// m_icon is unchanged.
std::expected<void, QString> Tray::show_icon(const QIcon& icon) {
  if (icon.isNull()) return std::unexpected(QString::fromLatin1(messages::app_icon_missing));
  m_icon = new QSystemTrayIcon(icon, this);
  m_icon->setObjectName(QString::fromLatin1(tray_icon_id));
  m_icon->setToolTip(messages::tray_tooltip());
  m_icon->setContextMenu(m_menu.get());
  connect(m_icon, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) { on_tray_icon_event(reason); });
  m_icon->show();
  return {};
}

void Tray::on_tray_icon_event(QSystemTrayIcon::ActivationReason reason) {
  // Trigger is the platform's left click; the menu opens by itself on a right click (Context).
  if (reason == QSystemTrayIcon::Trigger) m_context.show_main();
}

void Tray::on_menu_event(const QString& id) {
  if (id == QLatin1String(menu_id::open)) {
    m_context.show_main();
  } else if (id == QLatin1String(menu_id::quit)) {
    // Leaves the event loop directly, so no close request is sent that the filter above would turn
    // into hiding.
    QCoreApplication::exit(0);
  } else if (id == QLatin1String(menu_id::notify)) {
    // The platform has already toggled the mark: it shows the new state.
    const QAction* entry = item(id);
    // Without the entry the notices count as on.
    const bool on = entry == nullptr || entry->isChecked();
    m_context.shell.notify = on;
    m_context.settings.save_setting(QString::fromLatin1(setting::notify), on_off(on));
  } else if (id == QLatin1String(menu_id::reload)) {
    // With no page there is nothing to reload, but the window is still asked for below.
    if (QWebEnginePage* page = m_context.main_page())
      page->runJavaScript(QStringLiteral("location.reload()"));
    m_context.show_main();
  } else if (id == QLatin1String(menu_id::browser)) {
    // A null page becomes an empty optional, and browser_address then gives the run's own target.
    const QWebEnginePage* page = m_context.main_page();
    m_context.open_browser(
        browser_address(page ? std::optional(page->url()) : std::nullopt, m_context.shell.target));
  } else if (id == QLatin1String(menu_id::ws_live) || id == QLatin1String(menu_id::ws_demo)) {
    // The mark that the click toggled is not corrected here, as the restart builds a new menu.
    // Choosing the current workspace again saves and restarts as well.
    switch_workspace(m_context.settings, id == QLatin1String(menu_id::ws_demo), m_context.restart);
  } else if (id == QLatin1String(menu_id::maps_apple) ||
             id == QLatin1String(menu_id::maps_google)) {
    choose_maps(id == QLatin1String(menu_id::maps_apple));
  } else if (const auto action = m_actions.find(id); action != m_actions.end() && action->second) {
    // Reached for ids such as `computer` and `update` once set_action has given them work; an id
    // without an action does nothing.
    action->second();
  }
}

void Tray::choose_maps(bool apple) {
  // A click on the checked entry has just unchecked it: both marks are set again here.
  if (QAction* entry = item(QString::fromLatin1(menu_id::maps_apple))) entry->setChecked(apple);
  if (QAction* entry = item(QString::fromLatin1(menu_id::maps_google))) entry->setChecked(!apple);
  m_context.shell.apple_maps = apple;
  m_context.settings.save_setting(QString::fromLatin1(setting::maps),
                                  apple ? QStringLiteral("apple") : QStringLiteral("google"));
}

QUrl browser_address(const std::optional<QUrl>& shown, const QUrl& target) {
  if (shown) {
    const bool web = shown->scheme() == u"http" || shown->scheme() == u"https";
    if (web && navigation::is_internal_url(*shown) &&
        shown->host() != QLatin1String(config::page_host))
      return *shown;
  }
  return target;
}

void attach_close_to_tray(QWidget* window, bridge::Shell& shell, const Settings& settings,
                          platform::Notifier& notifier) {
  // The window owns the filter as its parent, so nobody else has to keep or delete the pointer.
  window->installEventFilter(new CloseToTray(window, shell, settings, notifier));
}

void switch_workspace(const Settings& settings, bool demo, const std::function<void()>& restart) {
  // Saving has to come first: restart ends this process, and the next one needs the new choice.
  settings.save_setting(QString::fromLatin1(setting::workspace),
                        demo ? QStringLiteral("demo") : QStringLiteral("live"));
  restart();
}

}  // namespace vellora::shell
