// The computer access window's commands without a web view: the choice checked against the
// company's limits and the file system, and what reaches the Desk, computer.json, the action log
// and the company log after each save and each answer taken back.
#include "link/computer_access.hpp"
#include "config/capability.hpp"
#include "fake_desk_workspace.hpp"
#include "link/action_log.hpp"
#include "link/computer_json.hpp"
#include "link/messages.hpp"
#include "link_fixture.hpp"
#include "platform/folders.hpp"
#include "support.hpp"
#include "vellora/agent/files.hpp"

#include <gtest/gtest.h>
#include <QTimer>
#include <fstream>

namespace {

using namespace vellora::link;
using namespace vellora::link::test;
using nlohmann::json;
namespace fs = std::filesystem;

// The folders for computer.json and the action log are found from this identifier, both by the
// code under test and by the helpers that read the files back.
const QString identifier = QStringLiteral("com.example.access-test");

// Wires a ComputerAccess to a fixture's Desk, a fake company workspace and a chooser that answers
// from a variable. Saving and logging write real files, so a test can compare four places after a
// command: the Desk through copy(), computer.json through stored(), the action log through log()
// and the company's lines through company().
struct Access {
  LinkFixture f;
  FakeDeskWorkspace ws;
  // The registry and the table have to stand before windows, which is built from them: members are
  // made in the order they are declared.
  vellora::bridge::Registry registry;
  vellora::config::CapabilityTable table = vellora::config::CapabilityTable::build({});
  // No web profile here: windows can't be made, and closing finds none.
  OwnWindows windows{nullptr, table, registry};
  vellora::bridge::Shell shell;
  std::shared_ptr<KeySeal> seal = std::make_shared<KeySeal>(link_test::test_seal());
  std::shared_ptr<ComputerAccess> access = std::make_shared<ComputerAccess>();
  // What the chooser answers: folders, an empty list (cancelled), or nothing at all.
  std::optional<QStringList> choose;
  std::vector<QString> chooser_titles;

  fs::path work, photos, notes;  // folders inside the test's home

  Access() {
    // Both callbacks do the real work under the test's identifier, and the save uses the test's
    // own seal.
    f.app->save_computer_json = [this] {
      return save_computer_json(*f.app->station.desk, identifier, *seal);
    };
    f.app->log_action = [](std::string_view kind, json data) {
      return log_action(identifier, kind, std::move(data));
    };
    access->app = f.app;
    // These are plain pointers to members of this object, and the callbacks hold this as well, so
    // an Access has to stay where it was made and outlive the commands it runs.
    access->windows = &windows;
    access->shell = &shell;
    access->chooser = [this](QWidget*,
                             QString title) -> QCoro::Task<vellora::platform::ChosenFolders> {
      chooser_titles.push_back(title);
      vellora::platform::ChosenFolders chosen;
      // Three answers are kept apart: no list at all is a chooser that vanished, an empty list is
      // a cancel, and anything else is a pick. Only the last one puts paths into the result.
      chosen.kind = !choose             ? vellora::platform::ChosenFolders::Kind::vanished
                    : choose->isEmpty() ? vellora::platform::ChosenFolders::Kind::cancelled
                                        : vellora::platform::ChosenFolders::Kind::picked;
      for (const QString& folder : choose.value_or(QStringList()))
        chosen.paths.emplace_back(folder.toStdString());
      co_return chosen;
    };
    // Links are resolved first, because the code gives back resolved folders and the expected
    // paths have to equal them even where the temporary folder is reached through a link.
    work = fs::canonical(f.root);
    // Photos lies beside work and notes lies inside it, so a grant on work covers notes but not
    // photos. The tests on pruned answers rest on this.
    photos = work.parent_path() / "photos";
    notes = work / "notes";
    fs::create_directories(photos);
    fs::create_directories(notes);
    // Starts with the widest limits: full level, running without asking allowed, whole computer
    // allowed. Tests that need less set their own.
    set_limits({desk::Level::full, true, true});
  }

  void set_limits(desk::Limits limits) {
    (void)f.app->station.desk->with([&](desk::Desk& d) {
      // The link goes in together with the limits because it points at the fake workspace, where
      // company() finds the posted lines.
      d.saved.link = desk::Link{ws.base(), "c-1", "Desk at work", "device-key"};
      d.limits = limits;
    });
  }
  void remember(std::vector<desk::Always> always) {
    (void)f.app->station.desk->with(
        [&](desk::Desk& d) { d.saved.rules.always = std::move(always); });
  }
  // Takes a snapshot that can be compared after the Desk has moved on. It carries only the choice,
  // the switch and the limits; waiters are left out, since their senders are moved and not copied.
  desk::Desk copy() const {
    return *f.app->station.desk->with([](desk::Desk& d) {
      desk::Desk out;
      out.saved = d.saved;
      out.skip = d.skip;
      out.limits = d.limits;
      return out;
    });
  }

  // Stores a task's result where a plain condition can see it. The task is moved into the
  // coroutine and lives with it; the place behind out has to outlive it.
  template <class T>
  static QCoro::Task<> keep(QCoro::Task<T> task, std::optional<T>* out) {
    *out = co_await task;
  }
  template <class T>
  T run(QCoro::Task<T> task) {
    std::optional<T> out;
    // The outer task is held in a variable until the wait is over, so the coroutine isn't
    // destroyed while it is still running.
    auto keeping = keep(std::move(task), &out);
    EXPECT_TRUE(wait_until([&] { return out.has_value(); }));
    // If the wait runs out, the result is built from a message, which fills its error. The test
    // then fails on a readable text and not on an empty optional.
    return out.value_or(T{QStringLiteral("not finished")});
  }
  Done save(desk::Picked picked) { return run(desk_save(access, std::move(picked))); }
  Done forget(std::uint64_t index) { return run(desk_forget(access, index)); }

  fs::path json_path() const { return *computer_json_path(identifier); }
  std::optional<json> stored() const {
    // No file is a different finding from a file with empty rules: it shows that nothing has been
    // saved yet.
    if (!fs::exists(json_path())) return std::nullopt;
    return json::parse(link_test::read_file(json_path()));
  }
  // The action log's entries as {kind, data}.
  std::vector<json> log() const {
    const fs::path file = fs::path(vellora::platform::data_folder(identifier).toStdString()) /
                          "audit" / "device.jsonl";
    // The log holds one JSON object to a line. If the file doesn't exist the loop doesn't run, so
    // an empty result also stands for a log never written.
    std::vector<json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const json entry = json::parse(line);
      out.push_back({entry["kind"], entry["data"]});
    }
    return out;
  }
  std::vector<std::string> company() const {
    std::vector<std::string> out;
    // A posted line without "what" shows up as "?" and makes the comparison fail; it isn't
    // dropped.
    for (const json& line : ws.log_lines()) out.push_back(line.value("what", "?"));
    return out;
  }
};

std::string text(const fs::path& path) {
  return desk::path_text(path);
}

TEST(DeskSave, RefusalsChangeNothingAnywhere) {
  Access a;
  fs::create_directories(a.work.parent_path() / "file-not-folder");
  const fs::path file = a.work / "a.txt";
  std::ofstream(file) << "x";
  const fs::path missing = a.work / "gone";
  struct Case {
    const char* name;
    desk::Limits limits;
    desk::Picked picked;
    std::string error;
  };
  // The limits that allow everything, used in the rows where the folder itself is the reason for
  // the refusal.
  const desk::Limits open{desk::Level::full, true, true};
  const std::vector<Case> cases = {
      {"company off",
       {std::nullopt, true, true},
       {{{a.work, desk::Level::look}}, std::nullopt, false},
       "An owner has turned computer access off for you."},
      {"whole not allowed",
       {desk::Level::full, true, false},
       {{}, desk::Level::look, false},
       "Only folders you pick can be opened. An owner can allow the whole computer."},
      {"skip not allowed",
       {desk::Level::full, false, true},
       {{{a.work, desk::Level::change}}, std::nullopt, true},
       "An owner has to allow running without asking."},
      // The first folder is fine; the second fails, so nothing is kept of the first either.
      {"missing folder",
       open,
       {{{a.work, desk::Level::look}, {missing, desk::Level::look}}, std::nullopt, false},
       text(missing) + ": Not found."},
      {"a file",
       open,
       {{{file, desk::Level::look}}, std::nullopt, false},
       text(file) + ": Expected a folder."},
      {"system folder",
       open,
       {{{"/etc", desk::Level::look}}, std::nullopt, false},
       "/etc: System folders are off limits."},
      {"relative",
       open,
       {{{"granted", desk::Level::look}}, std::nullopt, false},
       "granted: Give the full path, starting from a drive or a shared folder."},
  };
  // The rows share one Access without a reset. That works because a refused save leaves no trace,
  // so a row that did leave one would also fail the checks of the rows after it.
  for (const Case& c : cases) {
    a.set_limits(c.limits);
    // Taken after the limits are set, so the comparison below sees only what the save did.
    const desk::Desk before = a.copy();
    const Done done = a.save(c.picked);
    ASSERT_FALSE(done.ok()) << c.name;
    EXPECT_EQ(done.error->toStdString(), c.error) << c.name;
    const desk::Desk after = a.copy();
    EXPECT_EQ(after.saved, before.saved) << c.name;
    EXPECT_EQ(after.skip, before.skip) << c.name;
    EXPECT_FALSE(a.stored()) << c.name;
    EXPECT_TRUE(a.log().empty()) << c.name;
    EXPECT_TRUE(a.company().empty()) << c.name;
  }
}

TEST(DeskSave, StoresCappedDeduplicatedFoldersAndPrunesAnswersOutsideThem) {
  Access a;
  // The company allows no more than change, and so the full level asked for on work below has to
  // come out lower.
  a.set_limits({desk::Level::change, false, true});
  fs::create_symlink(a.work, a.photos.parent_path() / "work-link");
  // Of the four answers, the one on work and the one on notes lie in a kept folder. Photos is
  // beside them, and the parent of work is wider than what is granted, so these two have to go.
  a.remember({{a.work, desk::ActionKind::change, std::nullopt},
              {a.notes, desk::ActionKind::run, "npm test"},
              {a.photos, desk::ActionKind::remove, std::nullopt},
              {a.work.parent_path(), desk::ActionKind::change, std::nullopt}});
  // The first three entries are one folder, named directly, through a link and by way of notes/..
  // again. The first entry decides the level: full, capped to change, although both repeats ask
  // only for look. Notes lies inside work but is a folder of its own, so it keeps its entry and
  // its lower level.
  const Done done = a.save({{{a.work, desk::Level::full},
                             {a.photos.parent_path() / "work-link", desk::Level::look},
                             {a.work / "notes" / "..", desk::Level::look},
                             {a.notes, desk::Level::look}},
                            std::nullopt,
                            false});
  ASSERT_TRUE(done.ok()) << done.error->toStdString();

  // One entry per folder, at the first entry's level, capped at the company's.
  const desk::Desk d = a.copy();
  const std::vector<desk::FolderGrant> expected{{a.work, desk::Level::change},
                                                {a.notes, desk::Level::look}};
  EXPECT_EQ(d.saved.rules.folders, expected);
  EXPECT_EQ(d.saved.rules.whole, std::nullopt);
  EXPECT_TRUE(d.saved.chosen);
  EXPECT_FALSE(d.saved.rules.skip);
  // Answers in a kept folder (itself or below) stay; the others go.
  const std::vector<desk::Always> kept{{a.work, desk::ActionKind::change, std::nullopt},
                                       {a.notes, desk::ActionKind::run, "npm test"}};
  EXPECT_EQ(d.saved.rules.always, kept);

  const json file = *a.stored();
  EXPECT_EQ(file["chosen"], true);
  EXPECT_EQ(file["rules"]["folders"],
            json::parse(R"([{"root":")" + text(a.work) + R"(","level":"change"},{"root":")" +
                        text(a.notes) + R"(","level":"look"}])"));
  EXPECT_EQ(file["rules"]["always"].size(), 2u);
  EXPECT_EQ(file["rules"]["skip"], false);

  // A single save writes a single entry, with the folders as they were stored: resolved, without
  // repeats and capped.
  const std::vector<json> log = a.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0][0], "access_set");
  EXPECT_EQ(log[0][1], (json{{"folders",
                              {{{"level", "change"}, {"root", text(a.work)}},
                               {{"level", "look"}, {"root", text(a.notes)}}}},
                             {"skip", false},
                             {"whole", nullptr}}));
  // The company reads the levels in words, and it reads the level that was granted, not the full
  // access that was asked for.
  EXPECT_EQ(a.company(),
            (std::vector<std::string>{"Opened " + text(a.work) + " (Look and change), " +
                                      text(a.notes) + " (Look only)"}));
}

TEST(DeskSave, WholeComputerKeepsEveryAnswerAndNothingClosesEverything) {
  Access a;
  // Neither folder lies in notes, the only folder picked below. The answers survive because the
  // whole computer is opened along with it.
  const std::vector<desk::Always> answers{{a.photos, desk::ActionKind::remove, std::nullopt},
                                          {"/srv/elsewhere", desk::ActionKind::run, "make"}};
  a.remember(answers);
  ASSERT_TRUE(a.save({{{a.notes, desk::Level::look}}, desk::Level::change, false}).ok());
  desk::Desk d = a.copy();
  EXPECT_EQ(d.saved.rules.whole, desk::Level::change);
  EXPECT_EQ(d.saved.rules.always, answers);
  EXPECT_EQ((*a.stored())["rules"]["whole"], "change");

  // Nothing chosen: everything is closed and every answer goes.
  ASSERT_TRUE(a.save({{}, std::nullopt, false}).ok());
  d = a.copy();
  EXPECT_TRUE(d.saved.rules.folders.empty());
  EXPECT_EQ(d.saved.rules.whole, std::nullopt);
  EXPECT_TRUE(d.saved.rules.always.empty());
  // An empty choice is still a choice: chosen stays true, which keeps a computer closed on purpose
  // apart from one where nobody has chosen yet.
  EXPECT_TRUE(d.saved.chosen);
  const json file = *a.stored();
  EXPECT_EQ(file["rules"]["folders"], json::array());
  EXPECT_EQ(file["rules"]["always"], json::array());
  EXPECT_EQ(file["rules"]["whole"], nullptr);
  // Closing everything is logged just like opening, so the second entry is there with an empty
  // list.
  const std::vector<json> log = a.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1][1], (json{{"folders", json::array()}, {"skip", false}, {"whole", nullptr}}));
  EXPECT_EQ(a.company(), (std::vector<std::string>{"Opened the whole computer (Look and change), " +
                                                       text(a.notes) + " (Look only)",
                                                   "Closed everything on this computer"}));
}

TEST(DeskSave, RunningWithoutAskingIsPostedOnlyWhenItChanges) {
  Access a;
  struct Step {
    bool skip;
    std::vector<std::string> lines;  // the company lines this save adds
  };
  // Every save posts this line, even when the folders are the same as before; only the line about
  // the switch depends on a change.
  const std::string summary = "Opened " + text(a.work) + " (Full access)";
  // The switch begins off and goes on, on, off, off. The first and third saves change it and post
  // two lines; the second and fourth repeat it and post only the summary.
  for (const Step& s :
       {Step{true, {summary, "Turned on running without asking, until the app closes"}},
        Step{true, {summary}}, Step{false, {summary, "Turned off running without asking"}},
        Step{false, {summary}}}) {
    // The workspace keeps all lines it has received, so the number before the save marks where
    // this step's own lines begin.
    const std::size_t before = a.company().size();
    ASSERT_TRUE(a.save({{{a.work, desk::Level::full}}, std::nullopt, s.skip}).ok());
    const std::vector<std::string> lines = a.company();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + std::ptrdiff_t(before), lines.end()),
              s.lines);
    EXPECT_EQ(a.copy().skip, s.skip);
    // The file never turns it on; the log keeps what the person chose.
    EXPECT_EQ((*a.stored())["rules"]["skip"], false);
    // So the switch is found in three places with two meanings: the Desk and the log follow the
    // person's choice, while the stored file stays at false.
    EXPECT_EQ(a.log().back()[1]["skip"], s.skip);
  }
}

TEST(DeskForget, TakesBackOneAnswerAndAnIndexPastTheEndChangesNothing) {
  Access a;
  a.remember({{a.work, desk::ActionKind::change, std::nullopt},
              {a.notes, desk::ActionKind::run, "npm test"},
              {a.photos, desk::ActionKind::remove, std::nullopt}});
  // With three answers, 3 is the first index past the end. The other value is the largest a 64-bit
  // number can hold, where a check that adds one would wrap round to 0. Both calls report success,
  // since there is nothing left to take back.
  for (std::uint64_t past : {std::uint64_t(3), std::uint64_t(-1)}) {
    ASSERT_TRUE(a.forget(past).ok());
    EXPECT_EQ(a.copy().saved.rules.always.size(), 3u);
    EXPECT_FALSE(a.stored());
    EXPECT_TRUE(a.log().empty());
    EXPECT_TRUE(a.company().empty());
  }
  // The list is work, notes, photos. Taking index 1 removes notes and leaves work, photos; taking
  // index 1 again removes photos. The log and the company's lines below follow that order.
  ASSERT_TRUE(a.forget(1).ok());
  ASSERT_TRUE(a.forget(1).ok());  // the later one moved up
  EXPECT_EQ(a.copy().saved.rules.always,
            (std::vector<desk::Always>{{a.work, desk::ActionKind::change, std::nullopt}}));
  EXPECT_EQ((*a.stored())["rules"]["always"],
            json::parse(R"([{"root":")" + text(a.work) + R"(","kind":"change","command":null}])"));
  const std::vector<json> log = a.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], (json{"always_removed",
                          {{"in", text(a.notes)}, {"kind", "run"}, {"command", "npm test"}}}));
  // The remove kind is written as "delete" in the log, and an answer without a command has null
  // there.
  EXPECT_EQ(log[1], (json{"always_removed",
                          {{"in", text(a.photos)}, {"kind", "delete"}, {"command", nullptr}}}));
  // The company learns the folder but not the command: "npm test" is in the action log only.
  EXPECT_EQ(a.company(),
            (std::vector<std::string>{"Took back an \"always\" answer in " + text(a.notes),
                                      "Took back an \"always\" answer in " + text(a.photos)}));
}

TEST(DeskSave, SaveFailureIsTheMessageAndNothingIsLogged) {
  Access a;
  // computer.json can't be written: its folder is a file.
  const fs::path folder = a.json_path().parent_path();
  // Only the level above is created as a folder. A plain file then takes the name of the folder
  // computer.json needs, so the folder can't be made and the write has to fail.
  fs::create_directories(folder.parent_path());
  std::ofstream(folder) << "in the way";
  const Done done = a.save({{{a.work, desk::Level::look}}, std::nullopt, false});
  ASSERT_FALSE(done.ok());
  EXPECT_FALSE(done.error->isEmpty());
  // The company hears of a choice only once it is in the file, so a failed write posts nothing.
  EXPECT_TRUE(a.company().empty());
  // The Desk holds the new choice; the file does not.
  EXPECT_EQ(a.copy().saved.rules.folders.size(), 1u);
}

TEST(DeskView, ReadsTheDeskAtOnce) {
  Access a;
  (void)a.f.app->station.desk->with([&](desk::Desk& d) {
    // The byte FF can't occur in UTF-8, and JSON text has to be valid UTF-8. The view therefore
    // shows the replacement character, the bytes EF BF BD, in both path and name.
    d.saved.rules.folders = {{a.work, desk::Level::change}, {"/w/\xff", desk::Level::look}};
    // The limits below don't allow the whole computer, yet the view still reports this level: it
    // shows the stored rules and the limits side by side and doesn't cap one by the other.
    d.saved.rules.whole = desk::Level::look;
    d.saved.rules.skip = true;  // read from a file: it turns nothing on
    d.saved.rules.always = {{a.notes, desk::ActionKind::run, "make"}};
    d.saved.chosen = true;
    d.trouble = "VELLORA answered with an error (500). Trying again.";
    d.now = "Read a.txt";
    d.limits = {desk::Level::change, true, false};
  });
  // The second argument comes back as "night". The third is used as the name only when there is no
  // link, so here the link's "Desk at work" wins.
  const json view = *desk_view(a.f.app->station, true, "Own name");
  EXPECT_EQ(view,
            (json{{"linked", true},
                  {"name", "Desk at work"},
                  {"chosen", true},
                  {"limits", {{"level", "change"}, {"may_skip", true}, {"whole", false}}},
                  {"skip", false},
                  {"trouble", "VELLORA answered with an error (500). Trying again."},
                  {"now", "Read a.txt"},
                  {"night", true},
                  {"mac", false},
                  {"sandboxed", false},
                  {"folders",
                   {{{"path", text(a.work)}, {"name", text(a.work)}, {"level", "change"}},
                    {{"path", "/w/\xEF\xBF\xBD"}, {"name", "/w/\xEF\xBF\xBD"}, {"level", "look"}}}},
                  {"whole", "look"},
                  {"always", {{{"in", text(a.notes)}, {"kind", "run"}, {"command", "make"}}}}}));
  // Not linked: the computer's own name, nothing open, no limits.
  (void)a.f.app->station.desk->with([](desk::Desk& d) { d = desk::Desk{}; });
  const json bare = *desk_view(a.f.app->station, false, "Own name");
  EXPECT_EQ(bare["linked"], false);
  EXPECT_EQ(bare["name"], "Own name");
  EXPECT_EQ(bare["limits"]["level"], nullptr);
  EXPECT_EQ(bare["whole"], nullptr);
  EXPECT_EQ(bare["folders"], json::array());
}

// A folder whose name holds a right-to-left override is shown with the control written out (in
// the page's rows and in what the company reads), while the page sends back, and the Desk keeps,
// the folder's real path.
TEST(DeskView, ControlsInPathsNamesAndCommandsAreWrittenOut) {
  Access a;
  const std::string rlo = "\u202E";
  // The control sits in the middle of a real folder's name, since picking and saving check that
  // the folder exists.
  const fs::path odd = a.work / ("invoice" + rlo + "fdp");
  fs::create_directories(odd);
  const std::string shown = text(a.work) + "/invoice<U+202E>fdp";
  const std::string command = "echo done #" + rlo + " txt.troper weiv";

  a.choose = QStringList{QString::fromStdString(odd.string())};
  const PickedFolders picked = a.run(desk_pick(a.access));
  ASSERT_FALSE(picked.error) << picked.error->toStdString();
  // The two fields differ on purpose: the path is what the page has to send back to find the
  // folder, and the name is only for showing.
  EXPECT_EQ(picked.folders, (json{{{"path", text(odd)}, {"name", shown}}}));

  ASSERT_TRUE(a.save({{{odd, desk::Level::full}}, std::nullopt, false}).ok());
  // The Desk keeps the real path. If it stored the shown form, the grant would name a folder that
  // doesn't exist.
  EXPECT_EQ(a.copy().saved.rules.folders,
            (std::vector<desk::FolderGrant>{{odd, desk::Level::full}}));
  a.remember({{odd, desk::ActionKind::run, command}, {odd, desk::ActionKind::change, {}}});
  (void)a.f.app->station.desk->with(
      [&](desk::Desk& d) { d.saved.link->name = "Desk\u200B at work"; });

  const json view = *desk_view(a.f.app->station, false, "Own name");
  // The computer's name in the link is treated the same way; here it holds a zero-width space,
  // which nobody could see.
  EXPECT_EQ(view["name"], "Desk<U+200B> at work");
  EXPECT_EQ(view["folders"], (json{{{"path", text(odd)}, {"name", shown}, {"level", "full"}}}));
  // The "in" field of an answer is for showing only. The page takes an answer back by its index,
  // as forget(0) does below, and needs no real path for that.
  EXPECT_EQ(
      view["always"],
      (json{{{"in", shown}, {"kind", "run"}, {"command", "echo done #<U+202E> txt.troper weiv"}},
            {{"in", shown}, {"kind", "change"}, {"command", nullptr}}}));

  ASSERT_TRUE(a.forget(0).ok());
  EXPECT_EQ(a.company(), (std::vector<std::string>{"Opened " + shown + " (Full access)",
                                                   "Took back an \"always\" answer in " + shown}));
  // The action log keeps the real path: it records what was done, not what was shown.
  EXPECT_EQ(a.log().back()[1]["in"], text(odd));

  // A refused folder is named as shown, too.
  const Done refused = a.save({{{odd / ("gone" + rlo), desk::Level::look}}, std::nullopt, false});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->toStdString(), shown + "/gone<U+202E>: Not found.");
}

TEST(DeskPick, ChecksEveryChosenFolder) {
  Access a;
  // The link lies in photos and leads to notes, so the pick has to come back as notes, the folder
  // that would really be opened.
  fs::create_symlink(a.notes, a.photos / "notes-link");
  struct Case {
    const char* name;
    std::optional<QStringList> chosen;
    std::optional<std::string> error;
    json folders;
  };
  const QString work = QString::fromStdString(a.work.string());
  // A cancel is no error and gives an empty list, while a chooser that never answers is one. One
  // bad folder fails the whole pick, even with a good one before it. These messages don't name the
  // folder, unlike those of a refused save, which begin with its path.
  const std::vector<Case> cases = {
      {"cancelled", QStringList{}, std::nullopt, json::array()},
      {"no answer", std::nullopt, "Something went wrong in the app. Try again.", nullptr},
      {"two, one through a link",
       QStringList{work, QString::fromStdString((a.photos / "notes-link").string())},
       std::nullopt,
       {{{"path", text(a.work)}, {"name", text(a.work)}},
        {{"path", text(a.notes)}, {"name", text(a.notes)}}}},
      {"a system folder", QStringList{work, QStringLiteral("/usr")},
       "System folders are off limits.", nullptr},
      {"gone", QStringList{work + QStringLiteral("/gone")}, "Not found.", nullptr},
  };
  for (const Case& c : cases) {
    a.choose = c.chosen;
    const PickedFolders picked = a.run(desk_pick(a.access));
    EXPECT_EQ(picked.error ? std::optional(picked.error->toStdString()) : std::nullopt, c.error)
        << c.name;
    // Rows that expect an error have no folders to compare, so their last column is only a filler.
    if (!c.error) {
      EXPECT_EQ(picked.folders, c.folders) << c.name;
    }
  }
  EXPECT_EQ(a.chooser_titles.front(), QStringLiteral("Pick the folders VELL may open"));
}

TEST(DeskOpen, WaitersAreAnsweredByTheClosingWithWhatIsOpen) {
  Access a;
  // No window can be made here: the call fails and its waiter stays for the next closing.
  const Opened failed = a.run(desk_open(a.access));
  ASSERT_TRUE(failed.error);
  // A second waiter whose receiving end the test keeps, so it can see which answer the closing
  // gives.
  auto channel = vellora::core::one_shot<bool>();
  (void)a.f.app->station.desk->with(
      [&](desk::Desk& d) { d.waiters.push_back(std::move(channel.sender)); });
  // No folder is open at this point, so the answer true further down can come only from the whole
  // computer being opened.
  EXPECT_EQ(a.copy().saved.rules.folders.size(), 0u);
  (void)a.f.app->station.desk->with(
      [&](desk::Desk& d) { d.saved.rules.whole = desk::Level::look; });
  answer_window_waiters(a.f.app->station);
  EXPECT_EQ(channel.receiver.wait(), std::optional(true));
  // Answering also takes the waiters off the list, including the one left by the failed call
  // above, so a later closing doesn't find them again.
  EXPECT_TRUE(a.f.app->station.desk->with([](desk::Desk& d) { return d.waiters.empty(); }).value());
}

TEST(DeskSave, BrokenDeskRefusesEveryCommand) {
  Access a;
  auto channel = vellora::core::one_shot<bool>();
  (void)a.f.app->station.desk->with([&](desk::Desk& d) {
    d.saved.rules.always = {{a.work, desk::ActionKind::change, std::nullopt}};
    d.waiters.push_back(std::move(channel.sender));
  });
  // The answer and the waiter have to be in place before this. From here on the four commands
  // below refuse with the same message, whatever they were asked to do.
  a.f.app->station.desk->lock()->mark_broken();
  const std::string broken = "Something went wrong in the app. Try again.";
  EXPECT_EQ(a.save({{{a.work, desk::Level::look}}, std::nullopt, false}).error->toStdString(),
            broken);
  EXPECT_EQ(a.forget(0).error->toStdString(), broken);
  EXPECT_EQ(desk_view(a.f.app->station, false, "x").error().toStdString(), broken);
  EXPECT_EQ(a.run(desk_open(a.access)).error->toStdString(), broken);
  // The closing does nothing: the waiter is neither answered nor dropped.
  answer_window_waiters(a.f.app->station);
  EXPECT_FALSE(channel.receiver.wait_for(std::chrono::milliseconds(50)).has_value());
  // These checks read files and not the Desk, so they still work now that it is broken.
  EXPECT_FALSE(a.stored());
  EXPECT_TRUE(a.log().empty());
}

TEST(DeskSave, SummaryLineTable) {
  struct Case {
    std::vector<desk::FolderGrant> folders;
    std::optional<desk::Level> whole;
    std::string line;
  };
  // With nothing open the line says so. Otherwise the whole computer comes first and the folders
  // follow in their given order, each with its level in words. The last row has a byte that isn't
  // UTF-8, which appears as the replacement character because the line is sent as text.
  for (const Case& c : {
           Case{{}, std::nullopt, "Closed everything on this computer"},
           Case{{}, desk::Level::full, "Opened the whole computer (Full access)"},
           Case{{{"/a", desk::Level::look}, {"/b c", desk::Level::full}},
                std::nullopt,
                "Opened /a (Look only), /b c (Full access)"},
           Case{{{"/\xff", desk::Level::change}},
                desk::Level::look,
                "Opened the whole computer (Look only), /\xEF\xBF\xBD (Look and change)"},
       })
    EXPECT_EQ(summary_line(c.folders, c.whole), c.line);
}

}  // namespace
