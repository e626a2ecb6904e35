// Living in the system tray: the tray icon and its menu, what each entry does, and the rule that
// turns closing the main window into hiding it.
#pragma once

#include "bridge/shell_state.hpp"
#include "platform/notifications.hpp"
#include "shell/settings.hpp"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace vellora::shell {

// Menu entry ids, top to bottom.
namespace menu_id {
inline constexpr char open[] = "open";
inline constexpr char computer[] = "computer";
inline constexpr char notify[] = "notify";
inline constexpr char ws_live[] = "ws-live";
inline constexpr char ws_demo[] = "ws-demo";
inline constexpr char maps_apple[] = "maps-apple";
inline constexpr char maps_google[] = "maps-google";
inline constexpr char reload[] = "reload";
inline constexpr char browser[] = "browser";
inline constexpr char update[] = "update";
inline constexpr char quit[] = "quit";
}  // namespace menu_id

inline constexpr char tray_icon_id[] = "main";

// The menu's two workspace check items; the navigation rule re-checks them when the person
// reaches the live workspace inside the window.
struct WorkspaceItems {
  QPointer<QAction> live;
  QPointer<QAction> demo;
};

struct TrayContext {
  bridge::Shell& shell;
  const Settings& settings;
  std::function<void()> show_main;
  // The main window's page; null when there is no main window.
  std::function<QWebEnginePage*()> main_page;
  // Starts the program again with the same arguments and ends this process.
  std::function<void()> restart;
  // Hands an address to the default browser; whether it could.
  std::function<bool(const QUrl&)> open_browser;
};

// What set-up knows when it builds the menu.
struct MenuStart {
  bool override = false;  // the workspace address came from --url or CV_URL
  bool demo = false;      // the workspace address is on the demo host
  QString live_host;
};

class Tray : public QObject {
  Q_OBJECT
 public:
  Tray(TrayContext context, const MenuStart& start, QObject* parent = nullptr);
  ~Tray() override;

  QMenu* menu() const { return m_menu.get(); }
  QAction* item(const QString& id) const;
  WorkspaceItems workspace_items() const;
  // Gives an entry whose work is done elsewhere in the program its action, and enables it.
  void set_action(const QString& id, std::function<void()> action);

  // Builds the tray icon with the menu. Fails only when the icon is missing.
  std::expected<void, QString> show_icon(const QIcon& icon);
  QSystemTrayIcon* icon() const { return m_icon; }

  void on_menu_event(const QString& id);
  void on_tray_icon_event(QSystemTrayIcon::ActivationReason reason);

 private:
  QAction* add_entry(const char* id, const QString& text, bool checkable = false);
  void choose_maps(bool apple);

  TrayContext m_context;
  std::unique_ptr<QMenu> m_menu;
  std::map<QString, QAction*> m_items;
  std::map<QString, std::function<void()>> m_actions;
  QSystemTrayIcon* m_icon = nullptr;
};

// What "Open in browser" opens: the main window's page when it is a workspace page on the web, else
// the workspace address of this run. `shown`: the main window's page address, if there is one.
QUrl browser_address(const std::optional<QUrl>& shown, const QUrl& target);

// Closing `window` hides it instead, so the page keeps watching; the first time per configuration
// folder the person is told where the program went.
void attach_close_to_tray(QWidget* window, bridge::Shell& shell, const Settings& settings,
                          platform::Notifier& notifier);

// Saves the workspace choice and starts the program again, which then opens that workspace.
void switch_workspace(const Settings& settings, bool demo, const std::function<void()>& restart);

}  // namespace vellora::shell
