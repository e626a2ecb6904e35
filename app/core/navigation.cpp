/*
 * Sorts addresses into those that stay in the program, those handed to the system's default
 * program and those ignored. The rules build on is_internal_url and take a viewer's mode as an
 * argument; ViewerState holds that mode, passes it in and stores the one that comes back. LinkWait
 * and Outside viewers may show outside https pages, while a Plain viewer sends them out.
 */
#include "core/navigation.hpp"

#include <atomic>

#include "core/hosts.hpp"
#include "core/identity.hpp"

namespace vellora::navigation {
namespace {

bool is_web(const QUrl& address) {
  const QString scheme = address.scheme();
  return scheme == u"http" || scheme == u"https";
}

// These are the four schemes that maps::plan_outside lets through; one added only here would be
// dropped there.
bool may_open_outside(const QUrl& address) {
  const QString scheme = address.scheme();
  return is_web(address) || scheme == u"tel" || scheme == u"mailto";
}

NewWindow viewer_for(const QUrl& address) {
  return {NewWindow::Kind::Viewer, is_link_wait(address) ? ViewerMode::LinkWait : ViewerMode::Plain,
          false};
}

}  // namespace

bool is_internal_url(const QUrl& address) {
  const QString scheme = address.scheme();
  if (scheme == u"data" || scheme == u"blob" || scheme == u"about" ||
      scheme == hosts::local_scheme) {
    return true;
  }
  if (!is_web(address)) return false;
  // The ASCII form: a look-alike Unicode host never compares equal to a built-in one.
  const QString host = address.host(QUrl::FullyEncoded);
  if (host.isEmpty()) return false;
  // The web view ends the host at a backslash ("https://evil.test\@host/" goes to evil.test);
  // the URL parser reads it as part of a user name, which it then escapes, so either form is
  // refused.
  if (address.userInfo(QUrl::FullyEncoded).contains(u"%5C", Qt::CaseInsensitive)) return false;
  // Whole hosts are compared, so a subdomain of a built-in host isn't internal. The port plays no
  // part.
  for (const auto allowed : hosts::builtin) {
    if (host == allowed) return true;
  }
  // Our own pages are reached through their scheme only (above): on this platform an http
  // address with the local page host's name would go out to the network.
  return host == u"localhost" || host == u"127.0.0.1";
}

bool is_link_wait(const QUrl& address) {
  return is_web(address) && is_internal_url(address) &&
         address.path(QUrl::FullyEncoded) == u"/link-wait";
}

bool reaches_live_workspace(const QUrl& address, bool no_override) {
  if (!no_override || address.scheme() != u"https") return false;
  const QString host = address.host(QUrl::FullyEncoded);
  return host == hosts::live || host == hosts::solutions;
}

Verdict main_navigation(const QUrl& address) {
  // OpenOutside also covers schemes such as file, which maps::plan_outside then drops.
  return is_internal_url(address) ? Verdict::Allow : Verdict::OpenOutside;
}

NewWindow main_new_window(const QUrl& address) {
  // Being internal isn't enough: "about:blank" is, but it isn't a web address, so it gets no
  // viewer and ends as Ignore.
  if (is_web(address) && is_internal_url(address)) return viewer_for(address);
  if (may_open_outside(address)) return {NewWindow::Kind::OpenOutside};
  return {NewWindow::Kind::Ignore};
}

NewWindow viewer_new_window(ViewerMode mode, const QUrl& address) {
  const bool internal = is_internal_url(address);
  // Must come before the general rules, which would send an outside https page to the default
  // program. An outside http page still goes there.
  if (address.scheme() == u"https" && mode != ViewerMode::Plain && !internal) {
    return {NewWindow::Kind::Viewer, ViewerMode::Outside, true};
  }
  if (is_web(address) && internal) return viewer_for(address);
  if (may_open_outside(address)) return {NewWindow::Kind::OpenOutside};
  return {NewWindow::Kind::Ignore};
}

ViewerStep viewer_navigation(ViewerMode mode, const QUrl& address) {
  if (is_internal_url(address)) {
    // Internal addresses that aren't http(s), such as "about:blank", leave the mode as it was.
    if (is_web(address)) {
      if (is_link_wait(address)) {
        mode = ViewerMode::LinkWait;
      } else if (mode == ViewerMode::Outside) {
        // A return to an internal page ends Outside, whereas LinkWait survives other internal
        // pages. Link-wait, outside, then internal page gives LinkWait, Outside, Plain, and the
        // next outside https page leaves the program.
        mode = ViewerMode::Plain;
      }
    }
    return {mode, Verdict::Allow};
  }
  if (address.scheme() == u"https" && mode != ViewerMode::Plain) {
    return {ViewerMode::Outside, Verdict::Allow};
  }
  return {mode, Verdict::OpenOutside};
}

QString viewer_title(const QString& page_title) {
  // Trimming is only for the test; a title with text keeps its spaces.
  return page_title.trimmed().isEmpty() ? QString(product_name) : page_title;
}

QString next_viewer_label() {
  static std::atomic<unsigned long long> counter{0};
  return QStringLiteral("view-") + QString::number(counter.fetch_add(1));
}

ViewerMode ViewerState::mode() const {
  std::lock_guard lock(m_mode_lock);
  return m_mode;
}

Verdict ViewerState::navigate(const QUrl& address) {
  std::lock_guard lock(m_mode_lock);
  // The mode is read, judged and stored under one lock, so two navigations can't both start from
  // the same old mode.
  const ViewerStep step = viewer_navigation(m_mode, address);
  m_mode = step.mode;
  return step.verdict;
}

NewWindow ViewerState::new_window(const QUrl& address) const {
  // mode() takes the lock itself and std::mutex isn't recursive, so the lock must not be held
  // here.
  return viewer_new_window(mode(), address);
}

void ViewerState::add_opened(const QString& label) {
  std::lock_guard lock(m_opened_lock);
  m_opened.append(label);
}

QStringList ViewerState::take_opened() {
  std::lock_guard lock(m_opened_lock);
  // Leaves the list empty, so each added label is handed out once.
  return std::exchange(m_opened, {});
}

QString address_text(const QUrl& address) {
  return address.toString(QUrl::FullyEncoded);
}

QString viewer_failed_line(const QUrl& address, const QString& error) {
  return QStringLiteral("Could not open a viewer window for ") + address_text(address) +
         QStringLiteral(" (") + error + QStringLiteral("); opening it here");
}

QString window_failed_line(const QUrl& address, const QString& error) {
  return QStringLiteral("Could not open a window for ") + address_text(address) +
         QStringLiteral(" (") + error + QStringLiteral(")");
}

QString ignoring_new_window_line(const QUrl& address) {
  return QStringLiteral("Ignoring a new-window request for ") + address_text(address);
}

}  // namespace vellora::navigation
