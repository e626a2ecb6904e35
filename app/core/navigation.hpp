#pragma once
// Where each navigation and new-window request of the workspace goes: inside the program, into
// an in-app viewer window, out to the system's default program, or nowhere. The window code
// asks these rules and carries out the answer; they hold no window state themselves.
// Every function here is meant for the event-loop thread except `next_viewer_label` and
// `ViewerState`, which are safe from any thread.

#include <QString>
#include <QStringList>
#include <QUrl>
#include <cstdint>
#include <mutex>

namespace vellora::navigation {

enum class ViewerMode : std::uint8_t {
  Plain = 0,     // an ordinary viewer of a workspace page
  LinkWait = 1,  // showing (or opened for) the workspace's "/link-wait" page
  Outside = 2,   // an outside https page that a LinkWait or Outside viewer opened
};

// Data, blob, about and our own page scheme, or http(s) on one of the allowed hosts (any port).
bool is_internal_url(const QUrl& address);
// An internal http(s) address whose path is exactly "/link-wait".
bool is_link_wait(const QUrl& address);

// Navigations: allow them, or hand the address to `maps::open_outside` and deny.
enum class Verdict { Allow, OpenOutside };

// True when reaching this address inside the main window should make "live" the saved
// workspace choice (only when the address came from neither --url nor CV_URL).
bool reaches_live_workspace(const QUrl& address, bool no_override);
Verdict main_navigation(const QUrl& address);

struct NewWindow {
  enum class Kind {
    Viewer,       // open a viewer window in `mode` and let it take the request
    OpenOutside,  // hand the address to `maps::open_outside`, deny the request
    Ignore,       // write `ignoring_new_window_line`, deny the request
  };
  Kind kind;
  ViewerMode mode = ViewerMode::Plain;
  // The new viewer is an Outside page of the requesting viewer and closes with it.
  bool closes_with_opener = false;
};
NewWindow main_new_window(const QUrl& address);
NewWindow viewer_new_window(ViewerMode mode, const QUrl& address);

struct ViewerStep {
  ViewerMode mode;  // the viewer's mode after this navigation
  Verdict verdict;
};
ViewerStep viewer_navigation(ViewerMode mode, const QUrl& address);

// What a viewer's window title shows for the page's title.
QString viewer_title(const QString& page_title);

// "view-0", "view-1", ...: one process-wide counter, a number for every attempted viewer.
QString next_viewer_label();

// Shared by the rules of one viewer window.
class ViewerState {
 public:
  explicit ViewerState(ViewerMode mode) : m_mode(mode) {}

  ViewerMode mode() const;
  // Applies the navigation rule under the mode lock.
  Verdict navigate(const QUrl& address);
  NewWindow new_window(const QUrl& address) const;
  // The Outside viewers this one opened; they close when it is destroyed.
  void add_opened(const QString& label);
  QStringList take_opened();

 private:
  mutable std::mutex m_mode_lock;
  ViewerMode m_mode;
  std::mutex m_opened_lock;
  QStringList m_opened;
};

// Standard-error lines of these rules, without the line end.
QString viewer_failed_line(const QUrl& address, const QString& error);  // main window
QString window_failed_line(const QUrl& address, const QString& error);  // a viewer
QString ignoring_new_window_line(const QUrl& address);

// An address as it appears in diagnostics: fully encoded, so it can never break the line.
QString address_text(const QUrl& address);

}  // namespace vellora::navigation
