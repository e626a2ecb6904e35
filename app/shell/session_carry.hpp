// Carrying the sign-in session from the live workspace's earlier address (the solutions host) to
// its present one, and the workspace switch.
//
// Reading a host's cookies: Qt 6.4's cookie store reports changes as they happen
// (cookieAdded/cookieRemoved) but nothing for the cookies it loads from the profile's disk, and
// loadAllCookies() reports nothing either. So `CookieJar` reads the profile's cookie database
// once when the profile is made, and from then on follows the store's change signals.
#pragma once

#include "bridge/registry.hpp"
#include "bridge/shell_state.hpp"
#include "core/maps.hpp"
#include "shell/settings.hpp"

#include <QCoro/QCoroTask>
#include <QFutureWatcher>
#include <QList>
#include <QNetworkCookie>
#include <QObject>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <chrono>
#include <expected>
#include <functional>
#include <utility>
#include <vector>

namespace vellora::shell {

inline constexpr char session_cookie_name[] = "kt_session";
inline constexpr char company_cookie_name[] = "cv_company";

// The cookies of the list named kt_session or cv_company, in their order.
QList<QNetworkCookie> session_cookies(const QList<QNetworkCookie>& cookies);

// Whether the cookie is sent to `address` (domain, path, secure; expiry is checked by the jar).
bool cookie_applies(const QNetworkCookie& cookie, const QUrl& address);

// The cookies of the profile's cookie database: persistent, unpartitioned, readable cookies. A
// missing database is an empty list.
std::expected<QList<QNetworkCookie>, QString> read_cookie_database(const QString& path);

// The web view's cookies, as the store holds them. Make it right after the profile, before any
// page of the profile exists. GUI thread only.
class CookieJar : public QObject {
  Q_OBJECT
 public:
  CookieJar(QWebEngineCookieStore* store, const QString& database_path, QObject* parent = nullptr);

  QWebEngineCookieStore* store() const { return m_store; }
  // The unexpired cookies sent to `address`, or why the stored ones could not be read.
  std::expected<QList<QNetworkCookie>, QString> cookies_for(const QUrl& address) const;
  // Waits (bounded) until a cookie named `name` is sent to `address`; whether it came.
  QCoro::Task<bool> wait_for(QUrl address, QByteArray name, std::chrono::milliseconds limit);
  // Finishes once the cookies on disk have been read (at once when they have been).
  QCoro::Task<> ready();
  bool is_loaded() const { return m_loaded; }

 Q_SIGNALS:
  void changed();
  void loaded();

 private:
  void add(const QNetworkCookie& cookie);
  void remove(const QNetworkCookie& cookie);

  QWebEngineCookieStore* m_store;
  QList<QNetworkCookie> m_cookies;
  QString m_read_error;
  bool m_loaded = false;
  QFutureWatcher<std::expected<QList<QNetworkCookie>, QString>>* m_reading = nullptr;
  // Changes reported while the database was read (true: added), in order.
  std::vector<std::pair<bool, QNetworkCookie>> m_while_reading;
};

// One of the four answers, or a failure without a message (its line already written).
QCoro::Task<std::expected<QString, QString>> carry_session(CookieJar& jar, QUrl target,
                                                           maps::LineSink diagnostics);

// Registers `carry_session`; answers go to the calling page.
void register_session_commands(bridge::Registry& registry, bridge::Shell& shell, CookieJar& jar,
                               maps::LineSink diagnostics);

}  // namespace vellora::shell
