// The computer link's own small windows (the question window `ask`, the computer access window
// `computer`): each shows one of the program's embedded pages, talks to the program through the
// command bridge under its label, and may never leave the program's own pages.
#pragma once

#include "bridge/registry.hpp"
#include "bridge/rule_page.hpp"
#include "config/capability.hpp"

#include <QCloseEvent>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>
#include <expected>
#include <functional>
#include <map>
#include <vector>

namespace vellora::link {

// The navigation rule of the link's windows: only the program's own embedded pages.
bool local_page_filter(const QUrl& address);

// Keeps a window no taller than its screen (in logical pixels) less 60, centring it on the screen
// when it had to shrink. Leaves it alone when no screen can be found.
void fit_to_screen(QWidget* window);

class OwnWindow : public QWidget {
  Q_OBJECT
 public:
  OwnWindow(QString label, QWebEngineProfile* profile);
  ~OwnWindow() override;

  const QString& label() const { return m_label; }
  bridge::RulePage* page() const { return m_page; }
  QWebEngineView* view() const { return m_view; }
  // Runs on a close request (the close button, the window manager's close); the window then closes.
  void on_close_request(std::function<void()> handler) { m_on_close = std::move(handler); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QString m_label;
  QWebEngineView* m_view;
  bridge::RulePage* m_page;
  std::function<void()> m_on_close;
};

struct OwnWindowSpec {
  QString label;
  QString page;  // the embedded page's name, e.g. "ask.html"
  QString title;
  QSize size;     // inner size, logical pixels
  QSize minimum;  // minimum inner size
};

// The link's open windows by label. GUI thread only.
class OwnWindows {
 public:
  OwnWindows(QWebEngineProfile* profile, const config::CapabilityTable& capabilities,
             const bridge::Registry& registry);
  ~OwnWindows();
  OwnWindows(const OwnWindows&) = delete;
  OwnWindows& operator=(const OwnWindows&) = delete;

  // A new window with its page loading, not yet shown. A window of the same label is destroyed
  // first (see `destroy`).
  std::expected<OwnWindow*, QString> build(const OwnWindowSpec& spec);
  OwnWindow* find(const QString& label) const;
  // Takes the window away at once without a close request, so its close handler does not run.
  // Safe from inside one of the window's own page calls: the object itself goes a moment later.
  void destroy(const QString& label);
  std::vector<OwnWindow*> all() const;

 private:
  QWebEngineProfile* m_profile;
  const config::CapabilityTable& m_capabilities;
  const bridge::Registry& m_registry;
  std::map<QString, QPointer<OwnWindow>> m_windows;
  // Destroyed windows whose deletion is still queued; they go with this object at the latest, so no
  // page outlives the profile it uses.
  std::vector<QPointer<OwnWindow>> m_leaving;
};

}  // namespace vellora::link
