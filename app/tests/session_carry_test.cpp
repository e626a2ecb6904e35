// Carrying kt_session and cv_company from the solutions host to the live host in a real web view.
// The cookies are set by an https server (as the workspace sets them: secure, http-only) and
// checked by what the server receives afterwards, so the test does not read them through the
// code it tests.
#include "platform/folders.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QNetworkCookie>
#include <QUrlQuery>
#include <QWebEngineCookieStore>
#include <map>

using namespace vellora;
using test::wait_until;

namespace {

const QString live_host = QStringLiteral("ledra.example.com");
const QString old_host = QStringLiteral("solutions.ledra.example.com");

using Jar = std::map<std::string, std::string>;  // cookie name -> value

// /sign-in?kt_session=..&cv_company=.. sets those cookies on the requested host;
// /echo records the cookies the request carried, by host.
class SessionServer {
 public:
  SessionServer() {
    m_https.server().Get(
        "/sign-in", [](const httplib::Request& request, httplib::Response& response) {
          for (const auto& [name, value] : request.params)
            response.headers.emplace("Set-Cookie", name + "=" + value +
                                                       "; Path=/; Secure; HttpOnly; SameSite=Lax; "
                                                       "Max-Age=86400");
          response.set_content("<title>signed in</title>", "text/html");
        });
    m_https.server().Get(
        "/echo", [this](const httplib::Request& request, httplib::Response& response) {
          Jar jar;
          const std::string header = request.get_header_value("Cookie");
          for (const QString& pair :
               QString::fromStdString(header).split(QStringLiteral("; "), Qt::SkipEmptyParts)) {
            const qsizetype eq = pair.indexOf(u'=');
            jar[pair.left(eq).toStdString()] = pair.mid(eq + 1).toStdString();
          }
          std::string host = request.get_header_value("Host");
          host = host.substr(0, host.find(':'));
          std::lock_guard lock(m_mutex);
          m_seen[host] = jar;
          response.set_content("<title>echo</title>", "text/html");
        });
    m_https.start();
  }

  void sign_in(QWebEnginePage* page, const QString& host, const Jar& cookies) {
    if (cookies.empty()) return;
    QUrlQuery query;
    for (const auto& [name, value] : cookies)
      query.addQueryItem(QString::fromStdString(name), QString::fromStdString(value));
    QUrl address(m_https.url(host, QStringLiteral("/sign-in")));
    address.setQuery(query);
    ASSERT_TRUE(test::load_and_wait(page, address));
  }

  Jar cookies_at(QWebEnginePage* page, const QString& host) {
    EXPECT_TRUE(test::load_and_wait(page, QUrl(m_https.url(host, QStringLiteral("/echo")))));
    std::lock_guard lock(m_mutex);
    return m_seen[host.toStdString()];
  }

 private:
  test::HttpsServer m_https;
  std::mutex m_mutex;
  std::map<std::string, Jar> m_seen;
};

std::optional<test::Settled> carry(test::Program& program) {
  // The start page is the page admitted for the command; it shows why it can't connect.
  wait_until([&] { return test::visible_text(program.page()).startsWith("Can't reach"); }, 15000);
  return test::eval_promise(program.page(), QStringLiteral("vellora.invoke('carry_session')"));
}

}  // namespace

TEST(SessionCarry, CopiesTheSessionToTheLiveHostOnlyWhenItIsMissingThere) {
  struct Case {
    const char* name;
    Jar old_before;
    Jar new_before;
    QStringList arguments;  // empty: the saved live workspace
    bool earlier_run;       // signed in during an earlier run of the program
    const char* answer;
    Jar old_after;
    Jar new_after;
  };
  const Jar signed_in_old{{"cv_company", "acme"}, {"kt_session", "old-session"}};
  const Case cases[] = {
      {"signed in at the old address only",
       signed_in_old,
       {},
       {},
       false,
       "moved",
       {},
       signed_in_old},
      {"signed in there in an earlier run",
       signed_in_old,
       {},
       {},
       true,
       "moved",
       {},
       signed_in_old},
      {"signed in at both",
       signed_in_old,
       {{"cv_company", "beta"}, {"kt_session", "new-session"}},
       {},
       false,
       "already signed in at the new address",
       {},
       {{"cv_company", "beta"}, {"kt_session", "new-session"}}},
      {"company missing at the new address",
       signed_in_old,
       {{"kt_session", "new-session"}},
       {},
       false,
       "moved",
       {},
       {{"cv_company", "acme"}, {"kt_session", "new-session"}}},
      {"only the company at the old address",
       {{"cv_company", "acme"}},
       {},
       {},
       false,
       "not signed in at the old address",
       {{"cv_company", "acme"}},
       {}},
      {"another workspace",
       signed_in_old,
       {},
       {QStringLiteral("--url=https://demo.ledra.example.com/")},
       false,
       "not the live workspace",
       signed_in_old,
       {}},
  };
  SessionServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempXdg xdg;
    xdg.write_setting(QStringLiteral("workspace"), "live");
    if (c.earlier_run) {
      test::Program earlier(c.arguments);
      ASSERT_TRUE(earlier.ready);
      QWebEnginePage browser(earlier.app->profile());
      server.sign_in(&browser, old_host, c.old_before);
      server.sign_in(&browser, live_host, c.new_before);
    }
    if (c.earlier_run) {
      // That run has ended once its cookies are on disk.
      const QString database =
          platform::web_profile_folder(test::test_config().identifier) + QStringLiteral("/Cookies");
      ASSERT_TRUE(wait_until(
          [&] {
            const auto stored = shell::read_cookie_database(database);
            return stored && shell::session_cookies(*stored).size() == 2;
          },
          20000));
    }
    test::Program program(c.arguments);
    ASSERT_TRUE(program.ready);
    std::vector<QNetworkCookie> added;
    QObject::connect(program.app->profile()->cookieStore(), &QWebEngineCookieStore::cookieAdded,
                     [&](const QNetworkCookie& cookie) { added.push_back(cookie); });
    {
      QWebEnginePage browser(program.app->profile());
      if (!c.earlier_run) {
        server.sign_in(&browser, old_host, c.old_before);
        server.sign_in(&browser, live_host, c.new_before);
      }
      added.clear();

      const auto answer = carry(program);
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->ok);
      EXPECT_EQ(answer->value, QStringLiteral("\"%1\"").arg(QLatin1String(c.answer)));
      EXPECT_TRUE(program.lines.isEmpty()) << program.lines.join(u'\n').toStdString();

      wait_until([] { return false; }, 200);
      EXPECT_EQ(server.cookies_at(&browser, old_host), c.old_after);
      EXPECT_EQ(server.cookies_at(&browser, live_host), c.new_after);
    }
    // Copies are made for the live host itself, with the old cookie's attributes.
    for (const QNetworkCookie& cookie : added) {
      EXPECT_EQ(cookie.domain(), live_host);
      EXPECT_TRUE(cookie.isSecure());
      EXPECT_TRUE(cookie.isHttpOnly());
      EXPECT_FALSE(cookie.isSessionCookie());
    }
  }
}

TEST(SessionCarry, SessionCookiesKeepOnlyTheTwoNamesInOrder) {
  QList<QNetworkCookie> cookies{QNetworkCookie("theme", "night"), QNetworkCookie("cv_company", "a"),
                                QNetworkCookie("KT_SESSION", "x"),
                                QNetworkCookie("kt_session", "s")};
  const QList<QNetworkCookie> kept = shell::session_cookies(cookies);
  ASSERT_EQ(kept.size(), 2);
  EXPECT_EQ(kept[0].name(), "cv_company");
  EXPECT_EQ(kept[1].name(), "kt_session");
}

// Which stored cookies count as the address's own: a host-only cookie (a domain without a leading
// dot) belongs to its host alone, a domain cookie to the domain and the hosts below it at a dot;
// the path matches whole segments; a secure cookie never goes to plain http.
TEST(SessionCarry, CookieAppliesByHostDomainPathAndScheme) {
  const struct {
    const char* domain;
    const char* path;
    bool secure;
    const char* address;
    bool applies;
  } cases[] = {
      {"ledra.example.com", "/", true, "https://ledra.example.com/", true},
      {"ledra.example.com", "/", true, "https://LEDRA.Example.com/app", true},
      {"ledra.example.com", "/", true, "https://solutions.ledra.example.com/", false},
      {"ledra.example.com", "/", true, "https://evilledra.example.com/", false},
      {"ledra.example.com", "/", true, "https://example.com/", false},
      {"solutions.ledra.example.com", "/", true, "https://ledra.example.com/", false},
      {".ledra.example.com", "/", true, "https://ledra.example.com/", true},
      {".ledra.example.com", "/", true, "https://solutions.ledra.example.com/", true},
      {".ledra.example.com", "/", true, "https://evilledra.example.com/", false},
      {".ledra.example.com", "/", true, "https://example.com/", false},
      {"ledra.example.com", "/app", true, "https://ledra.example.com/app", true},
      {"ledra.example.com", "/app", true, "https://ledra.example.com/app/x", true},
      {"ledra.example.com", "/app", true, "https://ledra.example.com/apple", false},
      {"ledra.example.com", "/app", true, "https://ledra.example.com/", false},
      {"ledra.example.com", "/app/", true, "https://ledra.example.com/app/x", true},
      {"ledra.example.com", "/app/", true, "https://ledra.example.com/app", false},
      {"ledra.example.com", "", true, "https://ledra.example.com/any/where", true},
      {"ledra.example.com", "/", true, "http://ledra.example.com/", false},
      {"ledra.example.com", "/", false, "http://ledra.example.com/", true},
  };
  for (const auto& c : cases) {
    QNetworkCookie cookie("kt_session", "s");
    cookie.setDomain(QString::fromLatin1(c.domain));
    cookie.setPath(QString::fromLatin1(c.path));
    cookie.setSecure(c.secure);
    EXPECT_EQ(shell::cookie_applies(cookie, QUrl(QString::fromLatin1(c.address))), c.applies)
        << c.domain << " " << c.path << (c.secure ? " secure" : "") << " -> " << c.address;
  }
}

TEST(SessionCarry, UnreadableCookieDatabaseFailsWithTheLine) {
  test::TempXdg xdg;
  xdg.write_setting(QStringLiteral("workspace"), "live");
  // The profile's cookie database, damaged.
  const QString profile = platform::web_profile_folder(test::test_config().identifier);
  QDir().mkpath(profile);
  QFile damaged(profile + QStringLiteral("/Cookies"));
  ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
  damaged.write(QByteArray(4096, 'x'));
  damaged.close();

  test::Program program({});
  ASSERT_TRUE(program.ready);
  const auto answer = carry(program);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, QString());
  ASSERT_EQ(program.lines.size(), 1);
  EXPECT_TRUE(program.lines[0].startsWith(QStringLiteral("Reading cookies failed: ")))
      << program.lines[0].toStdString();
}
