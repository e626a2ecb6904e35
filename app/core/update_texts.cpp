/*
 * Builds the text an update shows or logs: tray menu items, notifications, diagnostic lines and
 * the script that draws the update bar in the page. The functions keep no state between calls,
 * apart from the constant script template that is built once. The plain texts are returned
 * directly, while the bar script passes its strings through js_string() before they are put into
 * the template. Its button reuses menu_updating(), so the menu and the bar show the same wording
 * while a restart starts.
 */
#include "core/update_texts.hpp"

#include "core/bridge.hpp"
#include "core/identity.hpp"

namespace vellora::updates {

QString menu_idle() {
  return QStringLiteral("Check for updates…");
}
QString menu_checking() {
  return QStringLiteral("Checking for updates…");
}
// The version is joined on rather than passed through arg(), so a percent sign in it has no
// special meaning.
QString menu_waiting(const QString& version) {
  return QStringLiteral("Restart to update to ") + version;
}
QString menu_updating() {
  return QStringLiteral("Updating…");
}

Notification up_to_date_notification(const QString& running_version) {
  return {QStringLiteral("%1 is up to date").arg(product_name),
          QStringLiteral("You have the newest version, ") + running_version + u'.'};
}

// The two-argument arg() fills %1 and %2 in one pass. Chained calls would scan the product name
// again, and a "%2" inside it would be replaced by the version.
Notification ready_notification(const QString& version) {
  return {QStringLiteral("%1 %2 is ready").arg(product_name, version),
          QStringLiteral("Restart %1 to update. It takes a few seconds.").arg(product_name)};
}

Notification check_failed_notification() {
  return {QStringLiteral("Couldn't check for updates"),
          QStringLiteral("Check the internet connection and try again from the %1 menu.")
              .arg(product_name)};
}

// One arg() call fills both places marked %1 in the body, since arg() replaces every occurrence of
// the lowest-numbered marker.
Notification install_failed_notification() {
  return {QStringLiteral("The update didn't install"),
          QStringLiteral("%1 keeps working on this version. Try again later from the %1 menu.")
              .arg(product_name)};
}

// The error may hold percent signs, for instance from an encoded address, so it is appended as it
// is and not used with arg().
QString check_failed_line(const QString& error) {
  return QStringLiteral("Update check failed: ") + error;
}

QString install_failed_line(const QString& error) {
  return QStringLiteral("Update install failed: ") + error;
}

// Walks the text one UTF-16 unit at a time and returns it with its surrounding quotes, ready to
// stand as an expression in a script. For example, the three characters a"b become "a\"b", and
// empty text becomes two quotes.
QString js_string(const QString& text) {
  QString out = QStringLiteral("\"");
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // A character outside the basic plane takes two units, such as D83D DE00. Both are copied
    // together and the inner ++i steps over the second, which would otherwise reach the
    // lone-surrogate test below and discard the text.
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      out += c;
      out += text[++i];
      continue;
    }
    // What has been collected so far is dropped as well, so the caller gets an empty string
    // literal and not a shortened text.
    if (c.isSurrogate()) return QStringLiteral("\"\"");
    switch (c.unicode()) {
      case u'"':
        out += QStringLiteral("\\\"");
        break;
      // The backslash has to be escaped too, or one in the text would join with the character
      // after it to form an escape of its own.
      case u'\\':
        out += QStringLiteral("\\\\");
        break;
      case u'\n':
        out += QStringLiteral("\\n");
        break;
      case u'\r':
        out += QStringLiteral("\\r");
        break;
      case u'\t':
        out += QStringLiteral("\\t");
        break;
      case u'\b':
        out += QStringLiteral("\\b");
        break;
      case u'\f':
        out += QStringLiteral("\\f");
        break;
      default:
        // Line and paragraph separators end a line in older script engines; "<" keeps the
        // text from closing a script element if the bar is ever inlined.
        if (c.unicode() < 0x20 || c.unicode() == 0x2028 || c.unicode() == 0x2029 || c == u'<') {
          out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QChar(u'0'));
        } else {
          out += c;
        }
    }
  }
  return out + u'"';
}

// The script does nothing in a sub-frame or on a page that is not http or https. "Later" stores
// the version in the tab's session storage, so the bar stays away for that version but a different
// version shows it again. An element with the bar's id stops a second bar, even when `force` is
// true. "Restart now" calls update_restart through the page's bridge object.
QString update_bar_script(const QString& version, bool force) {
  // Placeholders are filled in one pass, so a filled-in value is never scanned again: a version
  // that happens to hold a placeholder's text stays inside its string.
  static const QString script = QStringLiteral(R"js((() => {
  const V = @V@;
  const FORCE = @FORCE@;
  if (window.top !== window.self) return;
  if (location.protocol !== 'http:' && location.protocol !== 'https:') return;
  const KEY = 'cv-desktop:update-later';
  const ID = 'cv-desktop-update';
  if (!FORCE) {
    let later = null;
    try { later = sessionStorage.getItem(KEY); } catch (e) {}
    if (later === V) return;
  }
  const show = () => {
    if (document.getElementById(ID)) return;
    const bar = document.createElement('div');
    bar.id = ID;
    bar.setAttribute('role', 'status');
    const style = document.createElement('style');
    style.textContent = `
#cv-desktop-update{position:fixed;right:20px;bottom:20px;z-index:2147483647;display:flex;flex-direction:row;align-items:center;gap:12px;max-width:440px;box-sizing:border-box;padding:14px 14px 14px 18px;background:#12152A;color:#EEF0FA;border:1px solid #2A2F52;border-radius:12px;box-shadow:0 12px 32px rgba(0,0,0,0.35);font:14px/1.35 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;animation:cv-up-in 200ms cubic-bezier(0.22,1,0.36,1)}
@keyframes cv-up-in{from{transform:translateY(8px);opacity:0}to{transform:translateY(0);opacity:1}}
@media (prefers-reduced-motion:reduce){#cv-desktop-update{animation:none}}
#cv-desktop-update .cv-up-text{display:flex;flex-direction:column;gap:2px;flex:1 1 auto;min-width:0}
#cv-desktop-update .cv-up-sub{color:#A3A9CC;font-size:13px}
#cv-desktop-update button{font:inherit;font-weight:600;border-radius:8px;padding:8px 12px;border:none;white-space:nowrap;cursor:pointer}
#cv-desktop-update .cv-up-restart{background:#9DA9FF;color:#0C1238}
#cv-desktop-update .cv-up-later{background:transparent;color:#A3A9CC}
#cv-desktop-update button:focus-visible{outline:2px solid #9DA9FF;outline-offset:2px}
`;
    const text = document.createElement('div');
    text.className = 'cv-up-text';
    const title = document.createElement('strong');
    title.textContent = @PRODUCT@ + ' ' + V.replace(/[^A-Za-z0-9.-]/g, '') + ' is ready';
    const sub = document.createElement('span');
    sub.className = 'cv-up-sub';
    sub.textContent = 'Restart to update. It takes a few seconds.';
    text.append(title, sub);
    const restart = document.createElement('button');
    restart.type = 'button';
    restart.className = 'cv-up-restart';
    restart.textContent = 'Restart now';
    restart.addEventListener('click', () => {
      restart.textContent = @UPDATING@;
      restart.disabled = true;
      const bridge = window[@BRIDGE@];
      if (!bridge || typeof bridge.invoke !== 'function') return;
      try {
        Promise.resolve(bridge.invoke('update_restart', {})).catch(() => {});
      } catch (e) {}
    });
    const later = document.createElement('button');
    later.type = 'button';
    later.className = 'cv-up-later';
    later.textContent = 'Later';
    later.addEventListener('click', () => {
      try { sessionStorage.setItem(KEY, V); } catch (e) {}
      bar.remove();
    });
    bar.append(style, text, restart, later);
    document.body.appendChild(bar);
  };
  if (document.body) {
    show();
  } else {
    document.addEventListener('DOMContentLoaded', show, { once: true });
  }
})();
)js");
  // Each value is a complete script expression. Strings bring their own quotes from js_string(),
  // which is why the template has none around its placeholders; FORCE becomes a bare true or
  // false.
  const std::pair<QString, QString> values[] = {
      {QStringLiteral("@V@"), js_string(version)},
      {QStringLiteral("@FORCE@"), force ? QStringLiteral("true") : QStringLiteral("false")},
      {QStringLiteral("@PRODUCT@"), js_string(QString(product_name))},
      {QStringLiteral("@UPDATING@"), js_string(menu_updating())},
      {QStringLiteral("@BRIDGE@"), js_string(QString(page_bridge))},
  };
  QString out;
  // Everything in the template before `done` has already been copied or replaced.
  qsizetype done = 0;
  // Stops at each "@" in the template. Those of @keyframes and @media match no placeholder, so
  // they are passed over and copied later as ordinary text.
  for (qsizetype at = script.indexOf(u'@'); at >= 0; at = script.indexOf(u'@', at + 1)) {
    for (const auto& [placeholder, value] : values) {
      if (QStringView(script).sliced(at).startsWith(placeholder)) {
        out += QStringView(script).sliced(done, at - done);
        out += value;
        done = at + placeholder.size();
        // The loop resumes at at + 1, so this makes the next search begin exactly at `done`. With
        // "@V@" at 100, done is 103, at becomes 102 and the search goes on from 103. Without it,
        // the closing "@" would be examined as a possible start.
        at = done - 1;
        break;
      }
    }
  }
  // Copies the text after the last placeholder, or the whole template if none was found.
  out += QStringView(script).sliced(done);
  return out;
}

}  // namespace vellora::updates
