// The window side of navigation: the main window's navigation, new-window and page-load rules,
// the in-app viewer windows ("view-0", "view-1", ...) with their own rules, and addresses handed
// to the system's default program. The decisions themselves are app/core's navigation rules.
#pragma once

#include "bridge/rule_page.hpp"
#include "bridge/shell_state.hpp"
#include "core/maps.hpp"
#include "core/navigation.hpp"
#include "platform/opener.hpp"
#include "shell/settings.hpp"
#include "shell/tray.hpp"

#include <QAction>
#include <QPointer>
#include <QRect>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QWebEngineNewWindowRequest;

namespace vellora::shell {

class MainWindow;

inline constexpr QSize viewer_size{1100, 800};
inline constexpr QSize viewer_minimum{480, 360};

// An in-app viewer of a workspace page, or of an outside sign-in page that a link-wait viewer
// opened. Deletes itself when closed, and then closes the outside viewers it opened.
class ViewerWindow : public QWidget {
  Q_OBJECT
 public:
  ViewerWindow(QString label, navigation::ViewerMode mode, QWebEngineProfile* profile);
  ~ViewerWindow() override;

  const QString& label() const { return m_label; }
  bridge::RulePage* page() const { return m_page; }
  QWebEngineView* view() const { return m_view; }
  navigation::ViewerState& state() const { return *m_state; }
  const std::shared_ptr<navigation::ViewerState>& shared_state() const { return m_state; }

 private:
  QString m_label;
  std::shared_ptr<navigation::ViewerState> m_state;
  QWebEngineView* m_view;
  bridge::RulePage* m_page;
};

struct NavigationContext {
  bridge::Shell& shell;
  const Settings& settings;
  platform::Opener& opener;
  QWebEngineProfile* profile = nullptr;
  // True when the workspace address came from neither --url nor CV_URL.
  bool no_override = true;
  // Standard-error lines, without their line end.
  maps::LineSink diagnostics = maps::write_line_to_stderr;
};

class Navigation : public QObject {
  Q_OBJECT
 public:
  explicit Navigation(NavigationContext context, QObject* parent = nullptr);
  ~Navigation() override;

  // Puts `on_navigation`, `on_new_window` and `on_page_load` on the main window.
  void attach_main(MainWindow* main);

  // The tray's workspace items; the first registration stays.
  void register_workspace_items(WorkspaceItems items);
  // What `on_page_load` asks for the update bar: the version of an update that is ready.
  void set_ready_update(std::function<std::optional<QString>()> ready_version);

  // Hands an address that leaves the program to the default program, through the map rules.
  void open_outside(const QUrl& address);

  // Opens a viewer window; `requested` is the geometry the page asked for (empty parts: none).
  std::expected<ViewerWindow*, QString> open_child_window(const QRect& requested,
                                                          navigation::ViewerMode mode);
  // The viewer with this label while it exists.
  ViewerWindow* viewer(const QString& label) const;
  QStringList viewer_labels() const;

  bool on_navigation(const QUrl& address);
  void on_new_window(QWebEngineNewWindowRequest& request);
  void on_page_load(bool finished);

 private:
  bool on_viewer_navigation(ViewerWindow* viewer, const QUrl& address);
  void on_viewer_new_window(ViewerWindow* viewer, QWebEngineNewWindowRequest& request);
  void on_viewer_destroyed(const QStringList& opened);
  // A new-window request that no viewer takes: handed to the default program, or dropped.
  void refuse_new_window(const navigation::NewWindow& decision, const QUrl& address);

  NavigationContext m_context;
  QPointer<MainWindow> m_main;
  std::optional<WorkspaceItems> m_items;
  std::function<std::optional<QString>()> m_ready_version;
  std::map<QString, QPointer<ViewerWindow>> m_viewers;
};

}  // namespace vellora::shell
