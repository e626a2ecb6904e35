// The main window's and the viewers' navigation rules in a real web view: workspace pages on a
// local http workspace, outside pages on a local https server reached under example host names.
#include "support.hpp"

#include <gtest/gtest.h>
#include <QAction>
#include <QTimer>

using namespace vellora;
using test::eval_js;
using test::wait_until;

namespace {

// One arg() call fills both places, since QString::arg replaces every occurrence of the
// lowest-numbered marker.
constexpr char page_html[] = "<!doctype html><title>%1</title><p>%1</p>";

// Every path is a page titled by its path ("/" is "Workspace"), except two without a title: an
// HTML page that has none, and the ticket feed's JSON.
void serve_pages(httplib::Server& server) {
  // The pattern matches every path, so a test can make up any address and recognise the page by
  // its title.
  server.Get(".*", [](const httplib::Request& request, httplib::Response& response) {
    if (request.path == "/untitled")
      return response.set_content("<!doctype html><p>No title here</p>", "text/html");
    if (request.path == "/api/ledra/tickets")
      return response.set_content(R"({"tickets":[]})", "application/json");
    const std::string title = request.path == "/" ? std::string("Workspace") : request.path;
    response.set_content(
        QString::fromLatin1(page_html).arg(QString::fromStdString(title)).toStdString(),
        "text/html");
  });
}

// Members are destroyed in reverse order, so the program goes first, while both servers and the
// temporary settings are still there.
struct Fixture {
  test::TempXdg xdg;
  test::FakeWorkspace ws;
  test::HttpsServer outside;
  std::unique_ptr<test::Program> program;

  // Both servers must be running before the program starts, because it is given the workspace's
  // address at once. Arguments passed in replace that address entirely. The readiness check is not
  // fatal, as a constructor can't use the ASSERT macros.
  explicit Fixture(QStringList arguments = {}) {
    serve_pages(ws.server());
    serve_pages(outside.server());
    ws.start();
    outside.start();
    if (arguments.isEmpty()) arguments = {QStringLiteral("--url"), ws.url()};
    program = std::make_unique<test::Program>(arguments);
    EXPECT_TRUE(program->ready);
  }
  shell::Navigation& navigation() { return program->app->navigation(); }
  // The address can change before the new document has been read, so the title is awaited as well.
  bool workspace_shown() {
    return wait_until([&] { return program->page()->url().toString() == ws.url(); }, 20000) &&
           wait_until([&] { return program->page()->title() == "Workspace"; }, 10000);
  }
  // Gives null when no such viewer appears within 10 seconds. Tests pass the result to shows()
  // inside an ASSERT before they use it.
  shell::ViewerWindow* viewer(const QString& label) {
    wait_until([&] { return navigation().viewer(label) != nullptr; }, 10000);
    return navigation().viewer(label);
  }
  // A null viewer counts as not showing the page, which makes this the guard for the lines after
  // it.
  bool shows(shell::ViewerWindow* viewer, const QString& title) {
    return viewer && wait_until([&] { return viewer->windowTitle() == title; }, 10000);
  }
  // An https address under an outside host name that leads to the local server.
  QString out(const QString& path) {
    return outside.url(QStringLiteral("signin.example.net"), path);
  }
};

}  // namespace

TEST(Viewers, WorkspacePopupsOpenNumberedViewersAtTheirRequestedSizes) {
  Fixture f;
  ASSERT_TRUE(f.workspace_shown());

  // The closing 0 makes the script's result a plain number instead of the window object that
  // window.open returns.
  eval_js(f.program->page(), QStringLiteral("window.open('/first'); 0"));
  // Labels are numbered from 0 in the order the viewers open.
  shell::ViewerWindow* first = f.viewer(QStringLiteral("view-0"));
  ASSERT_TRUE(f.shows(first, QStringLiteral("/first")));
  EXPECT_EQ(first->size(), shell::viewer_size);
  EXPECT_EQ(first->state().mode(), navigation::ViewerMode::Plain);

  struct Case {
    const char* features;
    QSize size;
  };
  // The first viewer is still open as view-0, so the sized ones are view-1 and view-2.
  int next = 1;
  // A request for 700 x 520 is taken as it is, while 300 x 200 is raised to the minimum size.
  for (const Case& c : {Case{"width=700,height=520", QSize(700, 520)},
                        Case{"width=300,height=200", shell::viewer_minimum}}) {
    eval_js(f.program->page(),
            QStringLiteral("window.open('/sized', '', '%1'); 0").arg(QLatin1String(c.features)));
    shell::ViewerWindow* sized = f.viewer(QStringLiteral("view-%1").arg(next++));
    ASSERT_TRUE(f.shows(sized, QStringLiteral("/sized"))) << c.features;
    EXPECT_EQ(sized->size(), c.size) << c.features;
  }
  // Workspace popups stay in the program, so nothing was handed to the default browser.
  EXPECT_TRUE(f.program->opener.opened.empty());
}

TEST(Viewers, TitleIsThePagesOwnOrTheProductNameWhenThePageHasNone) {
  Fixture f;
  ASSERT_TRUE(f.workspace_shown());
  eval_js(f.program->page(), QStringLiteral("window.open('/titled'); 0"));
  shell::ViewerWindow* viewer = f.viewer(QStringLiteral("view-0"));
  ASSERT_TRUE(f.shows(viewer, QStringLiteral("/titled")));

  // Titled and untitled pages by turns, so each one changes the title.
  struct Case {
    const char* path;
    const char* title;
  };
  for (const Case& c : {Case{"untitled", "VELLORA"}, Case{"titled-again", "/titled-again"},
                        Case{"api/ledra/tickets", "VELLORA"}}) {
    // The workspace address ends with a slash, so the paths in the table start without one.
    ASSERT_TRUE(test::load_and_wait(viewer->page(), QUrl(f.ws.url() + QLatin1String(c.path))))
        << c.path;
    EXPECT_TRUE(f.shows(viewer, QString::fromLatin1(c.title)))
        << c.path << " shows " << viewer->windowTitle().toStdString();
  }
}

TEST(Viewers, LinkWaitViewerKeepsOutsideSignInInsideAndClosesItsOutsideViewers) {
  Fixture f;
  ASSERT_TRUE(f.workspace_shown());

  eval_js(f.program->page(), QStringLiteral("window.open('/link-wait'); 0"));
  shell::ViewerWindow* wait_viewer = f.viewer(QStringLiteral("view-0"));
  ASSERT_TRUE(f.shows(wait_viewer, QStringLiteral("/link-wait")));
  // The mode follows from the page's path: /link-wait gets LinkWait, where /first and /plain get
  // Plain.
  EXPECT_EQ(wait_viewer->state().mode(), navigation::ViewerMode::LinkWait);

  // The sign-in page opens inside the program, and may open further outside pages.
  eval_js(wait_viewer->page(), QStringLiteral("window.open('%1'); 0").arg(f.out("/login")));
  shell::ViewerWindow* sign_in = f.viewer(QStringLiteral("view-1"));
  ASSERT_TRUE(f.shows(sign_in, QStringLiteral("/login")));
  EXPECT_EQ(sign_in->state().mode(), navigation::ViewerMode::Outside);
  // Opened from the sign-in viewer, not from the link-wait one, so closing has to reach a viewer
  // two steps away.
  eval_js(sign_in->page(), QStringLiteral("window.open('%1'); 0").arg(f.out("/consent")));
  shell::ViewerWindow* consent = f.viewer(QStringLiteral("view-2"));
  ASSERT_TRUE(f.shows(consent, QStringLiteral("/consent")));

  // The link-wait viewer itself may go out to an https page and come back.
  ASSERT_TRUE(test::load_and_wait(wait_viewer->page(), QUrl(f.out("/inside"))));
  // The mode belongs to the page shown, not to the viewer for good: the same window was LinkWait
  // before this load. It is therefore closed below while in Outside mode, and must still take its
  // viewers along.
  EXPECT_EQ(wait_viewer->state().mode(), navigation::ViewerMode::Outside);
  EXPECT_TRUE(f.program->opener.opened.empty());

  // Closed from inside the event loop, as a person closes it.
  QTimer::singleShot(0, wait_viewer, &QWidget::close);
  EXPECT_TRUE(wait_until([&] { return f.navigation().viewer_labels().isEmpty(); }, 10000))
      << f.navigation().viewer_labels().join(u' ').toStdString();
}

TEST(Viewers, PlainViewerHandsOutsidePagesToTheDefaultProgramAndStays) {
  Fixture f;
  ASSERT_TRUE(f.workspace_shown());
  eval_js(f.program->page(), QStringLiteral("window.open('/plain'); 0"));
  shell::ViewerWindow* plain = f.viewer(QStringLiteral("view-0"));
  ASSERT_TRUE(f.shows(plain, QStringLiteral("/plain")));

  const QUrl outside(f.out("/article"));
  // Navigates the viewer in place, where the other tests open a popup.
  eval_js(plain->page(), QStringLiteral("location.href = '%1'; 0").arg(outside.toString()));
  ASSERT_TRUE(wait_until([&] { return !f.program->opener.opened.empty(); }, 10000));
  // Comparing the whole list also shows that the address was handed over once, not twice.
  EXPECT_EQ(f.program->opener.opened, std::vector<QUrl>{outside});
  // The condition is never true, so this just runs the event loop for 300 ms. A navigation that
  // was wrongly let through gets time to show before the address is checked.
  wait_until([] { return false; }, 300);
  EXPECT_EQ(plain->page()->url(), QUrl(f.ws.url() + "plain"));
  EXPECT_EQ(plain->state().mode(), navigation::ViewerMode::Plain);

  // The main window hands outside links over the same way and keeps its workspace.
  eval_js(f.program->page(), QStringLiteral("location.href = '%1'; 0").arg(f.out("/other")));
  // The article from the plain viewer is still in the list, so the second entry is the main
  // window's.
  ASSERT_TRUE(wait_until([&] { return f.program->opener.opened.size() == 2; }, 10000));
  EXPECT_EQ(f.program->page()->url(), QUrl(f.ws.url()));
}

TEST(Viewers, MailAndPhonePopupsGoToTheirProgramsOtherSchemesAreDropped) {
  Fixture f;
  ASSERT_TRUE(f.workspace_shown());
  struct Case {
    const char* address;
    bool opened;
  };
  for (const Case& c : {Case{"mailto:desk@example.com", true}, Case{"tel:+15550100", true},
                        Case{"ftp://files.example.net/price-list.pdf", false}}) {
    // Both records are emptied so that each wait below ends on this case's own result, not on one
    // left by the case before.
    f.program->opener.opened.clear();
    f.program->lines.clear();
    eval_js(f.program->page(),
            QStringLiteral("window.open('%1'); 0").arg(QLatin1String(c.address)));
    if (c.opened) {
      ASSERT_TRUE(wait_until([&] { return !f.program->opener.opened.empty(); }, 10000))
          << c.address;
      EXPECT_EQ(f.program->opener.opened.front(), QUrl(QLatin1String(c.address)));
      EXPECT_TRUE(f.program->lines.isEmpty()) << f.program->lines.join(u'\n').toStdString();
    } else {
      // A dropped request opens nothing that could be awaited. Its printed line is the sign that
      // it was handled, and only after that does an empty opener list mean anything.
      ASSERT_TRUE(wait_until([&] { return !f.program->lines.isEmpty(); }, 10000)) << c.address;
      EXPECT_EQ(f.program->lines, QStringList{QStringLiteral("Ignoring a new-window request for ") +
                                              QLatin1String(c.address)});
      EXPECT_TRUE(f.program->opener.opened.empty());
    }
  }
  // None of the three addresses may leave a viewer behind, not even an empty one.
  EXPECT_TRUE(f.navigation().viewer_labels().isEmpty());
}

TEST(Viewers, ReachingTheLiveWorkspaceSavesLiveOnceAndOnlyWithoutAnOverride) {
  const QString live = QStringLiteral("ledra.example.com");
  {
    // First run, nothing saved: the person signs in at the live workspace inside the window.
    test::TempXdg xdg;
    test::HttpsServer server;
    serve_pages(server.server());
    server.start();
    // Started without an address argument, so there is no override and reaching the live host may
    // be saved.
    test::Program program({});
    ASSERT_TRUE(program.ready);
    QAction& live_item = *program.app->tray()->item(QStringLiteral("ws-live"));
    QAction& demo_item = *program.app->tray()->item(QStringLiteral("ws-demo"));
    // With nothing saved, the demo workspace is the one chosen at first.
    ASSERT_TRUE(demo_item.isChecked());

    ASSERT_TRUE(test::load_and_wait(program.page(), QUrl(server.url(live))));
    EXPECT_EQ(xdg.setting(QStringLiteral("workspace")), QByteArray("live"));
    EXPECT_TRUE(live_item.isChecked());
    EXPECT_FALSE(demo_item.isChecked());

    // Already "live": the file is left as it is.
    xdg.write_setting(QStringLiteral("workspace"), "live\n");
    ASSERT_TRUE(test::load_and_wait(program.page(), QUrl(server.url(live, "/tickets"))));
    // The program itself writes "live" with no line break, as checked above, so the line break
    // still being there proves the file was not written again.
    EXPECT_EQ(xdg.setting(QStringLiteral("workspace")), QByteArray("live\n"));
  }
  {
    test::TempXdg xdg;
    test::HttpsServer server;
    serve_pages(server.server());
    server.start();
    xdg.write_setting(QStringLiteral("workspace"), "demo");
    // The address argument is the override here. The live host is then reached just as before, but
    // the saved "demo" must stay.
    test::Program program({QStringLiteral("--url=http://127.0.0.1:%1/").arg(test::free_port())});
    ASSERT_TRUE(program.ready);
    ASSERT_TRUE(test::load_and_wait(program.page(), QUrl(server.url(live))));
    EXPECT_EQ(xdg.setting(QStringLiteral("workspace")), QByteArray("demo"));
  }
}

TEST(Viewers, OpenInBrowserPrefersTheWorkspacePageShown) {
  Fixture f;
  // The start page is showing: the workspace address opens.
  f.program->app->tray()->on_menu_event(QStringLiteral("browser"));
  // Fatal, because back() on an empty list is undefined.
  ASSERT_EQ(f.program->opener.opened.size(), 1u);
  EXPECT_EQ(f.program->opener.opened.back(), f.program->app->shell().target);

  ASSERT_TRUE(f.workspace_shown());
  ASSERT_TRUE(test::load_and_wait(f.program->page(), QUrl(f.ws.url() + "tickets/42")));
  f.program->app->tray()->on_menu_event(QStringLiteral("browser"));
  // The full address of the page shown is opened, path included, rather than the workspace's start
  // address.
  EXPECT_EQ(f.program->opener.opened.back(), QUrl(f.ws.url() + "tickets/42"));
}
