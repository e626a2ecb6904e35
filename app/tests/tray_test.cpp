// The tray menu, the tray icon and closing the main window, on the program as set-up builds it.
#include "shell/tray.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <QMenu>

using namespace vellora;
using test::wait_until;

namespace {

// Builds the whole program over a temporary settings folder and drives it the way a desktop would,
// by triggering tray actions, emitting tray icon signals and closing the window. What follows is
// read back from the action marks, the shared Shell state, the settings files, the recorded
// notifications and the restart count. The TempXdg has to stand before the Program in a test, so
// that set-up reads the temporary folder and the program is gone before the folder is. The browser
// address is the exception: it is tested as a plain function, without a program.
struct Entry {
  QString id;  // empty for a separator
  QString text;
  bool checkable;
};

// Separators become an Entry with empty texts and no check mark, so an empty pair of braces in an
// expected list matches one.
std::vector<Entry> entries(const QMenu* menu) {
  std::vector<Entry> out;
  for (const QAction* action : menu->actions())
    out.push_back(action->isSeparator()
                      ? Entry{QString(), QString(), false}
                      : Entry{action->data().toString(), action->text(), action->isCheckable()});
  return out;
}

// ADD_FAILURE names the missing id and, unlike the ASSERT macros, may be used in a function that
// returns a value.
QAction* item(const test::Program& program, const char* id) {
  QAction* action = program.app->tray()->item(QString::fromLatin1(id));
  if (action == nullptr) ADD_FAILURE() << "no menu entry " << id;
  return action;
}

// trigger() acts as a real click does: a checkable action changes its mark first and then signals,
// and a disabled action does nothing.
void click(const test::Program& program, const char* id) {
  item(program, id)->trigger();
}

// Joins the notifications in order, one line each, so a single comparison checks their number,
// order and wording; an empty string means none was shown.
std::string shown(const test::RecordingNotifier& notifier) {
  std::string out;
  for (const auto& [title, body] : notifier.shown)
    out += title.toStdString() + " | " + body.toStdString() + "\n";
  return out;
}

// Ends in a newline because shown() adds one per notification; a second notice would make the
// comparison fail.
constexpr char still_running[] =
    "VELLORA is still running | New tickets will still notify you. Quit from the VELLORA icon in "
    "the system tray.\n";

}  // namespace

TEST(TrayMenu, HasTheFifteenEntriesInOrderWithoutAccelerators) {
  test::TempXdg xdg;
  // Nothing listens on the port, so no workspace page can load; the menu has to be complete
  // without one.
  test::Program program({QStringLiteral("--url=http://127.0.0.1:%1/").arg(test::free_port())});
  ASSERT_TRUE(program.ready) << program.ready.error().toStdString();
  const QString live = QStringLiteral("My workspace (%1)").arg(test::test_config().hosts.live);
  // Eleven entries and four separators make the fifteen; the empty braces are the separators.
  const std::vector<Entry> expected{
      {"open", "Open VELLORA", false},
      {"computer", QString::fromUtf8("Computer access\u2026"), false},
      {"notify", "Notify me about new tickets", true},
      {},
      {"ws-live", live, true},
      {"ws-demo", "Demo company (sample data)", true},
      {},
      {"maps-apple", "Open maps in Apple Maps (web)", true},
      {"maps-google", "Open maps in Google Maps", true},
      {},
      {"reload", "Reload", false},
      {"browser", "Open in browser", false},
      {"update", QString::fromUtf8("Check for updates\u2026"), false},
      {},
      {"quit", "Quit VELLORA", false},
  };
  const auto got = entries(program.app->tray()->menu());
  // Has to stop the test on a mismatch, since the loop below uses one index for both lists.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, expected[i].id) << i;
    EXPECT_EQ(got[i].text, expected[i].text) << i;
    EXPECT_EQ(got[i].checkable, expected[i].checkable) << i;
  }
  for (const QAction* action : program.app->tray()->menu()->actions())
    EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();

  // The tray icon carries the menu, the program's icon and its name.
  const QSystemTrayIcon* icon = program.app->tray()->icon();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->contextMenu(), program.app->tray()->menu());
  EXPECT_EQ(icon->toolTip(), QStringLiteral("VELLORA"));
  EXPECT_FALSE(icon->icon().isNull());
  ASSERT_TRUE(program.app->workspace_items());
  // Compares pointers: workspace_items() must hand out the very actions of the menu, not others
  // with the same ids.
  EXPECT_EQ(program.app->workspace_items()->live, item(program, "ws-live"));
  EXPECT_EQ(program.app->workspace_items()->demo, item(program, "ws-demo"));
}

TEST(TrayMenu, InitialStatesFollowTheSettingsAndTheAddress) {
  struct Case {
    const char* name;
    QStringList arguments;
    // Settings written before the program starts; a key that is not listed has no file, as on a
    // first run.
    std::vector<std::pair<const char*, QByteArray>> settings;
    // enabled and checked of ws-live, ws-demo; checked of notify, maps-apple, maps-google
    bool live_enabled, live_checked, demo_enabled, demo_checked, notify, apple, google;
  };
  // An address that is neither the live nor the demo workspace, so both workspace entries must be
  // disabled and unmarked, whatever was saved.
  const QStringList override{QStringLiteral("--url=https://elsewhere.example/")};
  // The cases also fix how values are read: "off" followed by a newline still turns notifications
  // off, while "Off" and "Apple" with capitals are not recognised and leave notifications on and
  // Google Maps marked.
  const std::vector<Case> cases{
      {"first run", {}, {}, true, false, true, true, true, false, true},
      {"saved live", {}, {{"workspace", "live"}}, true, true, true, false, true, false, true},
      {"saved demo", {}, {{"workspace", "demo"}}, true, false, true, true, true, false, true},
      {"override beats the saved choice",
       override,
       {{"workspace", "demo"}},
       false,
       false,
       false,
       false,
       true,
       false,
       true},
      {"notify off, apple maps",
       {},
       {{"notify", "off\n"}, {"maps", "apple"}},
       true,
       false,
       true,
       true,
       false,
       true,
       false},
      {"other values keep the defaults",
       {},
       {{"notify", "Off"}, {"maps", "Apple"}},
       true,
       false,
       true,
       true,
       true,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's settings out of the next; they must be written
    // before the Program reads them.
    test::TempXdg xdg;
    for (const auto& [key, value] : c.settings) xdg.write_setting(QString::fromLatin1(key), value);
    test::Program program(c.arguments);
    ASSERT_TRUE(program.ready);
    EXPECT_EQ(item(program, "ws-live")->isEnabled(), c.live_enabled);
    EXPECT_EQ(item(program, "ws-live")->isChecked(), c.live_checked);
    EXPECT_EQ(item(program, "ws-demo")->isEnabled(), c.demo_enabled);
    EXPECT_EQ(item(program, "ws-demo")->isChecked(), c.demo_checked);
    EXPECT_EQ(item(program, "notify")->isChecked(), c.notify);
    EXPECT_EQ(item(program, "maps-apple")->isChecked(), c.apple);
    EXPECT_EQ(item(program, "maps-google")->isChecked(), c.google);
    // The two workspace entries are left out, as only they are disabled by the override case.
    for (const char* id : {"open", "computer", "notify", "maps-apple", "maps-google", "reload",
                           "browser", "update", "quit"})
      EXPECT_TRUE(item(program, id)->isEnabled()) << id;
  }
}

TEST(TrayMenu, NotifyAndMapsKeepMarksShellAndSettingsInStep) {
  test::TempXdg xdg;
  test::Program program({QStringLiteral("--url=http://127.0.0.1:%1/").arg(test::free_port())});
  ASSERT_TRUE(program.ready);
  // A reference to the program's own state, so each step reads what the click just changed.
  bridge::Shell& state = program.app->shell();
  // The steps run on one program and build on each other. A null maps_saved means the maps setting
  // is not looked at, because no maps entry has been clicked yet.
  struct Step {
    const char* click;
    bool notify, apple;  // marks and Shell after the click
    const char* notify_saved;
    const char* maps_saved;
  };
  const std::vector<Step> steps{
      {"notify", false, false, "off", nullptr},
      {"notify", true, false, "on", nullptr},
      {"maps-apple", true, true, "on", "apple"},
      {"maps-apple", true, true, "on", "apple"},  // clicking the checked one keeps it checked
      {"maps-google", true, false, "on", "google"},
      {"maps-google", true, false, "on", "google"},
  };
  for (const Step& s : steps) {
    click(program, s.click);
    SCOPED_TRACE(s.click);
    EXPECT_EQ(item(program, "notify")->isChecked(), s.notify);
    EXPECT_EQ(state.notify, s.notify);
    EXPECT_EQ(item(program, "maps-apple")->isChecked(), s.apple);
    // Exactly one of the two maps entries is marked after every step.
    EXPECT_EQ(item(program, "maps-google")->isChecked(), !s.apple);
    EXPECT_EQ(state.apple_maps, s.apple);
    EXPECT_EQ(xdg.setting(QStringLiteral("notify")), QByteArray(s.notify_saved));
    if (s.maps_saved) {
      EXPECT_EQ(xdg.setting(QStringLiteral("maps")), QByteArray(s.maps_saved));
    }
  }
  // The next start reads what was saved.
  program.app.reset();
  // Starts without an address on the same folder. The last steps saved "on" and "google", so
  // notify must be true and apple_maps false.
  test::Program again({});
  EXPECT_TRUE(again.app->shell().notify);
  EXPECT_FALSE(again.app->shell().apple_maps);
  EXPECT_TRUE(item(again, "maps-google")->isChecked());
}

TEST(TrayMenu, WorkspaceItemsSaveTheChoiceAndRestart) {
  test::TempXdg xdg;
  // With nothing saved the demo is the marked workspace. Restarts are only counted here, so the
  // same program lives on for the second click.
  test::Program program({});
  ASSERT_TRUE(program.ready);
  click(program, "ws-live");
  EXPECT_EQ(xdg.setting(QStringLiteral("workspace")), QByteArray("live"));
  EXPECT_EQ(program.restarts, 1);
  // Choosing the demo while the demo is shown saves and restarts all the same.
  click(program, "ws-demo");
  EXPECT_EQ(xdg.setting(QStringLiteral("workspace")), QByteArray("demo"));
  EXPECT_EQ(program.restarts, 2);
}

TEST(TrayMenu, OpenInBrowserPrefersTheWorkspacePageShown) {
  // The fallback: browser_address must give this whenever the page shown is not a web page of the
  // workspace.
  const QUrl target(QStringLiteral("https://demo.ledra.example.com/try"));
  const auto hosts = test::test_config().hosts;
  struct Case {
    std::optional<QUrl> shown;
    QUrl opens;
  };
  // Path and query must survive, so the browser opens the same ticket and tab.
  const QUrl demo_page(QStringLiteral("https://%1/tickets/7?tab=notes").arg(hosts.demo));
  const QUrl local_dev(QStringLiteral("http://localhost:8792/reports"));
  const std::vector<Case> cases{
      {std::nullopt, target},                                           // no main window
      {QUrl(QStringLiteral("vellora://app/index.html")), target},       // the start page
      {QUrl(QStringLiteral("http://app/index.html")), target},          // not our pages here
      {QUrl(QStringLiteral("https://elsewhere.example/")), target},     // not internal
      {QUrl(QStringLiteral("data:text/html,hi")), target},              // internal, not the web
      {QUrl(QStringLiteral("https://x.%1/").arg(hosts.live)), target},  // a sub-domain
      {demo_page, demo_page},
      {local_dev, local_dev},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shell::browser_address(c.shown, target), c.opens)
        << (c.shown ? c.shown->toString().toStdString() : "none");
}

TEST(MainWindowClose, HidesAndTellsOncePerConfigurationFolder) {
  test::TempXdg xdg;
  // Both runs get the same arguments and folder; only the saved marker can make them differ.
  const QStringList arguments{QStringLiteral("--url=http://127.0.0.1:%1/").arg(test::free_port())};
  {
    test::Program program(arguments);
    ASSERT_TRUE(program.ready);
    shell::MainWindow* window = program.app->main_window();
    ASSERT_TRUE(window->isVisible());
    // No marker exists before the first close, so the notice below is due.
    EXPECT_FALSE(xdg.setting(QStringLiteral("told-tray")));

    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(shown(program.own_notifier), still_running);
    EXPECT_EQ(xdg.setting(QStringLiteral("told-tray")), QByteArray("1"));
    // The flag in memory is set along with the file, which keeps later closes in this run quiet.
    EXPECT_TRUE(program.app->shell().told_tray);

    // Brought back from the tray and closed again: hidden without a word.
    Q_EMIT program.app->tray()->icon()->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(window->isVisible());
    window->close();
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(shown(program.own_notifier), still_running);
  }
  // A later run with the same configuration folder never tells again.
  test::Program later(arguments);
  // The first program ended with its block, so this one can know of the notice only from the
  // told-tray file.
  ASSERT_TRUE(later.ready);
  later.app->main_window()->close();
  EXPECT_FALSE(later.app->main_window()->isVisible());
  EXPECT_EQ(shown(later.own_notifier), "");
}

TEST(MainWindowClose, AToldTrayFileOfAnyTextCountsAndUnreadableOnesDoNot) {
  struct Case {
    QByteArray content;
    bool tells;
  };
  // "0" and even an empty file count as told. The bytes ff fe are not valid UTF-8, so that file is
  // treated as absent and the notice appears.
  for (const Case& c : {Case{"0", false}, Case{"", false}, Case{"\xff\xfe", true}}) {
    // Labelled in hex because one of the contents is not printable text.
    SCOPED_TRACE(c.content.toHex().toStdString());
    test::TempXdg xdg;
    xdg.write_setting(QStringLiteral("told-tray"), c.content);
    test::Program program({QStringLiteral("--url=http://127.0.0.1:%1/").arg(test::free_port())});
    ASSERT_TRUE(program.ready);
    program.app->main_window()->close();
    EXPECT_FALSE(program.app->main_window()->isVisible());
    EXPECT_EQ(shown(program.own_notifier), c.tells ? still_running : "");
    // When the notice is shown the file is replaced by "1"; otherwise its content stays byte for
    // byte.
    EXPECT_EQ(xdg.setting(QStringLiteral("told-tray")), c.tells ? QByteArray("1") : c.content);
  }
}

TEST(TrayIcon, LeftClickAndOpenBringTheWindowBackOtherEventsDoNot) {
  test::TempXdg xdg;
  test::Program program({QStringLiteral("--url=http://127.0.0.1:%1/").arg(test::free_port())});
  ASSERT_TRUE(program.ready);
  shell::MainWindow* window = program.app->main_window();
  QSystemTrayIcon* icon = program.app->tray()->icon();

  window->close();
  // These signals are sent while the window is hidden, so any one of them wrongly opening it would
  // show in the check after the loop.
  for (auto reason : {QSystemTrayIcon::Context, QSystemTrayIcon::DoubleClick,
                      QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Unknown})
    Q_EMIT icon->activated(reason);
  EXPECT_FALSE(window->isVisible());
  Q_EMIT icon->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(window->isVisible());

  window->close();
  click(program, "open");
  EXPECT_TRUE(window->isVisible());

  // Minimised, it is restored.
  window->showMinimized();
  // The window system may minimise with a delay. Without this wait the restore check below could
  // pass before the window was ever minimised.
  ASSERT_TRUE(wait_until([&] { return window->isMinimized(); }, 5000));
  Q_EMIT icon->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(wait_until([&] { return !window->isMinimized() && window->isVisible(); }, 5000));
}

TEST(TrayMenu, ReloadReloadsThePageAndShowsTheWindow) {
  test::ProgramOnWorkspace on;
  ASSERT_TRUE(on.loaded);
  // Hidden first, so that the reload entry itself has to bring the window back.
  on.program->app->main_window()->close();
  click(*on.program, "reload");
  EXPECT_TRUE(on.program->app->main_window()->isVisible());
  // The page fetches "/loaded" on each load: the first load made the count 1, so 2 proves one
  // reload.
  EXPECT_TRUE(wait_until([&] { return on.ws.count("/loaded") == 2; }, 20000));
}
