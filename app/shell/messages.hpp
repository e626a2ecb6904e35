// Every text of the shell that a person or a page sees, or that goes to standard error, in one
// place.
#pragma once

#include "config/config.hpp"

#include <QString>

namespace vellora::shell::messages {

// Builds the shell's texts: inline functions where a name, address or error has to be filled in,
// constants where the wording is fixed. The functions that show the program's name take it from
// product(), so config::product_name is the one place that decides it. Nothing here keeps state,
// so the functions can be called in any order.
inline QString product() {
  return QString::fromLatin1(config::product_name);
}

inline QString window_title() {
  return product();
}

inline QString error_while_starting(const QString& error) {
  // Both values go in with one arg() call, so a "%1" or "%2" inside the error text stays as it is.
  return QStringLiteral("error while starting %1: %2").arg(product(), error);
}
inline constexpr char no_config_thread[] = "unable to create thread with 8MiB stack";
inline QString config_failed(const QString& error) {
  return QStringLiteral("The generated configuration failed during creation: %1").arg(error);
}
inline QString restart_failed(const QString& error) {
  return QStringLiteral("Could not restart %1: %2").arg(product(), error);
}
// Lower case and without a full stop, so it can stand as the error inside another text, as in
// restart_failed: "...: the new version could not be started (...)".
inline QString new_version_did_not_start(const QString& error) {
  return QStringLiteral("the new version could not be started (%1)").arg(error);
}
inline constexpr char builtin_address[] = "built-in workspace address";

inline QString ignoring_address(const QString& value, const QString& live, const QString& local) {
  // The three values must go in together. With chained arg() calls, a typed value such as "shop%2"
  // would have its own "%2" replaced by the live address.
  return QStringLiteral("Ignoring %1: not a web address. Use something like %2 or %3")
      .arg(value, live, local);
}
inline constexpr char local_dev_address[] = "http://localhost:8792";

inline QString could_not_save(const QString& key, const QString& path, const QString& error) {
  // One call here as well: a path that holds "%3" is shown unchanged instead of swallowing the
  // error.
  return QStringLiteral("Could not save %1 setting to %2: %3").arg(key, path, error);
}

// The number is text and is appended as given: "T-7" becomes "New ticket T-7".
inline QString one_ticket_title(const QString& number) {
  return QStringLiteral("New ticket ") + number;
}
// UTF-16 because the middle dot is outside ASCII, as is the ellipsis in menu_computer. The plain
// char texts hold ASCII only, so they read the same as Latin-1 or UTF-8; a new text with other
// characters needs char16_t too.
inline constexpr char16_t ticket_body_separator[] = u" \u00B7 ";
// The plural is fixed: 3 gives "3 new tickets on the Strell". A single ticket has its own wording
// in one_ticket_title.
inline QString many_tickets_title(qsizetype count) {
  return QString::number(count) + QStringLiteral(" new tickets on the Strell");
}
inline constexpr char ticket_numbers_separator[] = ", ";

inline QString signed_out_title() {
  return QStringLiteral("Signed out of ") + product();
}
inline QString signed_out_body() {
  return QStringLiteral("New-ticket alerts are paused. Open %1 and sign in to turn them back on.")
      .arg(product());
}

// The tray menu, top to bottom ("Check for updates…" belongs to the update texts).
inline QString menu_open() {
  return QStringLiteral("Open ") + product();
}
inline constexpr char16_t menu_computer[] = u"Computer access\u2026";
inline constexpr char menu_notify[] = "Notify me about new tickets";
inline QString menu_live(const QString& live_host) {
  return QStringLiteral("My workspace (%1)").arg(live_host);
}
inline constexpr char menu_demo[] = "Demo company (sample data)";
inline constexpr char menu_maps_apple[] = "Open maps in Apple Maps (web)";
inline constexpr char menu_maps_google[] = "Open maps in Google Maps";
inline constexpr char menu_reload[] = "Reload";
inline constexpr char menu_browser[] = "Open in browser";
inline QString menu_quit() {
  return QStringLiteral("Quit ") + product();
}
inline QString tray_tooltip() {
  return product();
}

// The one-time notice when closing the main window leaves the program running.
inline QString still_running_title() {
  return QStringLiteral("%1 is still running").arg(product());
}
inline QString still_running_body() {
  return QStringLiteral(
             "New tickets will still notify you. Quit from the %1 icon in the system tray.")
      .arg(product());
}
inline constexpr char app_icon_missing[] = "app icon missing";

}  // namespace vellora::shell::messages

namespace vellora::shell::messages {

// Answers of carry_session.
inline constexpr char carry_moved[] = "moved";
inline constexpr char carry_already[] = "already signed in at the new address";
inline constexpr char carry_not_signed_in[] = "not signed in at the old address";
inline constexpr char carry_not_live[] = "not the live workspace";

// Joined with + and not arg(), so percent signs in the error need no care.
inline QString reading_cookies_failed(const QString& error) {
  return QStringLiteral("Reading cookies failed: ") + error;
}
inline QString copying_cookie_failed(const QString& error) {
  return QStringLiteral("Copying a cookie failed: ") + error;
}
inline constexpr char session_copy_missing[] =
    "The session copy didn't take; leaving the old address signed in";

}  // namespace vellora::shell::messages
