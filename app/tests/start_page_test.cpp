// The real program in-process: real web view, embedded start page, bridge and capability table.
#include "support.hpp"

#include <gtest/gtest.h>
#include <QTcpServer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <mutex>

using namespace vellora;
using test::eval_js;
using test::eval_promise;
using test::wait_until;

namespace {

// Records every web request of the profile and keeps the pages off the network beyond this
// computer.
class Recorder : public QWebEngineUrlRequestInterceptor {
 public:
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const QUrl url = info.requestUrl();
    {
      std::lock_guard lock(mutex);
      seen.push_back(url);
    }
    if (url.scheme().startsWith(QLatin1String("http")) && url.host() != QLatin1String("127.0.0.1"))
      info.block(true);
  }
  // Returns a filtered copy made under the lock, so a caller can go through it while new requests
  // arrive. Addresses that are neither http nor https are left out.
  std::vector<QUrl> web_requests() {
    std::lock_guard lock(mutex);
    std::vector<QUrl> web;
    for (const QUrl& url : seen)
      if (url.scheme().startsWith(QLatin1String("http"))) web.push_back(url);
    return web;
  }
  std::mutex mutex;
  std::vector<QUrl> seen;
};

QString current_url(const test::Program& p) {
  return p.page()->url().toString();
}

}  // namespace

// Follows one start from the check of the address to the loaded page. The request log must show
// exactly one HEAD and one GET for the root path, so a second load of the page would fail the
// test.
TEST(StartPage, ConnectsAndHandsOverToTheWorkspace) {
  test::TempXdg xdg;
  test::FakeWorkspace ws;
  ws.serve_workspace_page();
  ws.start();
  test::Program program({QStringLiteral("--url"), ws.url()});
  ASSERT_TRUE(program.ready) << program.ready.error().toStdString();
  EXPECT_FALSE(program.app->workspace().first_run);

  // /loaded is fetched by a script in the workspace page, so its arrival proves that the page ran,
  // which an answer to GET / alone would not.
  ASSERT_TRUE(wait_until([&] { return ws.count("/loaded") == 1; }, 20000))
      << current_url(program).toStdString();
  EXPECT_EQ(current_url(program), ws.url());
  // The check, then the page itself, over one connection.
  const auto requests = ws.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "HEAD /");
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /");
  // Equal client ports mean that both requests came over the same TCP connection.
  EXPECT_EQ(requests[0].client_port, requests[1].client_port);
  EXPECT_EQ(ws.count("/"), 2);
  // The start page left no entry in the window's history.
  EXPECT_EQ(eval_js(program.page(), QStringLiteral("history.length")), QVariant(1));

  // The workspace page has the desktop global and the bridge too.
  const auto desktop =
      eval_js(program.page(), QStringLiteral("JSON.stringify(window.__CV_DESKTOP__)"));
  ASSERT_TRUE(desktop);
  // The text is compared whole, so the order of the keys counts as well as their values.
  EXPECT_EQ(
      desktop->toString(),
      QStringLiteral(R"({"target":"%1","firstRun":false,"menuShortcuts":false,"version":"0.2.1",)"
                     R"("updater":true,"computer":true,"desk":true})")
          .arg(ws.url()));
}

TEST(StartPage, WorkspaceDownShowsWhyAndRetriesOnItsOwn) {
  test::TempXdg xdg;
  // The port is picked before anything serves it: the first try is refused, and the fake workspace
  // can later take the same number, which the program was given at its start.
  const int port = test::free_port();
  test::Program program({QStringLiteral("--url=http://127.0.0.1:%1").arg(port)});
  ASSERT_TRUE(program.ready);

  // The last two words are the label of the retry button: visible_text joins all the text of the
  // view into one line.
  const QString reason =
      QStringLiteral(
          "Can't reach 127.0.0.1:%1. Check this computer's internet connection, then "
          "try again. Trying again on its own every 20 seconds. Try again")
          .arg(port);
  ASSERT_TRUE(wait_until([&] { return test::visible_text(program.page()) == reason; }, 15000))
      << test::visible_text(program.page()).toStdString();
  EXPECT_EQ(eval_js(program.page(), QStringLiteral("document.activeElement.id")),
            QVariant(QStringLiteral("retry")));

  // The workspace comes up; the page gets there on its next scheduled try without a press.
  test::FakeWorkspace ws(port);
  ws.serve_workspace_page();
  ws.start();
  // Half a minute is longer than the 20 seconds between tries, so a scheduled try falls within it.
  EXPECT_TRUE(wait_until([&] { return ws.count("/loaded") == 1; }, 30000));
  EXPECT_EQ(current_url(program), ws.url());
}

TEST(StartPage, SlowWorkspaceTimesOutAndTryAgainConnects) {
  test::TempXdg xdg;
  // Accepts connections and never answers.
  QTcpServer silent;
  // The system completes the connection for a listening socket, so the program gets through but
  // hears nothing: a time-out, not the refusal of the test above.
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  test::Program program(
      {QStringLiteral("--url"), QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort())});
  ASSERT_TRUE(program.ready);

  const QString reason =
      QStringLiteral(
          "127.0.0.1:%1 is taking too long to answer. The connection may be slow or "
          "blocked. Trying again on its own every 20 seconds. Try again")
          .arg(silent.serverPort());
  ASSERT_TRUE(wait_until([&] { return test::visible_text(program.page()) == reason; }, 25000))
      << test::visible_text(program.page()).toStdString();

  // "Try again" starts an attempt at once: the connecting view shows again.
  eval_js(program.page(), QStringLiteral("document.getElementById('retry').click()"));
  // No answer ever comes, so the connecting view stays up for the length of the attempt and the
  // polling has time to see it.
  EXPECT_TRUE(wait_until(
      [&] {
        return test::visible_text(program.page()) ==
               QStringLiteral("Connecting to 127.0.0.1:%1").arg(silent.serverPort());
      },
      5000));
}

TEST(StartPage, FirstRunAsksBeforeAnyRequestAndChoiceRestarts) {
  test::TempXdg xdg;
  test::Program program({});
  ASSERT_TRUE(program.ready);
  Recorder recorder;
  program.app->profile()->setUrlRequestInterceptor(&recorder);
  EXPECT_TRUE(program.app->workspace().first_run);

  const QString choice = QStringLiteral(
      "Where do you want to start? Sign in to my company Your own VELLORA workspace. Sign in with "
      "your work email. "
      "Look around the demo first Tallowbrook Instruments, a made-up company with sample data. "
      "Read-only. You can "
      "switch later from the VELLORA icon in the system tray.");
  ASSERT_TRUE(wait_until([&] { return test::visible_text(program.page()) == choice; }, 15000))
      << test::visible_text(program.page()).toStdString();
  EXPECT_EQ(eval_js(program.page(), QStringLiteral("document.activeElement.id")),
            QVariant(QStringLiteral("choose-live")));

  // Some time with the choice on screen: still nothing asked of the workspace.
  wait_until([] { return false; }, 1500);
  // The condition of the wait above is never true, so the event loop ran for the full 1.5 seconds
  // and a request would have reached the recorder.
  EXPECT_TRUE(recorder.web_requests().empty());

  eval_js(program.page(), QStringLiteral("document.getElementById('choose-demo').click()"));
  // The restart is only counted here, not carried out, so the page stays open and its buttons can
  // still be looked at.
  ASSERT_TRUE(wait_until([&] { return program.restarts == 1; }, 5000));
  EXPECT_EQ(xdg.setting(QStringLiteral("workspace")), QByteArray("demo"));
  EXPECT_EQ(
      eval_js(program.page(), QStringLiteral("document.getElementById('choose-live').disabled")),
      QVariant(true));
  wait_until([] { return false; }, 500);
  EXPECT_TRUE(recorder.web_requests().empty());
  // The recorder is declared after the program and so is destroyed before it; the profile lets go
  // of it first.
  program.app->profile()->setUrlRequestInterceptor(nullptr);
}

TEST(StartPage, SavedChoiceConnectsToTheDemoWithoutAsking) {
  test::TempXdg xdg;
  xdg.write_setting(QStringLiteral("workspace"), "demo");
  test::Program program({});
  ASSERT_TRUE(program.ready);
  Recorder recorder;
  program.app->profile()->setUrlRequestInterceptor(&recorder);
  EXPECT_FALSE(program.app->workspace().first_run);

  const QString demo_host = test::test_config().hosts.demo;
  ASSERT_TRUE(wait_until([&] { return !recorder.web_requests().empty(); }, 15000));
  // front() is the earliest request recorded, so this also shows that no other web address came
  // before the demo's.
  EXPECT_EQ(recorder.web_requests().front(), QUrl(QStringLiteral("https://%1/try").arg(demo_host)));
  // The request was kept off the network, so the page explains that it can't get there.
  EXPECT_TRUE(wait_until(
      [&] {
        return test::visible_text(program.page())
            .startsWith(QStringLiteral("Can't reach ") + demo_host + ".");
      },
      15000));
  program.app->profile()->setUrlRequestInterceptor(nullptr);
}

// Calls commands from a page served over http rather than from the start page. The refused calls
// must also leave nothing behind, which the checks after the loop look at: no saved workspace and
// no restart.
TEST(Bridge, RemotePageIsRefusedLocalOnlyCommands) {
  test::ProgramOnWorkspace on;
  ASSERT_TRUE(on.loaded);
  test::Program& program = *on.program;

  struct Case {
    const char* call;
    bool ok;
    const char* value;
  };
  for (const Case& c : {
           Case{"vellora.invoke('choose_workspace', {workspace: 'live'})", false,
                "Command choose_workspace not allowed by ACL"},
           Case{"vellora.invoke('carry_session')", false,
                "Command carry_session not allowed by ACL"},
           Case{"vellora.invoke('desk_save', {picked: {}})", false,
                "Command desk_save not allowed by ACL"},
           Case{"vellora.invoke('desk_answer', {id: '1', answer: 'once'})", false,
                "Command desk_answer not allowed by ACL"},
           Case{"vellora.invoke('Strell_new', {tickets: []})", false,
                "Command Strell_new not found"},
           Case{"vellora.invoke('page_theme', {night: 'yes'})", false,
                "invalid args `night` for command `page_theme`: invalid type: string \"yes\", "
                "expected a boolean"},
           Case{"vellora.invoke('page_theme', {night: true})", true, "null"},
           Case{"vellora.invoke('strell_new', {tickets: []})", true, "null"},
       }) {
    // A rejection is compared as String(e), with no "Error: " in front, so the bridge has to
    // reject with the plain text. A result is compared as JSON, where both undefined and null read
    // as null.
    const auto settled = eval_promise(program.page(), QString::fromLatin1(c.call));
    ASSERT_TRUE(settled) << c.call;
    EXPECT_EQ(settled->ok, c.ok) << c.call;
    EXPECT_EQ(settled->value, QString::fromUtf8(c.value)) << c.call;
  }
  EXPECT_TRUE(program.app->shell().night);
  EXPECT_FALSE(on.xdg.setting(QStringLiteral("workspace")));
  EXPECT_EQ(program.restarts, 0);
}

TEST(Bridge, StartPageMayChooseButUnknownNamesAreNotFound) {
  test::TempXdg xdg;
  const int port = test::free_port();
  test::Program program({QStringLiteral("--url=http://127.0.0.1:%1").arg(port)});
  ASSERT_TRUE(program.ready);
  ASSERT_TRUE(wait_until(
      [&] { return test::visible_text(program.page()).startsWith("Can't reach"); }, 15000));

  // The name is matched with its case: 'Live' settles as a call that does nothing, with no setting
  // saved and no restart.
  auto settled = eval_promise(
      program.page(), QStringLiteral("vellora.invoke('choose_workspace', {workspace: 'Live'})"));
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->ok);
  EXPECT_FALSE(xdg.setting(QStringLiteral("workspace")));
  EXPECT_EQ(program.restarts, 0);

  // Admitted for the start page; a local address is never carried to.
  settled = eval_promise(program.page(), QStringLiteral("vellora.invoke('carry_session')"));
  ASSERT_TRUE(settled);
  // The inner quotes come from JSON.stringify, so the text is the promise's result; a rejection
  // would read without them.
  EXPECT_EQ(settled->value, "\"not the live workspace\"");

  settled = eval_promise(program.page(),
                         QStringLiteral("vellora.invoke('choose_workspace', {workspace: 'live'})"));
  ASSERT_TRUE(wait_until([&] { return program.restarts == 1; }, 5000));
  EXPECT_EQ(xdg.setting(QStringLiteral("workspace")), QByteArray("live"));
}
