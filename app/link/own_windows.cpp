#include "link/own_windows.hpp"

#include "bridge/bridge.hpp"
#include "config/page_scheme.hpp"

#include <QScreen>
#include <QVBoxLayout>

namespace vellora::link {

bool local_page_filter(const QUrl& address) {
  // Our pages are served only under vellora://app/; an http(s) page on a host called "app" is a
  // network page here, so the scheme and host are both required.
  return config::is_local_page(address);
}

void fit_to_screen(QWidget* window) {
  QScreen* screen = window->screen();
  if (screen == nullptr) return;
  // Qt's sizes are logical pixels already (device pixels divided by the scale factor).
  const int limit = screen->geometry().height() - 60;
  if (window->height() <= limit) return;
  window->resize(window->width(), limit);
  QRect frame(QPoint(), window->frameGeometry().size());
  frame.moveCenter(screen->availableGeometry().center());
  window->move(frame.topLeft());
}

OwnWindow::OwnWindow(QString label, QWebEngineProfile* profile)
    : m_label(std::move(label)),
      m_view(new QWebEngineView(this)),
      m_page(new bridge::RulePage(profile, m_view)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(m_label);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_view);
  m_view->setPage(m_page);
  m_page->set_navigation_rule(&local_page_filter);
}

OwnWindow::~OwnWindow() {
  // The page goes before the view that shows it.
  m_view->setPage(nullptr);
  delete m_page;
}

void OwnWindow::closeEvent(QCloseEvent* event) {
  // The handler may take this window away; the close goes on either way.
  if (auto handler = std::exchange(m_on_close, nullptr)) handler();
  event->accept();
}

OwnWindows::OwnWindows(QWebEngineProfile* profile, const config::CapabilityTable& capabilities,
                       const bridge::Registry& registry)
    : m_profile(profile), m_capabilities(capabilities), m_registry(registry) {}

OwnWindows::~OwnWindows() {
  for (const auto& [label, window] : std::exchange(m_windows, {})) delete window.data();
  for (const auto& window : std::exchange(m_leaving, {})) delete window.data();
}

std::expected<OwnWindow*, QString> OwnWindows::build(const OwnWindowSpec& spec) {
  if (m_profile == nullptr) return std::unexpected(QStringLiteral("the web view has no profile"));
  destroy(spec.label);
  auto* window = new OwnWindow(spec.label, m_profile);
  window->setWindowTitle(spec.title);
  window->setMinimumSize(spec.minimum);
  window->resize(spec.size);
  bridge::attach_bridge(window->page(), spec.label, m_capabilities, m_registry);
  window->page()->load(config::local_page_url(spec.page));
  m_windows[spec.label] = window;
  return window;
}

OwnWindow* OwnWindows::find(const QString& label) const {
  const auto it = m_windows.find(label);
  return it == m_windows.end() ? nullptr : it->second.data();
}

void OwnWindows::destroy(const QString& label) {
  const auto it = m_windows.find(label);
  if (it == m_windows.end()) return;
  QPointer<OwnWindow> window = it->second;
  m_windows.erase(it);
  if (!window) return;
  // Deleting now could pull the page out from under the bridge call that asked for this.
  window->on_close_request(nullptr);
  window->hide();
  window->deleteLater();
  std::erase_if(m_leaving, [](const QPointer<OwnWindow>& gone) { return gone.isNull(); });
  m_leaving.push_back(window);
}

std::vector<OwnWindow*> OwnWindows::all() const {
  std::vector<OwnWindow*> open;
  for (const auto& [label, window] : m_windows)
    if (window) open.push_back(window.data());
  return open;
}

}  // namespace vellora::link
