// The computer access window and its page in the real program, driven through the page with a Desk
// set up by each test. A test clock holds the page's 3-second poll and its 6-second unlink timer,
// so both run exactly when the test says.
#include "link/computer_access.hpp"
#include "support.hpp"
#include "vellora/agent/files.hpp"

#include <gtest/gtest.h>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QImage>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QScreen>
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

using namespace vellora;
using nlohmann::json;
using test::eval_js;
using test::eval_promise;
using test::wait_until;
namespace fs = std::filesystem;

namespace {

// Holds the computer page's poll (3,000 ms) and unlink (6,000 ms) timers until the test runs them.
const char* const test_clock = R"JS(
if (location.href.startsWith("vellora://app/computer")) {
  const realTimeout = window.setTimeout.bind(window);
  window.__polls = [];
  window.__unlink = [];
  window.setTimeout = (fn, ms, ...rest) => {
    if (ms === 3000) { window.__polls.push(() => fn(...rest)); return 0; }
    if (ms === 6000) { window.__unlink.push(() => fn(...rest)); return 0; }
    return realTimeout(fn, ms, ...rest);
  };
  window.__run = (list) => { for (const run of list.splice(0)) run(); };
}
)JS";

// What the page shows, read from the page itself.
const char* const page_state = R"JS(JSON.stringify((() => {
  const $ = (id) => document.getElementById(id);
  const card = (id) => ({disabled: $(id).disabled, chosen: $(id).getAttribute("aria-checked") === "true",
                         about: ($(id).querySelector("span") || {}).textContent});
  return {
    night: document.documentElement.classList.contains("night"),
    lead: $("lead").textContent,
    trouble: $("trouble").hidden ? null : $("trouble").textContent,
    pick: card("where-pick"), whole: card("where-whole"),
    look: card("level-look"), change: card("level-change"), full: card("level-full"),
    ask: card("ask-each"), run: card("run-free"),
    cap: $("cap").hidden ? null : $("cap").textContent,
    list: !$("folder-list").hidden,
    add: $("add").textContent,
    folders: [...document.querySelectorAll("#folders li")].map((row) => ({
      name: row.querySelector(".name").textContent, tip: row.querySelector(".name").title,
      level: row.querySelector("select").value,
      label: row.querySelector("select").getAttribute("aria-label"),
      off: [...row.querySelectorAll("option")].filter((o) => o.disabled).map((o) => o.value),
      remove: row.querySelector("button").getAttribute("aria-label")})),
    before: !$("before").hidden,
    warning: $("warning").hidden ? null : $("warning").textContent,
    always: $("always-section").hidden ? null
      : [...document.querySelectorAll("#always li .what")].map((w) => w.textContent),
    unlink: $("unlink").hidden ? null : $("unlink").textContent,
    message: $("message").textContent, bad: $("message").classList.contains("bad"),
    save: {text: $("save").textContent, disabled: $("save").disabled},
    close: $("close").textContent,
  };
})()))JS";

// Runs the real program for each test. A test puts the Desk into shape with set_desk, calls
// open(), acts on the page through click() or run_js(), then compares what the page shows
// (state()) with what is stored (copy()). The Desk comes first because the page builds its first
// view from it; later changes reach the page only through poll().
class ComputerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built inside the optional, so that TearDown can end the program at a chosen moment.
    program.emplace(
        QStringList{QStringLiteral("--url=http://127.0.0.1:%1").arg(test::free_port())});
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on with a program
    // that did not start.
    ASSERT_TRUE(program->ready) << program->ready.error().toStdString();
    // Added before a test opens the window: setTimeout has to be replaced by the time the page
    // schedules its first poll. Otherwise that poll would go to the real timer and open() would
    // wait in vain for an entry in window.__polls.
    test::add_test_clock(*program, test_clock);
    // Answers for the folder dialog without showing one. It reads `choose` at the moment of the
    // call, so a test can set other folders before each press of the add button; an empty list
    // counts as a cancelled dialog.
    access()->chooser = [this](QWidget*, QString) -> QCoro::Task<platform::ChosenFolders> {
      platform::ChosenFolders chosen;
      chosen.kind = choose.isEmpty() ? platform::ChosenFolders::Kind::cancelled
                                     : platform::ChosenFolders::Kind::picked;
      for (const QString& folder : choose) chosen.paths.emplace_back(folder.toStdString());
      co_return chosen;
    };
    // Resolved once, so that paths built from it hold no symbolic links and can be compared with
    // resolved ones.
    home = fs::canonical(QDir::homePath().toStdString());
    for (const char* name : {"Work", "Photos", "Notes"}) fs::create_directories(home / name);
  }
  // Ends the program while `choose` and `home` still exist. They are declared after `program` and
  // would be destroyed before it, yet the chooser reaches `choose` through `this`.
  void TearDown() override { program.reset(); }

  const std::shared_ptr<link::ComputerAccess>& access() const {
    return program->app->computer_access();
  }
  const desk::Station& station() const { return program->app->station(); }
  // Looked up afresh on each call, because the window goes away when it closes. Null then means
  // that it is closed, which is what the tests wait for.
  link::OwnWindow* window() const {
    return program->app->own_windows().find(QStringLiteral("computer"));
  }
  // The text form that the page shows for a folder, for comparing with names, tooltips and
  // messages.
  std::string path(const char* name) const { return desk::path_text(home / name); }

  // A linked Desk with these limits; `more` changes the rest.
  void set_desk(desk::Limits limits, const std::function<void(desk::Desk&)>& more = {}) {
    (void)station().desk->with([&](desk::Desk& d) {
      // Nothing listens there: company-log lines are missed quietly.
      d.saved.link = desk::Link{"http://127.0.0.1:" + std::to_string(test::free_port()), "c-1",
                                "Desk at work", "device-key"};
      // Only the link and the limits are replaced. Folders, answers and skip keep what an earlier
      // call or a save left, so a test can lower the limits halfway. `more` runs last, when the
      // link is already there, and may change that as well.
      d.limits = limits;
      if (more) more(d);
    });
  }

  // Opens the window and waits until the page has applied its first view.
  void open() {
    // Also fine when the window is already open: the same window comes forward, and the wait below
    // then only makes sure that its page is ready.
    ASSERT_TRUE(link::open_computer_window(*access()));
    ASSERT_TRUE(wait_until(
        [&] {
          // The empty list covers the time before the clock script has run in the page. One held
          // poll is the sign that the first view is in place.
          const auto held =
              eval_js(window()->page(), QStringLiteral("(window.__polls || []).length"));
          return held && held->toInt() > 0;
        },
        20000));
  }
  // Gives a null JSON when the page does not answer. A lookup such as state()["folders"].size() is
  // then 0, so a surrounding wait_until just tries again.
  json state() const {
    const auto text = eval_js(window()->page(), QString::fromLatin1(page_state));
    if (!text) return nullptr;
    return json::parse(text->toString().toStdString());
  }
  // The closing 0 becomes the value of the script, so a promise or an element that the script
  // happens to yield is not what gets handed back.
  void run_js(const QString& script) const {
    eval_js(window()->page(), script + QStringLiteral("; 0"));
  }
  // In the DOM, click() on a disabled control does nothing. A button that is disabled by mistake
  // therefore shows up as an unmet check or a wait that runs out further on.
  void click(const char* id) const {
    run_js(QStringLiteral("document.getElementById('%1').click()").arg(QString::fromLatin1(id)));
  }
  // Runs the held poll and waits until its answer has been handled (the next poll is held).
  void poll() const {
    // __run empties the list before it calls the held functions, so the length seen below can rise
    // above 0 again only through a poll scheduled after this one. Needs open() to have succeeded,
    // since otherwise there is no list to run.
    run_js(QStringLiteral("window.__run(window.__polls)"));
    ASSERT_TRUE(wait_until(
        [&] {
          return eval_js(window()->page(), QStringLiteral("window.__polls.length"))->toInt() > 0;
        },
        10000));
  }
  // A snapshot taken inside the desk's `with`, so the three parts belong together and later saves
  // do not alter it. Waiters are not copied.
  desk::Desk copy() const {
    return *station().desk->with([](desk::Desk& d) {
      desk::Desk out;
      out.saved = d.saved;
      out.skip = d.skip;
      out.limits = d.limits;
      return out;
    });
  }

  std::optional<test::Program> program;
  QStringList choose;
  fs::path home;
};

// Lets a test start a task and watch for its end: *out stays empty until the task has finished, so
// has_value() is the signal to wait for. `out` has to outlive the task, and the tests hold on to
// the returned task until the value is there.
template <class T>
QCoro::Task<> keep(QCoro::Task<T> task, std::optional<T>* out) {
  *out = co_await task;
}

}  // namespace

// Size, single instance, navigation and allowed commands of the window, checked on one opening.
TEST_F(ComputerWindow, OpensSizedAndStaysOnItsOwnPage) {
  set_desk({desk::Level::full, true, true});
  open();
  EXPECT_EQ(window()->windowTitle(), QStringLiteral("Computer access"));
  EXPECT_EQ(window()->minimumSize(), QSize(560, 520));
  EXPECT_EQ(window()->width(), 760);
  QScreen* screen = window()->screen();
  // The height gives way on low screens: 1080 pixels leave 1020, so 860 stands, while 900 pixels
  // leave 840 and the window gets 840.
  EXPECT_EQ(window()->height(), std::min(860, screen->geometry().height() - 60));
  // Opening again brings the same window forward.
  link::OwnWindow* first = window();
  ASSERT_TRUE(link::open_computer_window(*access()));
  EXPECT_EQ(window(), first);
  eval_js(window()->page(), QStringLiteral("location.href = 'http://127.0.0.1:1/'; 0"));
  // A condition that is never true makes this a plain pause of 300 ms. It gives the navigation
  // time to happen, if it were going to, before the address is checked.
  wait_until([] { return false; }, 300);
  EXPECT_EQ(window()->page()->url(), QUrl(QStringLiteral("vellora://app/computer.html")));
  // The main window's own commands are not this page's.
  const auto refused =
      eval_promise(window()->page(), QStringLiteral("vellora.invoke('desk_open')"));
  ASSERT_TRUE(refused);
  // The refusal depends on the page, not on the command: in ClosingAnswersEveryWaiterSavedOrNot
  // the main window's page calls the same desk_open and gets its answer.
  EXPECT_EQ(refused->value, QStringLiteral("Command desk_open not allowed by ACL"));
}

TEST_F(ComputerWindow, CompanyLimitsAndLinkShapeTheFirstView) {
  // One Desk and the part of the first view that matters for it. `expected` need not be complete,
  // as names left out are not checked.
  struct Case {
    const char* name;
    desk::Limits limits;
    bool linked;
    json expected;
  };
  const std::string locked = "An owner has to allow this for you first.";
  // In the expected views null means that the element is hidden, while an empty string means that
  // it is there without text. So "cap" is "" with access off, but null when everything is allowed.
  const std::vector<Case> cases = {
      {"access off",
       {std::nullopt, false, false},
       true,
       {{"trouble", "An owner has turned computer access off for you."},
        {"look", {{"disabled", true}, {"chosen", true}}},
        {"change", {{"disabled", true}}},
        {"full", {{"disabled", true}, {"about", "Also delete to the Trash and run commands."}}},
        {"whole", {{"disabled", true}, {"about", locked}}},
        {"cap", ""},
        {"message", ""},
        {"save", {{"text", "Open it up"}, {"disabled", true}}},
        {"close", "Not now"},
        {"unlink", "Unlink this computer"}}},
      {"not linked",
       {std::nullopt, false, false},
       false,
       {{"trouble",
         "This computer isn't linked to a workspace yet. In VELLORA, open Settings, then "
         "Computers."},
        {"unlink", nullptr}}},
      {"look and change, folders only",
       {desk::Level::change, false, false},
       true,
       {{"trouble", nullptr},
        {"look", {{"disabled", false}}},
        {"change", {{"disabled", false}}},
        {"full", {{"disabled", true}}},
        {"cap", "The most an owner lets you allow is Look and change."},
        {"lead", "Nothing is searched until you press Open it up. Change or close it any time."},
        {"message", "Choose a folder, or the whole computer."},
        {"add", "Choose folders"},
        {"before", false},
        {"always", nullptr},
        {"save", {{"disabled", true}}}}},
      {"everything allowed",
       {desk::Level::full, true, true},
       true,
       {{"cap", nullptr},
        {"whole",
         {{"disabled", false},
          {"about", "Your files and any drive plugged in. System folders stay shut."}}},
        {"run", {{"disabled", false}, {"about", "It works on its own until you close the app."}}}}},
  };
  for (const Case& c : cases) {
    set_desk(c.limits);
    // set_desk has just put a link in, so the unlinked case takes it out again before the window
    // opens.
    if (!c.linked) (void)station().desk->with([](desk::Desk& d) { d.saved.link.reset(); });
    open();
    // Being const, this must not be asked for a missing key, so each name in the table has to be
    // one that page_state writes.
    const json s = state();
    for (const auto& [key, value] : c.expected.items()) {
      // Cards are compared field by field. A case that gives only "disabled" for a card says
      // nothing about whether it is chosen.
      if (value.is_object()) {
        for (const auto& [inner, v] : value.items())
          EXPECT_EQ(s[key][inner], v) << c.name << " " << key << "." << inner;
      } else {
        EXPECT_EQ(s[key], value) << c.name << " " << key;
      }
    }
    // Without closing, the next open() would bring this same window forward, and the next case
    // would read a view built for the limits before it. The wait makes sure that the window is
    // really gone.
    link::close_computer_window(program->app->own_windows());
    ASSERT_TRUE(wait_until([&] { return window() == nullptr; }, 5000));
  }
}

// Covers both sides of a poll: what the company lowers must reach the page, and what the person
// has changed but not saved must survive it.
TEST_F(ComputerWindow, PollLowersLevelsAndKeepsThePersonsEdits) {
  // Stored at full while the company allows change: the row shows what is stored at first.
  set_desk({desk::Level::change, true, true}, [&](desk::Desk& d) {
    d.saved.rules.folders = {{home / "Work", desk::Level::full},
                             {home / "Photos", desk::Level::change}};
    // An earlier choice brings the Save and Close wording and the opening line with the computer's
    // name. Without it, the buttons read "Open it up" and "Not now".
    d.saved.chosen = true;
  });
  open();
  json s = state();
  ASSERT_EQ(s["folders"].size(), 2u);
  EXPECT_EQ(s["folders"][0]["level"], "full");
  // `off` lists the levels above the limit. With change allowed that is full alone, even though
  // full is the level this row shows; with look allowed, further down, it is change and full.
  EXPECT_EQ(s["folders"][0]["off"], json{"full"});
  EXPECT_EQ(s["folders"][0]["label"], "What it can do in " + path("Work"));
  EXPECT_EQ(s["folders"][0]["remove"], "Remove " + path("Work"));
  EXPECT_EQ(s["folders"][0]["tip"], path("Work"));
  EXPECT_EQ(s["lead"], "Desk at work. Change it here and press Save.");
  EXPECT_EQ(s["close"], "Close");
  EXPECT_EQ(s["save"]["text"], "Save");

  // The person removes one folder, adds another and chooses the whole computer.
  run_js(QStringLiteral("document.querySelectorAll('#folders li button')[1].click()"));
  // Set before the click, because the chooser reads it when the page asks for folders.
  choose = {QString::fromStdString(path("Notes"))};
  click("add");
  // The removal left one row, so a count of 2 can only mean that Notes has arrived.
  ASSERT_TRUE(wait_until([&] { return state()["folders"].size() == 2; }, 10000));
  // Allowed under the present limits and not saved. The poll with lower limits has to take this
  // choice back.
  click("where-whole");

  // A poll that finds the same limits changes nothing; one with lower limits lowers, and keeps the
  // rest.
  poll();
  // Still above the limit, because the limits are the same as in the first view. The page lowers
  // levels when a poll brings different limits, not on each poll.
  EXPECT_EQ(state()["folders"][0]["level"], "full");
  // No folders are given, so the stored ones stay Work and Photos. The removal of Photos and the
  // addition of Notes exist only in the page, and the poll must neither bring Photos back nor drop
  // Notes.
  set_desk({desk::Level::look, false, false});
  poll();
  s = state();
  ASSERT_EQ(s["folders"].size(), 2u);
  EXPECT_EQ(s["folders"][0]["name"], path("Work"));
  EXPECT_EQ(s["folders"][0]["level"], "look");
  EXPECT_EQ(s["folders"][1]["name"], path("Notes"));
  EXPECT_EQ(s["folders"][1]["level"], "look");
  EXPECT_EQ(s["folders"][1]["off"], (json{"change", "full"}));
  // The whole computer is no longer allowed, so the choice falls back to picked folders instead of
  // staying on a card that is now disabled.
  EXPECT_EQ(s["whole"]["chosen"], false);
  EXPECT_EQ(s["pick"]["chosen"], true);
  EXPECT_EQ(s["whole"]["about"], "An owner has to allow this for you first.");
  EXPECT_EQ(s["cap"], "The most an owner lets you allow is Look only.");
}

// With look as the only level there is nothing to ask about before acting, so the asking section
// goes, and a stored skip must not survive the save.
TEST_F(ComputerWindow, LookOnlyFoldersHideTheAskingAndSaveWithoutSkip) {
  set_desk({desk::Level::full, true, false}, [&](desk::Desk& d) {
    d.saved.rules.folders = {{home / "Work", desk::Level::change}};
    // Stored skip is what the page shows as run-free being chosen.
    d.skip = true;
    d.saved.chosen = true;
  });
  open();
  json s = state();
  EXPECT_TRUE(s["before"]);
  EXPECT_EQ(s["run"]["chosen"], true);
  EXPECT_NE(s["warning"], nullptr);
  // The level card does more than set the level for later additions: the folder already listed
  // goes from change to look with it.
  click("level-look");
  s = state();
  EXPECT_FALSE(s["before"]);
  EXPECT_EQ(s["warning"], nullptr);
  EXPECT_EQ(s["folders"][0]["level"], "look");

  // A waiter placed on the desk by hand, without going through desk_open, to see that a save from
  // the page answers it.
  auto channel = core::one_shot<bool>();
  (void)station().desk->with(
      [&](desk::Desk& d) { d.waiters.push_back(std::move(channel.sender)); });
  click("save");
  // A save that succeeds closes the window, so its absence tells that the save is done and the
  // stored Desk can be read.
  ASSERT_TRUE(wait_until([&] { return window() == nullptr; }, 20000));
  const desk::Desk d = copy();
  EXPECT_FALSE(d.skip);
  EXPECT_EQ(d.saved.rules.folders,
            (std::vector<desk::FolderGrant>{{home / "Work", desk::Level::look}}));
  // The answer is wrapped in two optionals, and only a true inside both passes. An empty result at
  // either layer or a false would fail, and the true fits the Work folder that is still open to
  // look at.
  EXPECT_EQ(channel.receiver.wait_for(std::chrono::milliseconds(5000)),
            std::optional(std::optional(true)));
}

// The wording follows from the reach and the highest level given: change with look beside it reads
// "make, change and move", full adds deleting and the sentence about commands, and the whole
// computer replaces the folder names with "anywhere".
TEST_F(ComputerWindow, WarningSaysWhatRunsWithoutAsking) {
  struct Case {
    const char* name;
    std::vector<desk::FolderGrant> folders;
    // Empty when only the listed folders are open. When set, its level counts too: change for the
    // whole computer gives a warning although Work is only at look.
    std::optional<desk::Level> whole;
    std::string warning;
  };
  const std::string tail =
      " without showing you first. A mistake, or a file written to trick it, could change or lose "
      "your work.";
  const std::vector<Case> cases = {
      {"one folder at full",
       {{home / "Work", desk::Level::full}},
       std::nullopt,
       "It will make, change and delete files in " + path("Work") + tail +
           " Commands still ask every time on Linux."},
      {"two folders",
       {{home / "Work", desk::Level::change}, {home / "Photos", desk::Level::look}},
       std::nullopt,
       "It will make, change and move files in the folders you picked" + tail},
      {"the whole computer",
       {{home / "Work", desk::Level::look}},
       desk::Level::change,
       "It will make, change and move files anywhere on this computer" + tail},
  };
  for (const Case& c : cases) {
    set_desk({desk::Level::full, true, true}, [&](desk::Desk& d) {
      // Folders and whole are both written for each case, since the Desk keeps its values from the
      // case before.
      d.saved.rules.folders = c.folders;
      d.saved.rules.whole = c.whole;
      d.skip = true;
    });
    open();
    EXPECT_EQ(state()["warning"], c.warning) << c.name;
    link::close_computer_window(program->app->own_windows());
    ASSERT_TRUE(wait_until([&] { return window() == nullptr; }, 5000));
  }
}

TEST_F(ComputerWindow, PickingAddsOnlyNewFoldersAtTheChosenLevel) {
  set_desk({desk::Level::full, false, false}, [&](desk::Desk& d) {
    d.saved.rules.folders = {{home / "Work", desk::Level::change}};
  });
  open();
  // Work is already listed and Photos is new, so one answer from the chooser tests both: the count
  // must go from 1 to 2, not to 3.
  choose = {QString::fromStdString(path("Work")), QString::fromStdString(path("Photos"))};
  click("add");
  ASSERT_TRUE(wait_until([&] { return state()["folders"].size() == 2; }, 10000));
  click("add");
  // The second press should change nothing, so there is no event to wait for. The pause gives a
  // repeated row time to appear before the rows are counted.
  wait_until([] { return false; }, 500);
  const json s = state();
  ASSERT_EQ(s["folders"].size(), 2u);
  EXPECT_EQ(s["folders"][1]["name"], path("Photos"));
  EXPECT_EQ(s["folders"][1]["level"], "change");  // the level card chosen from the first folder
  EXPECT_EQ(s["add"], "Add another folder");
  // A listed folder that has gone since: the save fails, says why, and can be tried again.
  fs::remove(home / "Photos");
  click("save");
  ASSERT_TRUE(
      wait_until([&] { return state()["message"] == path("Photos") + ": Not found."; }, 10000));
  EXPECT_TRUE(state()["bad"]);
  EXPECT_FALSE(state()["save"]["disabled"]);
  // Nothing is stored when one folder fails. The Desk still has Work alone, not the part of the
  // list that would have passed.
  EXPECT_EQ(copy().saved.rules.folders.size(), 1u);
  // A chosen folder that fails its check is shown in the message line.
  choose = {QStringLiteral("/etc")};
  click("add");
  // The message from the failed save is still in the line at first, so the wait is for this exact
  // text and not just for some message.
  ASSERT_TRUE(
      wait_until([&] { return state()["message"] == "System folders are off limits."; }, 10000));
  EXPECT_TRUE(state()["bad"]);
}

TEST_F(ComputerWindow, TheFolderDialogGivesSeveralFoldersOrNone) {
  set_desk({desk::Level::full, false, false});
  open();
  // Puts the real dialog in place of the chooser from SetUp, which would answer at once without a
  // window.
  access()->chooser = link::system_folder_chooser();
  // Finds the open dialog among the top-level widgets, or gives null. The visibility check matters
  // in the second round, where a hidden dialog from the first may still exist.
  const auto dialog = [] {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* found = qobject_cast<QFileDialog*>(widget); found && found->isVisible())
        return found;
    return static_cast<QFileDialog*>(nullptr);
  };
  struct Case {
    bool accept;
    json folders;
  };
  // Accepting gives both folders in the order typed; rejecting gives an empty list. Neither counts
  // as an error.
  for (const Case& c : {Case{true,
                             {{{"path", path("Work")}, {"name", path("Work")}},
                              {{"path", path("Photos")}, {"name", path("Photos")}}}},
                        Case{false, json::array()}}) {
    std::optional<link::PickedFolders> picked;
    // Returns as soon as the task has to wait for the person. The dialog is then handled from here
    // while wait_until keeps events running.
    auto picking = keep(link::desk_pick(access()), &picked);
    ASSERT_TRUE(wait_until([&] { return dialog() != nullptr; }, 10000));
    QFileDialog* shown = dialog();
    EXPECT_EQ(shown->windowTitle(), QStringLiteral("Pick the folders VELL may open"));
    EXPECT_EQ(shown->parentWidget(), window());
    // The names typed next are relative, so the dialog has to be in the home folder first.
    shown->setDirectory(QString::fromStdString(home.string()));
    // Several names go into the dialog's name line as quoted words separated by spaces.
    shown->selectFile(QStringLiteral("\"Work\" \"Photos\""));
    // QFileDialog keeps its accept() protected, so the call goes through QDialog, where it is
    // public. It is virtual, so the file dialog's own version still runs.
    if (c.accept)
      static_cast<QDialog*>(shown)->accept();  // as the Choose button does
    else
      shown->reject();
    ASSERT_TRUE(wait_until([&] { return picked.has_value(); }, 10000));
    EXPECT_FALSE(picked->error);
    EXPECT_EQ(picked->folders, c.folders);
  }
}

// The dialog opens in the home folder (not wherever the program runs), and Enter with several
// folders selected chooses them all instead of opening the current one.
TEST_F(ComputerWindow, TheFolderDialogStartsAtHomeAndEnterChoosesTheSelection) {
  set_desk({desk::Level::full, false, false});
  open();
  access()->chooser = link::system_folder_chooser();
  std::optional<link::PickedFolders> picked;
  auto picking = keep(link::desk_pick(access()), &picked);
  QFileDialog* shown = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
          if (auto* found = qobject_cast<QFileDialog*>(widget); found && found->isVisible())
            shown = found;
        return shown != nullptr;
      },
      10000));
  // Checked before anything in the dialog is touched, so this is where it opened by itself.
  EXPECT_EQ(fs::path(shown->directory().absolutePath().toStdString()), home);

  QAbstractItemView* view = nullptr;
  // Qt's dialog holds both a list and a tree and shows one of them at a time, besides other views
  // such as the sidebar. Only the visible one of these two takes the person's keys.
  for (auto* candidate : shown->findChildren<QAbstractItemView*>())
    if ((candidate->objectName() == QLatin1String("listView") ||
         candidate->objectName() == QLatin1String("treeView")) &&
        candidate->isVisible())
      view = candidate;
  ASSERT_NE(view, nullptr);
  // The cast gives null if the view does not sit directly on a file system model, and the lookups
  // by path below depend on that.
  auto* model = qobject_cast<QFileSystemModel*>(view->model());
  ASSERT_NE(model, nullptr);
  const auto index_of = [&](const char* name) {
    return model->index(QString::fromStdString(path(name)));
  };
  // QFileSystemModel reads folders in the background, so the entries may not be there yet when the
  // dialog appears.
  ASSERT_TRUE(wait_until([&] { return index_of("Work").isValid() && index_of("Photos").isValid(); },
                         10000));
  view->setFocus();
  // Select without clearing, so that the second folder joins the first. Rows makes it cover all
  // columns, which matters when the tree is the visible view.
  for (const char* name : {"Work", "Photos"})
    view->selectionModel()->select(index_of(name),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
  // NoUpdate moves the current item to Photos and leaves the selection alone. That sets up the
  // case in question: two folders selected, one of them current, and Enter has to choose both.
  view->selectionModel()->setCurrentIndex(index_of("Photos"), QItemSelectionModel::NoUpdate);
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(view, &enter);
  // If Enter opened the current folder instead, the dialog would stay up and the message would
  // name Photos as its directory.
  ASSERT_TRUE(wait_until([&] { return picked.has_value(); }, 5000))
      << "still open in " << shown->directory().absolutePath().toStdString();
  EXPECT_FALSE(picked->error);
  std::vector<std::string> folders;
  for (const json& folder : picked->folders) folders.push_back(folder["path"]);
  // The order in which a selection is reported is not what this test is about, so it is sorted
  // before the comparison; Photos then comes before Work.
  std::ranges::sort(folders);
  EXPECT_EQ(folders, (std::vector<std::string>{path("Photos"), path("Work")}));
}

TEST_F(ComputerWindow, SavingNothingAfterAnEarlierChoiceClosesEverything) {
  set_desk({desk::Level::full, false, false}, [&](desk::Desk& d) {
    d.saved.rules.folders = {{home / "Work", desk::Level::look}};
    // This is what makes saving an empty list possible. With no earlier choice and no folders the
    // button is disabled, as in the "look and change, folders only" case.
    d.saved.chosen = true;
  });
  open();
  run_js(QStringLiteral("document.querySelector('#folders li button').click()"));
  json s = state();
  EXPECT_EQ(s["message"], "Saving now closes everything.");
  EXPECT_EQ(s["save"], (json{{"text", "Save"}, {"disabled", false}}));
  EXPECT_EQ(s["add"], "Choose folders");

  std::optional<link::Opened> opened;
  // The window is already open, so this request joins it and waits for its outcome.
  auto waiting = keep(link::desk_open(access()), &opened);
  click("save");
  ASSERT_TRUE(wait_until([&] { return opened.has_value(); }, 20000));
  EXPECT_FALSE(opened->error);
  // False is a proper answer, not an error: the save went through and left nothing open.
  EXPECT_FALSE(opened->open);
  EXPECT_TRUE(copy().saved.rules.folders.empty());
  // No wait is needed here: the window is already gone by the time the waiter has its answer.
  EXPECT_EQ(window(), nullptr);
}

TEST_F(ComputerWindow, AlwaysRowsAndTakingOneBack) {
  set_desk({desk::Level::full, false, false}, [&](desk::Desk& d) {
    d.saved.rules.folders = {{home / "Work", desk::Level::full}};
    // A run answer carries the exact command it was given for; the other kinds apply to the folder
    // as a whole and carry none. The Photos answer gets a row although Photos is not among the
    // folders.
    d.saved.rules.always = {{home / "Work", desk::ActionKind::run, "npm test"},
                            {home / "Work", desk::ActionKind::remove, std::nullopt},
                            {home / "Photos", desk::ActionKind::change, std::nullopt}};
  });
  open();
  EXPECT_EQ(state()["always"],
            (json{"Run \"npm test\" in " + path("Work"), "Delete files in " + path("Work"),
                  "Make, change, copy and move files in " + path("Photos")}));
  run_js(QStringLiteral("document.querySelectorAll('#always li button')[0].click()"));
  ASSERT_TRUE(wait_until([&] { return state()["always"].size() == 2; }, 10000));
  // Taking an answer back is stored at once, without pressing Save.
  EXPECT_EQ(copy().saved.rules.always.size(), 2u);
  // Shows that the right one went: the run answer was first, and remove has moved up into its
  // place.
  EXPECT_EQ(copy().saved.rules.always[0].kind, desk::ActionKind::remove);
}

// A folder whose name hides a right-to-left override, and an "always" answer for a command that
// hides one in its comment: the rows, the tooltip, the warning and the opening line show the
// control written out, read left to right in the order of their characters, and keep each path,
// name and command in a left-to-right isolate; saving still sends the folder's real path.
TEST_F(ComputerWindow, DisguisedFoldersAndCommandsReadAsTheyAre) {
  // The override turns the letters after it around, so drawn plainly this name would look like
  // "invoicepdf".
  const fs::path odd = home / "invoice\u202Efdp";
  fs::create_directories(odd);
  const std::string shown = desk::path_text(home) + "/invoice<U+202E>fdp";
  set_desk({desk::Level::full, true, true}, [&](desk::Desk& d) {
    d.saved.link->name = "Desk\u202E at work";
    d.saved.rules.folders = {{odd, desk::Level::full}};
    // Drawn plainly, the part after the override would read as "view report.txt", turned around
    // from what is stored.
    d.saved.rules.always = {{odd, desk::ActionKind::run, "echo done #\u202E txt.troper weiv"}};
    d.saved.chosen = true;
    // Needed for the warning, which is one of the places checked below.
    d.skip = true;
  });
  open();
  const json s = state();
  ASSERT_EQ(s["folders"].size(), 1u);
  EXPECT_EQ(s["folders"][0]["name"], shown);
  EXPECT_EQ(s["folders"][0]["tip"], shown);
  EXPECT_EQ(s["always"], (json{"Run \"echo done #<U+202E> txt.troper weiv\" in " + shown}));
  EXPECT_EQ(s["lead"], "Desk<U+202E> at work. Change it here and press Save.");
  EXPECT_EQ(s["warning"],
            "It will make, change and delete files in " + shown +
                " without showing you first. A mistake, or a file written to trick it, could "
                "change or lose your work. Commands still ask every time on Linux.");

  // The placeholder takes the source of a function that tells whether an element's characters are
  // drawn in their order. QString::arg fills such markers, so the script must not contain another
  // percent sign followed by a digit.
  const auto checked = eval_js(window()->page(), QStringLiteral(R"JS(JSON.stringify((() => {
    const inOrder = %1;
    const places = ["#folders .name", "#always .what", "#lead", "#warning"].map((s) => document.querySelector(s));
    const isolates = [document.querySelector("#folders .name"),
                      ...document.querySelectorAll("#always .what bdi, #lead bdi, #warning bdi")];
    return {
      order: places.map(inOrder),
      isolates: isolates.map((el) => [el.dir, getComputedStyle(el).unicodeBidi, el.textContent]),
      controls: /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/.test(document.body.innerText),
    };
  })()))JS")
                                                     .arg(QLatin1String(test::reads_in_order)));
  ASSERT_TRUE(checked);
  const json got = json::parse(checked->toString().toStdString());
  EXPECT_EQ(got["order"], (json{true, true, true, true}));
  // In the page's order: the row, the opening line, the warning, the "always" row.
  EXPECT_EQ(got["isolates"], (json{{"ltr", "isolate", shown},
                                   {"ltr", "isolate", "Desk<U+202E> at work"},
                                   {"ltr", "isolate", shown},
                                   {"ltr", "isolate", "echo done #<U+202E> txt.troper weiv"},
                                   {"ltr", "isolate", shown}}));
  // Looks at the visible text of the entire page, so a raw direction control in a place not named
  // above would be found too.
  EXPECT_EQ(got["controls"], false);

  // What the page sends back is the real folder.
  click("ask-each");
  click("save");
  ASSERT_TRUE(wait_until([&] { return window() == nullptr; }, 20000));
  EXPECT_EQ(copy().saved.rules.folders, (std::vector<desk::FolderGrant>{{odd, desk::Level::full}}));
}

// The held timer stands for the six seconds: until __run is called on it, no time has passed as
// far as the page knows.
TEST_F(ComputerWindow, UnlinkNeedsTwoPressesWithinSixSeconds) {
  set_desk({desk::Level::full, false, false});
  open();
  click("unlink");
  EXPECT_EQ(state()["unlink"], "Press again to unlink. Everything here closes.");
  // Seven seconds later: the arming has run out, so this press only arms again.
  run_js(QStringLiteral("window.__run(window.__unlink)"));
  EXPECT_EQ(state()["unlink"], "Unlink this computer");
  click("unlink");
  // Time for a wrong unlink to show, as a correct page does nothing here that could be waited for.
  wait_until([] { return false; }, 300);
  EXPECT_TRUE(copy().saved.link.has_value());
  EXPECT_EQ(state()["unlink"], "Press again to unlink. Everything here closes.");
  // The timer armed by the press before is still held, so this one falls within the six seconds
  // and unlinks.
  click("unlink");
  ASSERT_TRUE(wait_until([&] { return !copy().saved.link.has_value(); }, 10000));
  EXPECT_TRUE(wait_until([&] { return window() == nullptr; }, 20000));
}

TEST_F(ComputerWindow, TrayEntryOpensTheWindow) {
  QAction* entry = program->app->tray()->item(QStringLiteral("computer"));
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->isEnabled());
  EXPECT_EQ(entry->text(), QString::fromUtf8("Computer access\u2026"));
  // Triggering the action does what choosing the entry in the tray menu does.
  entry->trigger();
  ASSERT_TRUE(wait_until([&] { return window() != nullptr && window()->isVisible(); }, 10000));
  entry->trigger();
  EXPECT_EQ(program->app->own_windows().all().size(), 1u);
}

// Three ways of asking and two ways of closing. Each waiter gets whether anything is open
// according to the stored Desk, whatever was or was not saved.
TEST_F(ComputerWindow, ClosingAnswersEveryWaiterSavedOrNot) {
  set_desk({desk::Level::full, false, false}, [&](desk::Desk& d) {
    d.saved.rules.folders = {{home / "Work", desk::Level::look}};
  });
  // One waiter through the main window's page, as the workspace asks; one from the program.
  ASSERT_TRUE(wait_until(
      [&] { return program->page()->url().scheme() == QStringLiteral("vellora"); }, 10000));
  // The result goes into a page variable that starts as 'waiting', because the promise settles
  // only when the window closes. If the check fails, its text tells a pending call from a rejected
  // one.
  eval_js(program->page(),
          QStringLiteral("window.__opened = 'waiting'; vellora.invoke('desk_open').then((v) => { "
                         "window.__opened = v; },"
                         " (e) => { window.__opened = 'failed: ' + e; }); 0"));
  std::optional<link::Opened> first;
  auto one = keep(link::desk_open(access()), &first);
  ASSERT_TRUE(wait_until([&] { return window() != nullptr; }, 10000));
  // Not now: closed without saving, answered with what is stored.
  open();
  // The click needs a ready page, which is why open() runs first although desk_open has already
  // brought up the window.
  click("close");
  ASSERT_TRUE(wait_until([&] { return first.has_value(); }, 10000));
  // True although nothing was saved: Work was stored before and is still open to look at.
  EXPECT_TRUE(first->open);
  ASSERT_TRUE(wait_until(
      [&] { return eval_js(program->page(), QStringLiteral("window.__opened")) == QVariant(true); },
      10000))
      << eval_js(program->page(), QStringLiteral("String(window.__opened)"))
             ->toString()
             .toStdString();
  EXPECT_EQ(window(), nullptr);
  // The window's own close button answers too.
  (void)station().desk->with([](desk::Desk& d) { d.saved.rules.folders.clear(); });
  std::optional<link::Opened> third;
  auto three = keep(link::desk_open(access()), &third);
  ASSERT_TRUE(wait_until([&] { return window() != nullptr; }, 10000));
  // Closed without waiting for the page to load, so the answer has to come from the window closing
  // and not from the page.
  window()->close();
  ASSERT_TRUE(wait_until([&] { return third.has_value(); }, 10000));
  EXPECT_FALSE(third->open);
}

// Pictures of the window with folders and "always" answers, light and night, for a person to look
// at. Run by scripts/computer-screenshot on a virtual screen (VELLORA_COMPUTER_PICTURES names the
// folder for them).
TEST_F(ComputerWindow, DISABLED_PictureWithFoldersAndAnswers) {
  const QString folder = qEnvironmentVariable("VELLORA_COMPUTER_PICTURES");
  ASSERT_FALSE(folder.isEmpty()) << "VELLORA_COMPUTER_PICTURES names the folder for the pictures";
  struct Look {
    bool night;
    const char* name;
    // The page color expected near the corner, which differs between light and night.
    QColor background;
  };
  for (const Look& look : {Look{false, "computer-light.png", QColor(0xF1, 0xF3, 0xF8)},
                           Look{true, "computer-night.png", QColor(0x09, 0x0B, 0x1A)}}) {
    // Set before the window opens, so that its page starts in the right look.
    program->app->shell().night = look.night;
    set_desk({desk::Level::full, true, false}, [&](desk::Desk& d) {
      d.saved.rules.folders = {{home / "Work", desk::Level::full},
                               {home / "Photos", desk::Level::look},
                               {home / "Notes", desk::Level::change}};
      d.saved.rules.always = {{home / "Work", desk::ActionKind::run, "npm test"},
                              {home / "Notes", desk::ActionKind::change, std::nullopt}};
      d.saved.chosen = true;
      d.skip = true;
    });
    open();
    // The picture is taken from the screen, so a window lying on top would end up in it.
    window()->raise();
    window()->activateWindow();
    // The top of the page, then its end (the warning, the answers, the unlink link).
    for (const char* end : {"", "-end"}) {
      // Far more than the page is high; the browser stops at the end, so the exact height need not
      // be known.
      if (*end) run_js(QStringLiteral("document.querySelector('main').scrollTop = 1e6"));
      // A fixed pause of 1.5 seconds for the page to be drawn and the scrolling to show, since the
      // picture takes whatever is on the screen.
      wait_until([] { return false; }, 1500);
      const QImage picture = window()->screen()->grabWindow(window()->winId()).toImage();
      ASSERT_FALSE(picture.isNull());
      // Tells early that the picture shows this page in this look, and not a blank or covered
      // window.
      EXPECT_EQ(picture.pixelColor(4, 4), look.background) << look.name << end;
      QString name = QString::fromLatin1(look.name);
      // Puts the ending before the four characters of ".png": "computer-light.png" has 18, so
      // "-end" goes in at 14 and gives "computer-light-end.png". The first round inserts nothing.
      name.insert(name.size() - 4, QString::fromLatin1(end));
      ASSERT_TRUE(picture.save(folder + QLatin1Char('/') + name));
    }
    link::close_computer_window(program->app->own_windows());
    ASSERT_TRUE(wait_until([&] { return window() == nullptr; }, 5000));
  }
}
