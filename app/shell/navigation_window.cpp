/*
 * Applies the navigation rules to real windows. Pages of the main window and of the viewers ask
 * here before they follow a link or open a window; the rules answer, and the address is then
 * loaded, put into a new viewer or handed to the default program. Navigation keeps the open
 * viewers in a map by label, and a viewer's end removes its entry and closes the viewers recorded
 * as opened by it. attach_main has to run before the main window follows these rules.
 */
#include "shell/navigation_window.hpp"

#include "config/page_scheme.hpp"
#include "core/identity.hpp"
#include "core/update_texts.hpp"
#include "shell/main_window.hpp"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineScript>

namespace vellora::shell {

using navigation::NewWindow;
using navigation::Verdict;
using navigation::ViewerMode;

ViewerWindow::ViewerWindow(QString label, ViewerMode mode, QWebEngineProfile* profile)
    : m_label(std::move(label)),
      m_state(std::make_shared<navigation::ViewerState>(mode)),
      m_view(new QWebEngineView(this)),
      m_page(new bridge::RulePage(profile, m_view)) {
  setAttribute(Qt::WA_DeleteOnClose);
  // Reads m_label because the parameter was moved from in the initialiser list.
  setObjectName(m_label);
  setWindowTitle(QString(product_name));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_view);
  m_view->setPage(m_page);
  setMinimumSize(viewer_minimum);
  resize(viewer_size);
}

ViewerWindow::~ViewerWindow() {
  // The page goes before the view that shows it.
  m_view->setPage(nullptr);
  delete m_page;
}

Navigation::Navigation(NavigationContext context, QObject* parent)
    : QObject(parent), m_context(std::move(context)) {}

// Viewers have no parent, and their navigation rules hold a pointer to this object, so they must
// go first. The map is swapped out because each viewer's `destroyed` handler erases from
// m_viewers, which would otherwise break this loop. With m_viewers empty, those handlers also find
// no opened viewers to close.
Navigation::~Navigation() {
  // Each viewer takes itself out of the list as it goes.
  const auto viewers = std::exchange(m_viewers, {});
  for (const auto& [label, viewer] : viewers) delete viewer.data();
}

void Navigation::attach_main(MainWindow* main) {
  m_main = main;
  // Unlike the two connections below, this rule isn't dropped when this object goes, so the main
  // page must not navigate after that.
  main->page()->set_navigation_rule([this](const QUrl& address) { return on_navigation(address); });
  connect(main->page(), &QWebEnginePage::newWindowRequested, this,
          [this](QWebEngineNewWindowRequest& request) { on_new_window(request); });
  // The signal's own success flag is not passed on: `true` here means that loading ended, also
  // when it failed.
  connect(main->page(), &QWebEnginePage::loadFinished, this, [this] { on_page_load(true); });
}

void Navigation::register_workspace_items(WorkspaceItems items) {
  if (!m_items) m_items = std::move(items);
}

void Navigation::set_ready_update(std::function<std::optional<QString>()> ready_version) {
  m_ready_version = std::move(ready_version);
}

void Navigation::open_outside(const QUrl& address) {
  maps::open_outside(
      address, m_context.shell.apple_maps,
      [this](const QUrl& url) { return m_context.opener.open(url); }, m_context.diagnostics);
}

// Returns true to let the page load the address and false when it was handed outside instead.
// Reaching the live workspace also records it as the saved choice, before the verdict is taken.
bool Navigation::on_navigation(const QUrl& address) {
  if (navigation::reaches_live_workspace(address, m_context.no_override)) {
    const QString key = QString::fromLatin1(setting::workspace);
    // Written only on a change, so moving around inside the live workspace doesn't save the
    // setting again at each step.
    if (m_context.settings.read_setting(key) != QStringLiteral("live")) {
      m_context.settings.save_setting(key, QStringLiteral("live"));
      if (m_items) {
        // setChecked emits toggled but not triggered, so this doesn't count as a click on the
        // item. Either pointer may be null.
        if (m_items->live) m_items->live->setChecked(true);
        if (m_items->demo) m_items->demo->setChecked(false);
      }
    }
  }
  if (navigation::main_navigation(address) == Verdict::Allow) return true;
  open_outside(address);
  return false;
}

void Navigation::on_new_window(QWebEngineNewWindowRequest& request) {
  const QUrl address = request.requestedUrl();
  const NewWindow decision = navigation::main_new_window(address);
  if (decision.kind != NewWindow::Kind::Viewer) return refuse_new_window(decision, address);
  auto viewer = open_child_window(request.requestedGeometry(), decision.mode);
  if (viewer) {
    request.openIn((*viewer)->page());
    return;
  }
  m_context.diagnostics(navigation::viewer_failed_line(address, viewer.error()));
  // With no viewer to show it, the address opens in the main window, so the click still leads
  // somewhere.
  if (m_main) m_main->page()->load(address);
}

void Navigation::refuse_new_window(const NewWindow& decision, const QUrl& address) {
  if (decision.kind == NewWindow::Kind::OpenOutside)
    open_outside(address);
  else
    m_context.diagnostics(navigation::ignoring_new_window_line(address));
}

void Navigation::on_page_load(bool finished) {
  // Runs after each load because a new document has lost the bar that was put into the previous
  // one.
  if (!finished || !m_main || !m_ready_version) return;
  if (const auto version = m_ready_version())
    m_main->page()->runJavaScript(updates::update_bar_script(*version, false));
}

std::expected<ViewerWindow*, QString> Navigation::open_child_window(const QRect& requested,
                                                                    ViewerMode mode) {
  const QString label = navigation::next_viewer_label();
  if (!m_context.profile) return std::unexpected(QStringLiteral("the web view is not ready"));
  // No parent: the window deletes itself on close, or the destructor of Navigation deletes it.
  auto* viewer = new ViewerWindow(label, mode, m_context.profile);
  // Linux has no per-window title-bar theme: Shell.night is kept and nothing changes here.
  if (requested.width() > 0 && requested.height() > 0) viewer->resize(requested.size());
  // A position of exactly 0,0 counts as none given. Such a viewer is centred, or left to the
  // window system in Plain mode.
  const bool placed = !requested.topLeft().isNull();
  if (placed) {
    viewer->move(requested.topLeft());
  } else if (mode != ViewerMode::Plain) {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame(QPoint(), viewer->size());
      // For the default 1100 x 800 on a free area of 1920 x 1080 from 0,0, the centre is 959,539
      // and the top left corner becomes 410,140.
      frame.moveCenter(screen->availableGeometry().center());
      viewer->move(frame.topLeft());
    }
  }

  viewer->page()->set_navigation_rule(
      [this, viewer](const QUrl& address) { return on_viewer_navigation(viewer, address); });
  connect(viewer->page(), &QWebEnginePage::newWindowRequested, this,
          [this, viewer](QWebEngineNewWindowRequest& request) {
            on_viewer_new_window(viewer, request);
          });
  // The web view reports a page without a title by its address, so the title is read from the
  // document itself (in a world of our own, which the page's scripts can't change).
  connect(viewer->page(), &QWebEnginePage::titleChanged, viewer, [viewer] {
    // The script's answer arrives later, when the window may be gone; the guard is null by then.
    const QPointer<ViewerWindow> guard(viewer);
    viewer->page()->runJavaScript(
        QStringLiteral("document.title"), QWebEngineScript::ApplicationWorld,
        [guard](const QVariant& title) {
          // No value when the page went away before answering.
          if (guard && title.typeId() == QMetaType::QString)
            guard->setWindowTitle(navigation::viewer_title(title.toString()));
        });
  });
  // The state outlives the window's own members, which are gone when `destroyed` is emitted.
  std::shared_ptr<navigation::ViewerState> state(viewer->shared_state());
  connect(viewer, &QObject::destroyed, this, [this, label, state] {
    // The entry goes first, so that the lookups that follow can't find the viewer that is ending.
    m_viewers.erase(label);
    on_viewer_destroyed(state->take_opened());
  });
  m_viewers.emplace(label, viewer);
  viewer->show();
  return viewer;
}

// Null for an unknown label and for a viewer that is already deleted.
ViewerWindow* Navigation::viewer(const QString& label) const {
  const auto it = m_viewers.find(label);
  return it == m_viewers.end() ? nullptr : it->second.data();
}

QStringList Navigation::viewer_labels() const {
  QStringList labels;
  for (const auto& [label, viewer] : m_viewers)
    if (viewer) labels.append(label);
  return labels;
}

bool Navigation::on_viewer_navigation(ViewerWindow* viewer, const QUrl& address) {
  if (viewer->state().navigate(address) == Verdict::Allow) return true;
  open_outside(address);
  return false;
}

void Navigation::on_viewer_new_window(ViewerWindow* viewer, QWebEngineNewWindowRequest& request) {
  const QUrl address = request.requestedUrl();
  const NewWindow decision = viewer->state().new_window(address);
  if (decision.kind != NewWindow::Kind::Viewer) return refuse_new_window(decision, address);
  auto opened = open_child_window(request.requestedGeometry(), decision.mode);
  if (!opened) {
    // Unlike the main window's case, the address is not loaded in the opener; the request ends
    // with this line.
    m_context.diagnostics(navigation::window_failed_line(address, opened.error()));
    return;
  }
  // Recorded with the opener by label and not by pointer, so an opened viewer that is closed
  // earlier is simply not found later.
  if (decision.closes_with_opener) viewer->state().add_opened((*opened)->label());
  request.openIn((*opened)->page());
}

// Each closed child is deleted in turn and runs this for its own list, so a chain of viewers
// closes down to its end.
void Navigation::on_viewer_destroyed(const QStringList& opened) {
  for (const QString& label : opened)
    if (ViewerWindow* child = viewer(label)) child->close();
}

}  // namespace vellora::shell
