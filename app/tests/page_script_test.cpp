// The main window's page script in the real web view, against the development workspace: the
// desktop global, the context-menu rule, the theme report, the keep-awake lock and the Strell
// watcher, and the development workspace's own page linking through the bridge. A test clock holds
// the watcher's timers so that a check runs when the test says.
#include "shell/page_script.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QRegularExpression>
#include <QWebEngineScriptCollection>
#include <nlohmann/json.hpp>

using namespace vellora;
using test::eval_js;
using test::eval_promise;
using test::wait_until;

namespace {

// Holds the watcher's two timers (4 s once, 30 s repeating) instead of starting them; the test
// fires them. Every other timer runs as usual.
constexpr char test_clock[] = R"JS(
(() => {
  if (window.top !== window) return;
  const held = [];
  const hold = (real, repeat) => function (fn, delay, ...rest) {
    if (delay === 4000 || delay === 30000) { held.push({ fn, delay, repeat }); return 0; }
    return real.call(window, fn, delay, ...rest);
  };
  window.setTimeout = hold(window.setTimeout, false);
  window.setInterval = hold(window.setInterval, true);
  window.__clock = {
    held: () => held.map((h) => (h.repeat ? "every " : "once ") + h.delay),
    fire: (delay) => Promise.all(held.filter((h) => h.delay === delay).map((h) => h.fn())),
  };
})();
)JS";

// A program on the development workspace, with the test clock in its pages and every page_theme
// call recorded.
struct Watched {
  explicit Watched(const QStringList& arguments = {}) : program(with_url(arguments)) {
    if (!program.ready) qFatal("set-up failed");
    QWebEngineScriptCollection& scripts = program.page()->scripts();
    const QList<QWebEngineScript> existing = scripts.toList();
    scripts.clear();
    QWebEngineScript clock;
    clock.setName(QStringLiteral("test-clock"));
    clock.setSourceCode(QString::fromUtf8(test_clock));
    clock.setInjectionPoint(QWebEngineScript::DocumentCreation);
    clock.setWorldId(QWebEngineScript::MainWorld);
    clock.setRunsOnSubFrames(true);
    scripts.insert(clock);
    scripts.insert(existing);
    program.app->registry().add(QStringLiteral("page_theme"), [this](const bridge::Call& call) {
      themes.push_back(call.args.object.value("night", false));
      call.respond.resolve();
    });
  }

  QStringList with_url(QStringList arguments) const {
    if (arguments.isEmpty()) arguments = {QStringLiteral("--url"), ws.url()};
    return arguments;
  }

  QWebEnginePage* page() const { return program.page(); }

  // Waits until the page at `url` runs with the watcher's timers held and its document has been
  // read whole (the watcher starts before the page's own elements are there). Asked of the
  // document itself in one go: page()->url() names the next page while the last one still
  // answers.
  ::testing::AssertionResult armed(const QString& url) {
    if (!wait_until(
            [&] {
              const auto held = eval_js(
                  page(), QStringLiteral("location.href + ' ' + (window.__clock ? "
                                         "__clock.held().join() : '') + "
                                         "(document.readyState === 'loading' ? ' loading' : '')"));
              return held && held->toString() == url + QStringLiteral(" once 4000,every 30000");
            },
            20000))
      return ::testing::AssertionFailure()
             << "not armed at " << page()->url().toString().toStdString();
    return ::testing::AssertionSuccess();
  }

  // Runs one check of the watcher and waits for it to end.
  void check() {
    const auto done = eval_promise(page(), QStringLiteral("__clock.fire(30000)"), 20000);
    ASSERT_TRUE(done && done->ok) << (done ? done->value.toStdString() : "timed out");
  }

  // The notices shown since the last call, one "title | body" line each.
  std::string notices() {
    std::string out;
    for (std::size_t i = seen_notices; i < program.own_notifier.shown.size(); ++i) {
      const auto& [title, body] = program.own_notifier.shown[i];
      out += title.toStdString() + " | " + body.toStdString() + "\n";
    }
    seen_notices = program.own_notifier.shown.size();
    return out;
  }

  QVariantList seen_list() {
    const auto value = eval_js(
        page(), QStringLiteral("JSON.parse(localStorage.getItem('cv-desktop:strell-seen'))"));
    return value ? value->toList() : QVariantList();
  }

  test::TempXdg xdg;
  test::DevWorkspace ws;
  test::Program program;
  std::vector<bool> themes;
  std::size_t seen_notices = 0;
};

}  // namespace

TEST(PageScript, ValuesAreWrittenInOnceAsJsonText) {
  // A value can't end its string early, and one that looks like a marker stays as it is.
  const QString source = shell::page_script_source(shell::PageScriptValues{
      QStringLiteral("https://x.example/\"a\\b\n/*VERSION*/"),
      true,
      false,
      QStringLiteral("0.2.1"),
      config::Hosts{QStringLiteral("l.example"), QStringLiteral("s.example"),
                    QStringLiteral("d.example")},
  });
  for (const char* line : {
           R"(const TARGET = "https://x.example/\"a\\b\n/*VERSION*/";)",
           "const FIRST_RUN = true;",
           "const MENU_SHORTCUTS = false;",
           R"(const VERSION = "0.2.1";)",
           R"(const LIVE_HOST = "l.example";)",
           R"(const SOLUTIONS_HOST = "s.example";)",
           R"(const LEDRA_HOSTS = ["l.example","s.example","d.example"];)",
       })
    EXPECT_TRUE(source.contains(QString::fromUtf8(line))) << line;
  EXPECT_FALSE(source.contains(QStringLiteral("/*TARGET*/")));
}

TEST(StrellWatcher, ReportsFreshTicketsOnlyAndAtMostTwenty) {
  Watched w;
  ASSERT_TRUE(w.armed(w.ws.url()));

  // The first check of a profile only learns what is there (two sample tickets).
  w.check();
  EXPECT_EQ(w.notices(), "");
  EXPECT_EQ(w.seen_list().size(), 2);

  w.ws.add("fresh");
  w.check();
  EXPECT_EQ(w.notices(), "New ticket 1042 | Acme Instruments \u00b7 Open\n");
  w.check();  // seen now
  EXPECT_EQ(w.notices(), "");

  // 22 fresh tickets: the first 20 in feed order (newest first) are reported.
  w.ws.add("fresh", 22);
  w.check();
  EXPECT_EQ(w.notices(), "20 new tickets on the Strell | 1064, 1063, 1062, 1061\n");

  // More than 25 unseen at once is a bulk load, not news; all of them are marked seen.
  w.ws.add("fresh", 26);
  w.check();
  w.check();
  EXPECT_EQ(w.notices(), "");

  // Sample data, tickets made 20 minutes ago and work dated before the cut-off are not news.
  w.ws.add("sample");
  w.ws.add("old");
  w.ws.add("paperwork");
  w.check();
  EXPECT_EQ(w.notices(), "");

  // Among them, a fresh one is still reported alone; later checks stay quiet.
  w.ws.add("old");
  w.ws.add("fresh");
  w.ws.add("sample");
  w.check();
  w.check();
  EXPECT_EQ(w.notices(), "New ticket 1095 | Acme Instruments \u00b7 Open\n");
}

TEST(StrellWatcher, ReadsEachTicketsDatesSampleMarkAndFields) {
  Watched w;
  ASSERT_TRUE(w.armed(w.ws.url()));
  // The feed is the page's own origin's, whatever base address the page gives its links.
  eval_js(w.page(), QStringLiteral("(() => { const b = document.createElement('base');"
                                   " b.href = 'http://localhost:%1/elsewhere/';"
                                   " document.head.append(b); return 0; })()")
                        .arg(w.ws.port()));
  w.check();
  ASSERT_EQ(w.seen_list().size(), 2);

  const auto utc = [](qint64 seconds_ago) {
    return QDateTime::currentDateTimeUtc()
        .addSecs(-seconds_ago)
        .toString(Qt::ISODate)
        .toStdString();
  };
  const std::string today = utc(0).substr(0, 10);
  struct Case {
    const char* name;
    nlohmann::json fields;
    const char* notice;  // empty: not reported
  };
  const std::vector<Case> cases{
      {"no created_at, updated_at unreadable",
       {{"number", "E1"}, {"created_at", nullptr}, {"updated_at", "not a date"}},
       "New ticket E1 | Acme Instruments \u00b7 Open\n"},
      {"created_at unreadable",
       {{"number", "E2"}, {"created_at", "soon"}},
       "New ticket E2 | Acme Instruments \u00b7 Open\n"},
      {"empty created_at: updated_at 20 minutes ago decides",
       {{"number", "E3"}, {"created_at", ""}, {"updated_at", utc(20 * 60)}},
       ""},
      {"created_at 20 minutes ago wins over a fresh updated_at",
       {{"number", "E4"}, {"created_at", utc(20 * 60)}},
       ""},
      {"made 10 minutes ago",
       {{"number", "E5"}, {"created_at", utc(10 * 60)}},
       "New ticket E5 | Acme Instruments \u00b7 Open\n"},
      {"work dated today, with a time",
       {{"number", "E6"}, {"work_date", today + "T08:00:00"}},
       "New ticket E6 | Acme Instruments \u00b7 Open\n"},
      {"empty work date",
       {{"number", "E7"}, {"work_date", ""}},
       "New ticket E7 | Acme Instruments \u00b7 Open\n"},
      {"sample given as text", {{"number", "E8"}, {"sample", "1"}}, ""},
      {"sample mark that is not a number",
       {{"number", "E9"}, {"sample", "no"}},
       "New ticket E9 | Acme Instruments \u00b7 Open\n"},
      {"number as a JSON number, no customer",
       {{"number", 7001}, {"customer", nullptr}},
       "New ticket 7001 | Open\n"},
      {"neither customer nor status",
       {{"number", "E11"}, {"customer", nullptr}, {"status", nullptr}},
       "New ticket E11 | \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.ws.post("/dev/tickets", c.fields.dump());
    w.check();
    EXPECT_EQ(w.notices(), c.notice);
  }
}

TEST(StrellWatcher, TellsOncePerSignOut) {
  Watched w;
  ASSERT_TRUE(w.armed(w.ws.url()));
  // A first answer of 401 finds nobody signed in to lose: no notice.
  w.ws.post("/dev/signed-out?on=1");
  w.check();
  EXPECT_EQ(w.notices(), "");
  w.ws.post("/dev/signed-out?on=0");
  w.check();
  w.ws.post("/dev/signed-out?on=1");
  w.check();
  w.check();
  const std::string signed_out =
      "Signed out of VELLORA | New-ticket alerts are paused. Open VELLORA and sign in to turn them "
      "back on.\n";
  EXPECT_EQ(w.notices(), signed_out);
  // Signed in again, then out again: told again.
  w.ws.post("/dev/signed-out?on=0");
  w.check();
  EXPECT_EQ(w.notices(), "");
  w.ws.post("/dev/signed-out?on=1");
  w.check();
  EXPECT_EQ(w.notices(), signed_out);
  EXPECT_TRUE(w.program.app->shell().signed_out);
}

TEST(StrellWatcher, SeenListIsCappedAndSurvivesAReload) {
  Watched w;
  ASSERT_TRUE(w.armed(w.ws.url()));
  w.ws.add("old", 2100);
  w.check();
  QVariantList seen = w.seen_list();
  ASSERT_EQ(seen.size(), 2000);
  EXPECT_EQ(seen.front().toInt(), 2102);  // newest first
  EXPECT_EQ(seen.back().toInt(), 103);

  w.ws.post("/dev/tickets/clear");
  w.ws.add("fresh");
  w.check();
  EXPECT_EQ(w.notices(), "New ticket 3142 | Acme Instruments \u00b7 Open\n");
  seen = w.seen_list();
  ASSERT_EQ(seen.size(), 2000);
  EXPECT_EQ(seen.front().toInt(), 2103);
  EXPECT_EQ(seen[1].toInt(), 2102);

  // A new page of the same workspace starts from the stored list: the ticket it knows is not
  // news, a newer one is.
  eval_js(w.page(), QStringLiteral("window.__old_page = true; location.reload(); 0"));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto old = eval_js(w.page(), QStringLiteral("window.__old_page === true"));
        return old && !old->toBool();
      },
      10000));
  ASSERT_TRUE(w.armed(w.ws.url()));
  w.check();
  EXPECT_EQ(w.notices(), "");
  w.ws.add("fresh");
  w.check();
  EXPECT_EQ(w.notices(), "New ticket 3143 | Acme Instruments \u00b7 Open\n");
  EXPECT_EQ(w.seen_list().size(), 2000);
}

TEST(ThemeReport, OncePerChangeStartingAtLoad) {
  Watched w;
  ASSERT_TRUE(w.armed(w.ws.url()));
  ASSERT_TRUE(wait_until([&] { return w.themes.size() == 1; }, 10000));
  for (const char* look : {"night", "paper", "paper"})
    eval_js(
        w.page(),
        QStringLiteral("document.getElementById('%1').click(); 0").arg(QString::fromLatin1(look)));
  ASSERT_TRUE(wait_until([&] { return w.themes.size() >= 3; }, 10000));
  // A round trip through the page after the last change: no call is still on its way.
  eval_promise(w.page(), QStringLiteral("window.vellora.invoke('strell_signed_in')"));
  EXPECT_EQ(w.themes, (std::vector<bool>{false, true, false}));
}

TEST(PageScript, WorkspacePageGetsEverythingFramesAndOtherHostsDoNot) {
  Watched w;
  ASSERT_TRUE(w.armed(w.ws.url()));
  const auto desktop = eval_js(w.page(), QStringLiteral("JSON.stringify(window.__CV_DESKTOP__)"));
  ASSERT_TRUE(desktop);
  EXPECT_EQ(
      desktop->toString(),
      QStringLiteral(R"({"target":"%1","firstRun":false,"menuShortcuts":false,"version":"0.2.1",)"
                     R"("updater":true,"computer":true,"desk":true})")
          .arg(w.ws.url()));
  const auto locks = eval_promise(
      w.page(), QStringLiteral("navigator.locks.query().then(s => s.held.map(l => l.name))"));
  ASSERT_TRUE(locks && locks->ok);
  EXPECT_EQ(locks->value, QStringLiteral(R"(["cv-desktop:keep-awake"])"));

  // The context menu opens only for editing or a selection.
  const QString menu = QStringLiteral(
      "(() => { const e = new MouseEvent('contextmenu', {bubbles: true, cancelable: true});"
      " %1.dispatchEvent(e); return e.defaultPrevented; })()");
  EXPECT_EQ(eval_js(w.page(), menu.arg("document.querySelector('h2')")), QVariant(true));
  EXPECT_EQ(eval_js(w.page(), QStringLiteral("(() => { const i = document.createElement('input');"
                                             " document.body.append(i); return 0; })()")),
            QVariant(0));
  EXPECT_EQ(eval_js(w.page(), menu.arg("document.querySelector('input')")), QVariant(false));
  eval_js(w.page(), QStringLiteral("getSelection().selectAllChildren(document.querySelector('h2'));"
                                   " 0"));
  EXPECT_EQ(eval_js(w.page(), menu.arg("document.querySelector('h2')")), QVariant(false));

  // A frame of the same workspace gets nothing at all.
  const QString framed = w.ws.url() + QStringLiteral("framed");
  w.page()->load(QUrl(framed));
  ASSERT_TRUE(w.armed(framed));
  const QString inner = QStringLiteral("document.getElementById('inner').contentWindow");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto ready = eval_js(w.page(), inner + QStringLiteral(".document.readyState"));
        return ready && ready->toString() == QLatin1String("complete");
      },
      10000));
  EXPECT_EQ(eval_js(w.page(), QStringLiteral("typeof %1.__CV_DESKTOP__").arg(inner)),
            QVariant(QStringLiteral("undefined")));
  eval_js(w.page(), inner + QStringLiteral(".document.documentElement.setAttribute("
                                           "'data-theme', 'night'); 0"));

  // Another host: the global and the context-menu rule only: no look, no watcher, no lock.
  const std::size_t themes_before = w.themes.size();
  const QString other = QStringLiteral("http://localhost:%1/").arg(w.ws.port());
  w.page()->load(QUrl(other));
  ASSERT_TRUE(wait_until([&] { return w.page()->url().toString() == other; }, 10000));
  ASSERT_TRUE(wait_until(
      [&] {
        // The document's own address: the one before it was "complete" too.
        const auto ready =
            eval_js(w.page(), QStringLiteral("location.href + ' ' + document.readyState"));
        return ready && ready->toString() == other + QStringLiteral(" complete");
      },
      10000));
  EXPECT_EQ(eval_js(w.page(), QStringLiteral("__CV_DESKTOP__.target")), QVariant(w.ws.url()));
  EXPECT_EQ(eval_js(w.page(), QStringLiteral("__clock.held().length")), QVariant(0));
  eval_js(w.page(), QStringLiteral("document.getElementById('night').click(); 0"));
  EXPECT_EQ(eval_js(w.page(), menu.arg("document.querySelector('h2')")), QVariant(true));
  const auto no_locks =
      eval_promise(w.page(), QStringLiteral("navigator.locks.query().then(s => s.held.length)"));
  ASSERT_TRUE(no_locks && no_locks->ok);
  EXPECT_EQ(no_locks->value, QStringLiteral("0"));
  // The framed page's own load reported once; nothing came from the frame or the other host.
  EXPECT_EQ(w.themes.size(), themes_before);
  EXPECT_EQ(w.themes, (std::vector<bool>{false, false}));
}

TEST(PageScript, EarlierAddressMovesToTheLiveHostAndOtherWorkspacesAreWatched) {
  const config::Hosts hosts = test::test_config().hosts;
  test::HttpsServer server;
  server.server().Get(".*", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<!doctype html><title>Workspace</title><h2>Workspace</h2>", "text/html");
  });
  server.start();
  struct Case {
    const char* name;
    QString target_host;
    QString path;
    bool moved;  // else: stays, and is watched
  };
  const std::vector<Case> cases{
      {"live target: a page of the earlier address", hosts.live,
       QStringLiteral("/tickets/7?tab=notes#history"), true},
      {"live target: a sign-in return under /api/", hosts.live,
       QStringLiteral("/api/auth/return?code=1"), false},
      {"demo target: the earlier address is not moved", hosts.demo,
       QStringLiteral("/tickets/7?tab=notes#history"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString target = server.url(c.target_host);
    Watched w({QStringLiteral("--url=") + target});
    ASSERT_TRUE(w.armed(target));
    QStringList addresses;
    QObject::connect(w.page(), &QWebEnginePage::urlChanged,
                     [&](const QUrl& address) { addresses.append(address.toString()); });
    const QString earlier = server.url(hosts.solutions, c.path);
    w.page()->load(QUrl(earlier));
    if (c.moved) {
      // The live host on the standard port, which nothing here serves: the address asked for is
      // what counts.
      const QString live = QStringLiteral("https://") + hosts.live + c.path;
      EXPECT_TRUE(wait_until([&] { return addresses.contains(live); }, 20000))
          << addresses.join(u' ').toStdString();
    } else {
      // Had it been moved, the script would have stopped before the watcher's timers.
      EXPECT_TRUE(w.armed(earlier));
    }
  }
}

TEST(PageScript, LocalPageGetsOnlyTheGlobalAndTheContextMenuRule) {
  // Nothing answers, so the start page stays.
  Watched w({QStringLiteral("--url=http://127.0.0.1:%1/").arg(test::free_port())});
  ASSERT_TRUE(wait_until(
      [&] {
        // Asked of the document itself: page()->url() can name the start page while the blank
        // first document, already "complete", is still the one shown.
        const auto ready =
            eval_js(w.page(), QStringLiteral("location.protocol + ' ' + document.readyState"));
        return ready && ready->toString() == QLatin1String("vellora: complete");
      },
      10000));
  EXPECT_EQ(eval_js(w.page(), QStringLiteral("typeof window.__CV_DESKTOP__")),
            QVariant(QStringLiteral("object")));
  EXPECT_EQ(eval_js(w.page(), QStringLiteral("__clock.held().length")), QVariant(0));
  EXPECT_EQ(
      eval_js(w.page(), QStringLiteral("(() => { const e = new MouseEvent('contextmenu', {bubbles: "
                                       "true, cancelable: true}); document.body.dispatchEvent(e);"
                                       " return e.defaultPrevented; })()")),
      QVariant(true));
  const auto locks =
      eval_promise(w.page(), QStringLiteral("navigator.locks ? navigator.locks.query().then(s => "
                                            "s.held.length) : 0"));
  ASSERT_TRUE(locks && locks->ok);
  EXPECT_EQ(locks->value, QStringLiteral("0"));
  EXPECT_TRUE(w.themes.empty());
}

// The development workspace's page drives linking through the bridge (the program's two linking
// commands stood in for here) and follows a call it queued until the computer's result arrives.
TEST(DevWorkspacePage, LinksThroughTheBridgeAndFollowsAQueuedCallToItsResult) {
  Watched w;
  ASSERT_TRUE(w.armed(w.ws.url()));
  constexpr char key[] = "vlrkDevWorkspacePageTestKey";
  const auto dev_state = [&] {
    httplib::Client client("127.0.0.1", w.ws.port());
    const auto res = client.Get("/dev/computer");
    return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
  };
  bool registered_before_linked = false;
  w.program.app->registry().add(QStringLiteral("desk_link"), [](const bridge::Call& call) {
    call.respond.resolve(
        {{"name", "Desk"},
         {"os", "linux"},
         {"version", "0.2.1"},
         {"key_hash", "80eb2705648944e857347b4705acdbb98020db1c72248326fffb552b97733333"}});
  });
  w.program.app->registry().add(QStringLiteral("desk_linked"), [&](const bridge::Call& call) {
    registered_before_linked = dev_state()["computers"].size() == 1;
    call.respond.resolve();
  });
  const auto text_of = [&](const char* selector) {
    const auto value =
        eval_js(w.page(), QStringLiteral("document.querySelector('%1').textContent").arg(selector));
    return value ? value->toString().toStdString() : std::string();
  };

  ASSERT_TRUE(eval_js(w.page(), QStringLiteral("document.getElementById('link').click(), 1")));
  ASSERT_TRUE(wait_until([&] { return text_of("#link-outcome") != "Linking…"; }, 10000));
  EXPECT_EQ(text_of("#link-outcome"), "Linked as Desk (computer-1).");
  EXPECT_TRUE(registered_before_linked);

  ASSERT_TRUE(eval_js(w.page(), QStringLiteral("document.getElementById('call-path').value = "
                                               "'~/notes.txt', document.querySelector("
                                               "'[data-tool=read]').click(), 1")));
  ASSERT_TRUE(
      wait_until([&] { return text_of("#calls tr").find("queued") != std::string::npos; }, 10000));
  EXPECT_EQ(dev_state()["calls"][0]["call"],
            (nlohmann::json{{"tool", "read"}, {"path", "~/notes.txt"}}));

  // The computer's side: take the call and answer it; the page follows the open call.
  httplib::Client computer("127.0.0.1", w.ws.port());
  const httplib::Headers bearer{{"Authorization", std::string("Bearer ") + key}};
  const auto next = computer.Post("/api/computer/next?wait=0", bearer, "", "application/json");
  ASSERT_TRUE(next && next->status == 200);
  const std::string id = nlohmann::json::parse(next->body)["id"];
  const nlohmann::json result = {
      {"ok", true}, {"title", "Read (~/notes.txt)"}, {"answer", "looked"}, {"result", "hello"}};
  ASSERT_EQ(
      computer.Post("/api/computer/calls/" + id, bearer, result.dump(), "application/json")->status,
      200);
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string row = text_of("#calls tr");
        return row.find("answered") != std::string::npos &&
               row.find("looked · Read (~/notes.txt)") != std::string::npos;
      },
      10000))
      << text_of("#calls tr");
}

// The development workspace's set-up buttons call the program's real set-up commands and show
// each answer.
TEST(DevWorkspacePage, SetUpButtonsShowEachAnswer) {
  Watched w;
  ASSERT_TRUE(w.armed(w.ws.url()));
  const auto answer_after = [&](const QString& script) {
    const QString run =
        QStringLiteral("document.getElementById('setup-answer').textContent = '', %1, 1")
            .arg(script);
    EXPECT_TRUE(eval_js(w.page(), run));
    std::string text;
    EXPECT_TRUE(wait_until(
        [&] {
          const auto value = eval_js(
              w.page(), QStringLiteral("document.getElementById('setup-answer').textContent"));
          text = value ? value->toString().toStdString() : std::string();
          return !text.empty() && !text.ends_with("…");
        },
        30000));
    return text;
  };
  const std::string state =
      answer_after(QStringLiteral("document.getElementById('desk-state').click()"));
  EXPECT_TRUE(state.starts_with("desk_state: {")) << state;
  EXPECT_NE(state.find("\"os\": \"linux\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"linked\": false"), std::string::npos) << state;

  const std::string scan =
      answer_after(QStringLiteral("document.getElementById('desk-scan').click()"));
  EXPECT_TRUE(scan.starts_with("desk_scan: {")) << scan;
  EXPECT_NE(scan.find("\"more\": false"), std::string::npos) << scan;

  const std::string read =
      answer_after(QStringLiteral("document.getElementById('setup-path').value = 'notes.txt', "
                                  "document.getElementById('desk-read').click()"));
  EXPECT_EQ(read,
            "desk_read failed: Give the full path, starting from a drive or a shared folder.");
}
