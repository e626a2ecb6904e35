#include "shell/session_carry.hpp"

#include "core/hosts.hpp"
#include "shell/messages.hpp"

#include <sqlite3.h>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <memory>

namespace vellora::shell {

namespace {

// The cookie database counts time in microseconds since 1601-01-01 UTC.
constexpr qint64 windows_epoch_offset_ms = 11'644'473'600'000;

bool same_cookie(const QNetworkCookie& a, const QNetworkCookie& b) {
  return a.name() == b.name() && a.domain() == b.domain() && a.path() == b.path();
}

bool expired(const QNetworkCookie& cookie, const QDateTime& now) {
  return !cookie.isSessionCookie() && cookie.expirationDate() <= now;
}

QUrl address_of(QLatin1StringView host) {
  return QUrl(QStringLiteral("https://%1/").arg(host));
}

QNetworkCookie::SameSite same_site(int stored) {
  switch (stored) {
    case 0:
      return QNetworkCookie::SameSite::None;
    case 1:
      return QNetworkCookie::SameSite::Lax;
    case 2:
      return QNetworkCookie::SameSite::Strict;
    default:
      return QNetworkCookie::SameSite::Default;
  }
}

QString column_text(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text ? QString::fromUtf8(text, sqlite3_column_bytes(statement, column)) : QString();
}

}  // namespace

QList<QNetworkCookie> session_cookies(const QList<QNetworkCookie>& cookies) {
  QList<QNetworkCookie> kept;
  for (const QNetworkCookie& cookie : cookies)
    if (cookie.name() == session_cookie_name || cookie.name() == company_cookie_name)
      kept.append(cookie);
  return kept;
}

bool cookie_applies(const QNetworkCookie& cookie, const QUrl& address) {
  const QString host = address.host(QUrl::FullyEncoded).toLower();
  const QString domain = cookie.domain().toLower();
  if (host.isEmpty() || domain.isEmpty()) return false;
  const bool domain_match = domain.startsWith(u'.')
                                ? host == QStringView(domain).sliced(1) || host.endsWith(domain)
                                : host == domain;
  if (!domain_match) return false;
  if (cookie.isSecure() && address.scheme() != u"https") return false;
  QString path = address.path(QUrl::FullyEncoded);
  if (path.isEmpty()) path = QStringLiteral("/");
  const QString cookie_path = cookie.path().isEmpty() ? QStringLiteral("/") : cookie.path();
  if (path == cookie_path) return true;
  return path.startsWith(cookie_path) &&
         (cookie_path.endsWith(u'/') || path.at(cookie_path.size()) == u'/');
}

std::expected<QList<QNetworkCookie>, QString> read_cookie_database(const QString& path) {
  QList<QNetworkCookie> cookies;
  if (!QFileInfo::exists(path)) return cookies;
  // Read from a copy: a journal left by an unfinished write must be rolled back before the
  // database reads true, and that is the web view's to do on its own file.
  QTemporaryDir copy_folder;
  const QString copy = copy_folder.filePath(QStringLiteral("Cookies"));
  if (!copy_folder.isValid() || !QFile::copy(path, copy))
    return std::unexpected(QStringLiteral("the cookie database can't be copied for reading"));
  for (const char* suffix : {"-journal", "-wal"}) {
    const QString companion = path + QLatin1String(suffix);
    if (QFileInfo::exists(companion) && !QFile::copy(companion, copy + QLatin1String(suffix)))
      return std::unexpected(QStringLiteral("the cookie database can't be copied for reading"));
  }
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(QFile::encodeName(copy).constData(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  if (opened != SQLITE_OK)
    return std::unexpected(QStringLiteral("the cookie database can't be opened: ") +
                           QString::fromUtf8(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened)));
  sqlite3_stmt* raw_statement = nullptr;
  static constexpr char query[] =
      "SELECT host_key, name, value, length(encrypted_value), path, expires_utc, has_expires, "
      "is_secure, is_httponly, samesite, top_frame_site_key FROM cookies";
  if (sqlite3_prepare_v2(db.get(), query, -1, &raw_statement, nullptr) != SQLITE_OK)
    return std::unexpected(QStringLiteral("the cookie database can't be read: ") +
                           QString::fromUtf8(sqlite3_errmsg(db.get())));
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw_statement,
                                                                       &sqlite3_finalize);
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = statement.get();
    // Partitioned cookies belong to a page embedded in another site, not to the address.
    if (!column_text(row, 10).isEmpty()) continue;
    const QString value = column_text(row, 2);
    // A value the web view encrypted can't be copied; such a cookie is not carried.
    if (value.isEmpty() && sqlite3_column_int64(row, 3) > 0) continue;
    QNetworkCookie cookie(column_text(row, 1).toUtf8(), value.toUtf8());
    cookie.setDomain(column_text(row, 0));
    cookie.setPath(column_text(row, 4));
    if (sqlite3_column_int(row, 6) != 0)
      cookie.setExpirationDate(QDateTime::fromMSecsSinceEpoch(
          sqlite3_column_int64(row, 5) / 1000 - windows_epoch_offset_ms, Qt::UTC));
    cookie.setSecure(sqlite3_column_int(row, 7) != 0);
    cookie.setHttpOnly(sqlite3_column_int(row, 8) != 0);
    cookie.setSameSitePolicy(same_site(sqlite3_column_int(row, 9)));
    cookies.append(cookie);
  }
  if (step != SQLITE_DONE)
    return std::unexpected(QStringLiteral("the cookie database can't be read: ") +
                           QString::fromUtf8(sqlite3_errmsg(db.get())));
  return cookies;
}

CookieJar::CookieJar(QWebEngineCookieStore* store, const QString& database_path, QObject* parent)
    : QObject(parent), m_store(store) {
  connect(store, &QWebEngineCookieStore::cookieAdded, this, &CookieJar::add);
  connect(store, &QWebEngineCookieStore::cookieRemoved, this, &CookieJar::remove);
  if (database_path.isEmpty()) {
    m_loaded = true;
    return;
  }
  // Read on the pool, off the window's thread: only the session carry needs the cookies, well
  // after the first page has started. Changes reported meanwhile are kept and laid on top of
  // what the database held, in the order they came.
  m_reading = new QFutureWatcher<std::expected<QList<QNetworkCookie>, QString>>(this);
  connect(m_reading, &QFutureWatcherBase::finished, this, [this] {
    auto stored = m_reading->result();
    if (stored)
      m_cookies = std::move(*stored);
    else
      m_read_error = stored.error();
    m_loaded = true;
    for (const auto& [added, cookie] : std::exchange(m_while_reading, {})) {
      if (added)
        add(cookie);
      else
        remove(cookie);
    }
    Q_EMIT loaded();
    Q_EMIT changed();
  });
  m_reading->setFuture(
      QtConcurrent::run([database_path] { return read_cookie_database(database_path); }));
}

QCoro::Task<> CookieJar::ready() {
  if (m_loaded) co_return;
  // Bound to a name: a signal awaiter made inside `co_await` would be a temporary with a
  // destructor, which g++ 12 destroys twice.
  auto reading = qCoro(this, &CookieJar::loaded);
  co_await reading;
}

void CookieJar::add(const QNetworkCookie& cookie) {
  if (!m_loaded) {
    m_while_reading.emplace_back(true, cookie);
    return;
  }
  remove(cookie);
  m_cookies.append(cookie);
  Q_EMIT changed();
}

void CookieJar::remove(const QNetworkCookie& cookie) {
  if (!m_loaded) {
    m_while_reading.emplace_back(false, cookie);
    return;
  }
  m_cookies.removeIf([&](const QNetworkCookie& held) { return same_cookie(held, cookie); });
  Q_EMIT changed();
}

std::expected<QList<QNetworkCookie>, QString> CookieJar::cookies_for(const QUrl& address) const {
  if (!m_read_error.isEmpty()) return std::unexpected(m_read_error);
  const QDateTime now = QDateTime::currentDateTimeUtc();
  QList<QNetworkCookie> sent;
  for (const QNetworkCookie& cookie : m_cookies)
    if (!expired(cookie, now) && cookie_applies(cookie, address)) sent.append(cookie);
  return sent;
}

QCoro::Task<bool> CookieJar::wait_for(QUrl address, QByteArray name,
                                      std::chrono::milliseconds limit) {
  const auto present = [&] {
    const auto cookies = cookies_for(address);
    return cookies && std::ranges::any_of(*cookies, [&](const QNetworkCookie& cookie) {
             return cookie.name() == name;
           });
  };
  QPointer<CookieJar> self(this);
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.start(limit);
  while (self && !present() && deadline.isActive()) {
    // Either a change or the deadline wakes the wait; the deadline's own timer decides.
    QTimer tick;
    tick.setSingleShot(true);
    tick.start(std::min<std::chrono::milliseconds>(limit, std::chrono::milliseconds(50)));
    // The timer itself is awaited: a signal awaiter made inside `co_await` would be a temporary
    // with a destructor, which g++ 12 destroys twice.
    co_await tick;
  }
  co_return self&& present();
}

namespace {

QList<QByteArray> names_of(const std::expected<QList<QNetworkCookie>, QString>& cookies) {
  QList<QByteArray> names;
  if (cookies)
    for (const QNetworkCookie& cookie : *cookies) names.append(cookie.name());
  return names;
}

}  // namespace

QCoro::Task<std::expected<QString, QString>> carry_session(CookieJar& jar, QUrl target,
                                                           maps::LineSink diagnostics) {
  if (target.scheme() != u"https" || target.host(QUrl::FullyEncoded) != hosts::live)
    co_return QString::fromLatin1(messages::carry_not_live);
  const QUrl old_address = address_of(hosts::solutions);
  const QUrl new_address = address_of(hosts::live);

  QPointer<CookieJar> reading(&jar);
  auto ready = jar.ready();
  co_await ready;
  if (!reading) co_return std::unexpected(QString());
  const auto old_cookies = jar.cookies_for(old_address);
  if (!old_cookies) {
    diagnostics(messages::reading_cookies_failed(old_cookies.error()));
    co_return std::unexpected(QString());
  }
  // A cookie that is also sent to the new address (a parent domain's cookie, when one host lies
  // inside the other) already belongs there: carrying or deleting it would only touch the
  // session at the new address.
  QList<QNetworkCookie> own;
  for (const QNetworkCookie& cookie : *old_cookies)
    if (!cookie_applies(cookie, new_address)) own.append(cookie);
  const QList<QNetworkCookie> kept = session_cookies(own);
  if (!std::ranges::any_of(
          kept, [](const QNetworkCookie& cookie) { return cookie.name() == session_cookie_name; }))
    co_return QString::fromLatin1(messages::carry_not_signed_in);

  const QList<QByteArray> present = names_of(jar.cookies_for(new_address));
  int copies = 0;
  for (const QNetworkCookie& cookie : kept) {
    if (present.contains(cookie.name())) continue;
    QNetworkCookie copy(cookie.name(), cookie.value());
    copy.setPath(cookie.path());
    copy.setExpirationDate(cookie.expirationDate());
    copy.setSecure(cookie.isSecure());
    copy.setHttpOnly(cookie.isHttpOnly());
    copy.setSameSitePolicy(cookie.sameSitePolicy());
    // Host-only at the live host (an empty domain takes the origin's host): a domain cookie
    // would also go to every sub-domain of it.
    jar.store()->setCookie(copy, new_address);
    ++copies;
    // The store reports nothing back, so a copy is known to have taken once it shows.
    QPointer<CookieJar> guard(&jar);
    const QByteArray name = cookie.name();
    const std::chrono::milliseconds limit = std::chrono::seconds(3);
    const bool taken = co_await jar.wait_for(new_address, name, limit);
    if (!guard) co_return std::unexpected(QString());
    if (!taken) {
      diagnostics(messages::copying_cookie_failed(
          QStringLiteral("the web view did not keep %1").arg(QString::fromUtf8(cookie.name()))));
      co_return std::unexpected(QString());
    }
  }

  if (!names_of(jar.cookies_for(new_address)).contains(session_cookie_name)) {
    diagnostics(QString::fromLatin1(messages::session_copy_missing));
    co_return std::unexpected(QString());
  }
  for (const QNetworkCookie& cookie : kept) jar.store()->deleteCookie(cookie, old_address);
  co_return QString::fromLatin1(copies == 0 ? messages::carry_already : messages::carry_moved);
}

void register_session_commands(bridge::Registry& registry, bridge::Shell& shell, CookieJar& jar,
                               maps::LineSink diagnostics) {
  QPointer<CookieJar> held(&jar);
  registry.add(QStringLiteral("carry_session"),
               [&shell, held, diagnostics](const bridge::Call& call) {
                 if (!held) return call.respond.reject(QString());
                 const bridge::Responder respond = call.respond;
                 carry_session(*held, shell.target, diagnostics)
                     .then([respond](const std::expected<QString, QString>& answer) {
                       if (answer)
                         respond.resolve(answer->toStdString());
                       else
                         respond.reject(answer.error());
                     });
               });
}

}  // namespace vellora::shell
