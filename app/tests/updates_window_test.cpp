// Self-update as the person sees it, with a scripted update service: the menu item, the
// notifications, the bar in the workspace page, "Later", "Restart now" and failures; and installing
// through the real updater from a local https feed.
#include "support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace vellora;
using test::eval_js;
using test::wait_until;

namespace {

// Follows an update from the check through the menu entry, the notification and the bar in the
// page to the install and restart. Fixture puts a program on a fake workspace and gives the tests
// one way to run a check and to read or click the bar by script. Most tests queue outcomes in the
// scripted service before they start a check, since each check takes the next one. The last two
// use the real updater on a local release feed, with a program file in a folder of their own.
constexpr char page_html[] = "<!doctype html><title>ws</title><p>workspace</p>";

// Member order matters: members go in reverse, so the program is taken down before the workspace
// it shows and the settings folder it uses. The entry belongs to the tray and is valid only while
// the program lives.
struct Fixture {
  test::TempXdg xdg;
  test::FakeWorkspace ws;
  std::unique_ptr<test::Program> program;
  QAction* entry = nullptr;

  // The workspace must be serving before the program starts, as the program opens its address at
  // once. Without a source, the program uses its scripted updates. The checks are EXPECTs because
  // a constructor can't hold the ASSERT macros.
  explicit Fixture(std::shared_ptr<shell::UpdateSource> source = nullptr) {
    // Every path gets the same page, so a test can load another address, such as "tickets", and
    // still be in the workspace.
    ws.server().Get(".*", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(page_html, "text/html");
    });
    ws.start();
    program = std::make_unique<test::Program>(QStringList{QStringLiteral("--url"), ws.url()},
                                              std::nullopt, nullptr, std::move(source));
    EXPECT_TRUE(program->ready);
    entry = program->app->tray()->item(QStringLiteral("update"));
    EXPECT_TRUE(wait_until([&] { return program->page()->url() == QUrl(ws.url()); }, 20000));
    // The address alone may change before the document is there; the title shows that the
    // workspace page itself has been read.
    EXPECT_TRUE(wait_until([&] { return program->page()->title() == "ws"; }, 10000));
  }
  shell::Updates& updates() { return program->app->updates(); }
  std::vector<std::pair<QString, QString>>& shown() { return program->own_notifier.shown; }
  // Runs one check and waits for its end. It counts checks of the scripted service, so tests with
  // a source of their own start the loop themselves. The manual way needs that no update is
  // waiting, because the menu entry would then install instead of check.
  void check(bool manual) {
    const int before = program->updates->checks;
    if (manual)
      program->app->tray()->on_menu_event(QStringLiteral("update"));
    else
      updates().update_loop(std::chrono::milliseconds(1), std::chrono::hours(6));
    // Both halves are needed: before the check starts nothing is being checked either, so the
    // higher count tells that it began and checking() that it is over.
    EXPECT_TRUE(wait_until(
        [&] { return program->updates->checks > before && !updates().checking(); }, 5000));
  }
  // The bar's text, or nothing when the page shows none.
  std::optional<QString> bar() {
    // The script gives null when the page has no bar; that and a script that timed out both read
    // as no bar.
    const auto text = eval_js(program->page(),
                              QStringLiteral("(() => { const b = document.getElementById("
                                             "'cv-desktop-update'); return b ? b.innerText : null; "
                                             "})()"));
    if (!text || text->isNull()) return std::nullopt;
    // Folds the line breaks between text and buttons into single spaces, so the whole bar compares
    // as one line.
    return text->toString().simplified();
  }
  // Polls, because the bar comes and goes in the page some time after the program acts. Asking for
  // no bar holds at once if there is none yet.
  bool bar_shows(bool shown_now) {
    return wait_until([&] { return bar().has_value() == shown_now; }, 5000);
  }
  // Clicks the button in the page, so the page's own handler and its call into the program are
  // tested too. The closing 0 gives the script a plain result.
  void click(const char* button_class) {
    eval_js(program->page(), QStringLiteral("document.querySelector('#cv-desktop-update .%1')"
                                            ".click(); 0")
                                 .arg(QLatin1String(button_class)));
  }
};

}  // namespace

TEST(UpdatesWindow, PeriodicCheckThatFindsAnUpdateTellsThreeWays) {
  Fixture f;
  // The plus sign is there on purpose: menu, notification and install keep the full version, while
  // the bar drops the sign and shows 0.3.0build.7.
  f.program->updates->outcomes = {std::optional<QString>(QStringLiteral("0.3.0+build.7"))};
  f.check(false);

  EXPECT_EQ(f.entry->text(), QStringLiteral("Restart to update to 0.3.0+build.7"));
  EXPECT_TRUE(f.entry->isEnabled());
  ASSERT_EQ(f.shown().size(), 1u);
  EXPECT_EQ(f.shown()[0].first, QStringLiteral("VELLORA 0.3.0+build.7 is ready"));
  EXPECT_EQ(f.shown()[0].second,
            QStringLiteral("Restart VELLORA to update. It takes a few seconds."));
  ASSERT_TRUE(f.bar_shows(true));
  // The version shows without the characters a version may carry beyond letters, digits, . and -.
  EXPECT_EQ(f.bar(), QStringLiteral("VELLORA 0.3.0build.7 is ready Restart to update. It takes a "
                                    "few seconds. Restart now Later"));

  // While it waits, the menu entry installs instead of checking; the bar calls update_restart.
  f.click("cv-up-restart");
  ASSERT_TRUE(wait_until([&] { return f.program->restarts == 1; }, 5000));
  // The install gets the version as the service gave it, not as the bar shows it.
  EXPECT_EQ(f.program->updates->installed, std::vector<QString>{QStringLiteral("0.3.0+build.7")});
  EXPECT_EQ(f.program->updates->checks, 1);
  // The restart is only recorded, so the page is still there and its button can be read after the
  // click.
  EXPECT_EQ(eval_js(f.program->page(),
                    QStringLiteral("document.querySelector('.cv-up-restart').textContent")),
            QVariant(QStringLiteral("Updating…")));
  EXPECT_TRUE(f.program->lines.isEmpty()) << f.program->lines.join(u'\n').toStdString();
}

TEST(UpdatesWindow, LaterKeepsTheBarAwayForThatVersionUntilACheckFindsItAgain) {
  Fixture f;
  f.program->updates->outcomes = {std::optional<QString>(QStringLiteral("0.3.0"))};
  f.check(false);
  ASSERT_TRUE(f.bar_shows(true));

  f.click("cv-up-later");
  ASSERT_TRUE(f.bar_shows(false));
  // Later page loads in the tab: no bar.
  ASSERT_TRUE(test::load_and_wait(f.program->page(), QUrl(f.ws.url() + "tickets")));
  // A condition that never holds makes this a plain 300 ms run of the event loop, which gives a
  // bar time to appear; bar_shows(false) would return at once.
  wait_until([] { return false; }, 300);
  EXPECT_FALSE(f.bar());

  // A check (here the menu entry, with the update already waiting) brings it back.
  f.updates().check_now_task();
  EXPECT_TRUE(f.bar_shows(true));
  // Still 1: with an update waiting, asking again shows the bar without a new query to the
  // service.
  EXPECT_EQ(f.program->updates->checks, 1);
}

TEST(UpdatesWindow, ReadyUpdateShowsAgainOnEveryPageLoadWithoutLater) {
  Fixture f;
  f.program->updates->outcomes = {std::optional<QString>(QStringLiteral("0.3.0"))};
  f.check(false);
  ASSERT_TRUE(f.bar_shows(true));
  // The load replaces the document and the bar in it, so a bar seen afterwards was put there anew.
  ASSERT_TRUE(test::load_and_wait(f.program->page(), QUrl(f.ws.url() + "tickets")));
  EXPECT_TRUE(f.bar_shows(true));
}

TEST(UpdatesWindow, ChecksThatFindNothingOrFailSayItOnlyWhenAsked) {
  struct Case {
    const char* name;
    test::ScriptedUpdates::Outcome outcome;
    bool manual;
    // No value means that no notification may appear at all.
    std::optional<std::pair<QString, QString>> notification;
    QStringList lines;
  };
  // The two periodic cases show no notification, but a failure is written to standard error
  // whoever asked. An outcome with an empty optional means that there is no newer version.
  const Case cases[] = {
      {"manual, up to date",
       std::optional<QString>(),
       true,
       std::pair{QStringLiteral("VELLORA is up to date"),
                 QStringLiteral("You have the newest version, 0.2.1.")},
       {}},
      {"periodic, up to date", std::optional<QString>(), false, std::nullopt, {}},
      {"manual, no network",
       std::unexpected(QStringLiteral("the update feed timed out")),
       true,
       std::pair{
           QStringLiteral("Couldn't check for updates"),
           QStringLiteral("Check the internet connection and try again from the VELLORA menu.")},
       {QStringLiteral("Update check failed: the update feed timed out")}},
      {"periodic, no network",
       std::unexpected(QStringLiteral("the update feed timed out")),
       false,
       std::nullopt,
       {QStringLiteral("Update check failed: the update feed timed out")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.program->updates->outcomes = {c.outcome};
    f.check(c.manual);
    EXPECT_EQ(f.entry->text(), QStringLiteral("Check for updates…"));
    EXPECT_TRUE(f.entry->isEnabled());
    EXPECT_EQ(f.program->lines, c.lines);
    if (c.notification) {
      ASSERT_EQ(f.shown().size(), 1u);
      EXPECT_EQ(f.shown()[0], *c.notification);
    } else {
      EXPECT_TRUE(f.shown().empty());
    }
    // Neither an empty result nor a failure may leave a version waiting, or the next menu click
    // would try to install.
    EXPECT_FALSE(f.updates().ready_version());
  }
}

TEST(UpdatesWindow, ARunningCheckShowsInTheMenuAndAManualOneMeanwhileDoesNothing) {
  Fixture f;
  // Holds the check open for 400 ms, long enough to see the menu entry in its checking state.
  f.program->updates->delay = std::chrono::milliseconds(400);
  f.updates().update_loop(std::chrono::milliseconds(1), std::chrono::hours(6));
  ASSERT_TRUE(wait_until([&] { return f.updates().checking(); }, 5000));
  EXPECT_EQ(f.entry->text(), QStringLiteral("Checking for updates…"));
  EXPECT_FALSE(f.entry->isEnabled());

  f.updates().check_now_task();
  ASSERT_TRUE(wait_until([&] { return !f.updates().checking(); }, 5000));
  // Longer than the 400 ms a check takes, so a second check that had merely been queued would have
  // been counted by now.
  wait_until([] { return false; }, 600);
  EXPECT_EQ(f.program->updates->checks, 1);
  // The running check was a periodic one that found nothing; the manual request during it must not
  // make it speak.
  EXPECT_TRUE(f.shown().empty());
  EXPECT_EQ(f.entry->text(), QStringLiteral("Check for updates…"));
  EXPECT_TRUE(f.entry->isEnabled());
}

TEST(UpdatesWindow, FailedInstallKeepsThisVersionAndTheNextClickChecksAgain) {
  Fixture f;
  // Two outcomes: one for the first check, one for the check after the failed install.
  f.program->updates->outcomes = {std::optional<QString>(QStringLiteral("0.3.0")),
                                  std::optional<QString>(QStringLiteral("0.3.0"))};
  f.program->updates->install_failure = QStringLiteral("the program file can't be written");
  f.check(true);
  ASSERT_EQ(f.entry->text(), QStringLiteral("Restart to update to 0.3.0"));
  // Drops the notice that the update is ready, so the count of one below is the failure notice
  // alone.
  f.shown().clear();

  f.program->app->tray()->on_menu_event(QStringLiteral("update"));  // installs the waiting one
  ASSERT_TRUE(wait_until([&] { return !f.program->lines.isEmpty(); }, 5000));
  EXPECT_EQ(
      f.program->lines,
      QStringList{QStringLiteral("Update install failed: the program file can't be written")});
  EXPECT_EQ(f.entry->text(), QStringLiteral("Check for updates…"));
  EXPECT_TRUE(f.entry->isEnabled());
  ASSERT_EQ(f.shown().size(), 1u);
  EXPECT_EQ(f.shown()[0].first, QStringLiteral("The update didn't install"));
  EXPECT_EQ(f.program->restarts, 0);
  // The failed update is no longer waiting; that is why the next menu click checks, taking the
  // count from 1 to 2, instead of installing again.
  EXPECT_FALSE(f.updates().ready_version());

  f.check(true);
  EXPECT_EQ(f.program->updates->checks, 2);
  EXPECT_EQ(f.entry->text(), QStringLiteral("Restart to update to 0.3.0"));
}

TEST(UpdatesWindow, RestartNowInstallsThroughTheUpdaterOrSaysWhyNot) {
  struct Case {
    const char* name;
    bool program_gone;  // the program file disappears before the install
  };
  const Case cases[] = {{"a signed newer release", false}, {"the program file gone", true}};
  const auto read = [](const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  // A program for this machine, other than the one it replaces.
  const QByteArray release = read(QStringLiteral("/bin/sleep"));
  // An empty result means that the file could not be read, and the later comparison would prove
  // nothing.
  ASSERT_FALSE(release.isEmpty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The program file has this folder to itself, so a plain listing shows whatever an install
    // leaves behind.
    QTemporaryDir folder;
    const QString program = folder.filePath(QStringLiteral("vellora"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/true"), program));
    ASSERT_EQ(::chmod(QFile::encodeName(program).constData(), 0755), 0);
    // Declared before the Fixture so that the feed outlives the program that downloads from it.
    test::ReleaseFeed feed;
    feed.publish(QStringLiteral("0.3.0"), release);
    Fixture f(std::make_shared<shell::UpdaterSource>(feed.updater_config(program)));
    f.updates().update_loop(std::chrono::milliseconds(1), std::chrono::hours(6));
    ASSERT_TRUE(wait_until(
        [&] { return f.entry->text() == QStringLiteral("Restart to update to 0.3.0"); }, 30000))
        << f.program->lines.join(u'\n').toStdString();
    ASSERT_TRUE(f.bar_shows(true));
    // Removed only once the release has been offered as ready, so the failure falls on the install
    // and not on the check or the download.
    if (c.program_gone) {
      ASSERT_TRUE(QFile::remove(program));
    }

    f.click("cv-up-restart");
    if (!c.program_gone) {
      ASSERT_TRUE(wait_until([&] { return f.program->restarts == 1; }, 10000));
      EXPECT_EQ(read(program), release);
      // Hidden files are listed too, as a leftover download might be one; only the replaced
      // program may remain.
      EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
                QStringList{QStringLiteral("vellora")});
      EXPECT_TRUE(f.program->lines.isEmpty()) << f.program->lines.join(u'\n').toStdString();
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return !f.program->lines.isEmpty(); }, 10000));
    EXPECT_EQ(f.program->lines,
              QStringList{QStringLiteral("Update install failed: the program file ") + program +
                          QStringLiteral(" can't be found (No such file or directory)")});
    EXPECT_EQ(f.entry->text(), QStringLiteral("Check for updates…"));
    EXPECT_TRUE(f.entry->isEnabled());
    EXPECT_EQ(f.program->restarts, 0);
    // Nothing is left beside the program, and the next click checks and downloads again.
    EXPECT_TRUE(wait_until(
        [&] { return QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).isEmpty(); }, 5000));
    // The updater needs a program file to replace, so it is put back before the next check.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/true"), program));
    f.program->app->tray()->on_menu_event(QStringLiteral("update"));
    EXPECT_TRUE(wait_until(
        [&] { return f.entry->text() == QStringLiteral("Restart to update to 0.3.0"); }, 30000));
    // One request before the failed install and one after it: the first download is not used
    // again.
    EXPECT_EQ(feed.requests("/latest.json"), 2);
    EXPECT_EQ(feed.requests("/release"), 2);
  }
}

// Quitting while a release is still arriving takes the partial file beside the program with it.
TEST(UpdatesWindow, QuitWhileAReleaseArrivesLeavesNothingBesideTheProgram) {
  QTemporaryDir folder;
  const QString program = folder.filePath(QStringLiteral("vellora"));
  ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/true"), program));
  ASSERT_EQ(::chmod(QFile::encodeName(program).constData(), 0755), 0);
  QFile sleep(QStringLiteral("/bin/sleep"));
  ASSERT_TRUE(sleep.open(QIODevice::ReadOnly));
  test::ReleaseFeed feed;
  feed.publish(QStringLiteral("0.3.0"), sleep.readAll());
  // The rest of the release never comes while the feed lives, so the check can't finish and the
  // quit is sure to fall in the middle of the download.
  feed.hold_release_after(4096);
  const auto beside = [&] { return QDir(folder.path()).entryList(QDir::Files | QDir::Hidden); };
  {
    Fixture f(std::make_shared<shell::UpdaterSource>(feed.updater_config(program)));
    f.updates().update_loop(std::chrono::milliseconds(1), std::chrono::hours(6));
    // The release is arriving: its first bytes are in the file beside the program.
    ASSERT_TRUE(wait_until(
        [&] {
          // Two files are the program and the partial release; 4096 bytes is all the feed sends,
          // so the transfer is then waiting for more.
          const QStringList files = beside();
          return files.size() == 2 && QFileInfo(folder.filePath(files.first())).size() >= 4096;
        },
        30000))
        << beside().join(u' ').toStdString();
    // Makes sure that the program is taken down during a check, not after one that has already
    // given up.
    EXPECT_TRUE(f.updates().checking());
  }  // Quit: the program is taken down with the release still arriving.
  // Read after the block has destroyed the program: the partial file must be gone and the program
  // file still in place.
  EXPECT_EQ(beside().join(u' ').toStdString(), "vellora");
}
