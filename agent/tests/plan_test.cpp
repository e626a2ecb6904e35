#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "test_dir.hpp"
#include "vellora/agent/decode.hpp"
#include "vellora/agent/files.hpp"
#include "vellora/agent/guards.hpp"
#include "vellora/agent/known_folders.hpp"
#include "vellora/agent/plan.hpp"
#include "vellora/agent/scope.hpp"

namespace fs = std::filesystem;
using desk::ActionKind;
using desk::Call;
using desk::DeskError;
using desk::Level;
using desk::Plan;

namespace {

// A temporary home folder holding a granted folder "work"; HOME points at it for the test, so the
// home and drive-root rules are exercised without touching the real home.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top = fs::canonical(dir.path());
    home = top / "home";
    work = home / "work";
    fs::create_directories(work);
    if (const char* old = std::getenv("HOME")) saved_home = old;
    setenv("HOME", home.c_str(), 1);
    scope.limits.level = Level::full;
    scope.grants = {{work, Level::full}};
  }
  void TearDown() override {
    if (saved_home)
      setenv("HOME", saved_home->c_str(), 1);
    else
      unsetenv("HOME");
  }

  static void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  desk::DeskResult<Plan> plan(Call::Variant v) const {
    return desk::plan_call(scope, Call{std::move(v)});
  }

  // The refusal text of a call that must be refused.
  std::string refusal(Call::Variant v) const {
    auto p = plan(std::move(v));
    if (p) return "planned: " + p->title;
    return p.error().text();
  }

  testing_support::TestDir dir;
  fs::path top, home, work;
  std::optional<std::string> saved_home;
  desk::Scope scope;
};

}  // namespace

TEST_F(PlanTest, EverywhereUsesTheFirstOpenRoot) {
  desk::Scope closed;
  closed.limits.level = Level::full;
  auto nothing = desk::plan_call(closed, Call{Call::List{"everywhere"}});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), DeskError::of(DeskError::Kind::NotShared));
  // A blank search is refused before anything else, even with nothing open.
  auto blank = desk::plan_call(closed, Call{Call::Find{" / ", " ", ""}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "Say what to look for.");

  scope.grants = {{top / "missing", Level::full}, {work, Level::look}};
  auto list = plan(Call::List{"  everywhere "});
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->title, "Look at what is open");
  EXPECT_EQ(list->target, work);
  EXPECT_EQ(list->root, work);
  EXPECT_EQ(list->folder, work);
  EXPECT_TRUE(list->may_always);
  EXPECT_EQ(list->kind, ActionKind::look);
  auto find = plan(Call::Find{"", "report", ""});
  ASSERT_TRUE(find);
  EXPECT_EQ(find->title, "Search everything that is open");

  // The whole computer's root is open too, but "always" is never offered for a whole drive.
  scope.grants.clear();
  scope.whole = Level::look;
  scope.limits.whole = true;
  auto whole = plan(Call::List{"/"});
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->target, fs::path("/"));
  EXPECT_FALSE(whole->may_always);
}

TEST_F(PlanTest, LookingCalls) {
  write_file(work / "a.txt", "hello\n");
  fs::create_directories(work / "Sub");

  auto list = plan(Call::List{work.string()});
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(*list, (Plan{"Look in work", work, "", work, work, std::nullopt, std::nullopt, true,
                         ActionKind::look}));

  auto find = plan(Call::Find{(work / "Sub").string(), "", "needle"});
  ASSERT_TRUE(find) << find.error().text();
  EXPECT_EQ(find->title, "Search Sub");
  EXPECT_EQ(find->folder, work / "Sub");

  auto read = plan(Call::Read{"~/work/a.txt", 0});
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->title, "Read a.txt");
  EXPECT_EQ(read->target, work / "a.txt");
  EXPECT_EQ(read->folder, work / "a.txt");
  EXPECT_EQ(read->kind, ActionKind::look);

  EXPECT_EQ(refusal(Call::Find{work.string(), " ", "\t"}), "Say what to look for.");
  EXPECT_EQ(refusal(Call::Find{"everywhere", "\u2003", "\u00A0"}), "Say what to look for.");
  EXPECT_EQ(refusal(Call::List{(work / "a.txt").string()}), "Expected a folder.");
  EXPECT_EQ(refusal(Call::Find{(work / "a.txt").string(), "x", ""}), "Expected a folder.");
  EXPECT_EQ(refusal(Call::Read{work.string(), 0}), "Expected a file.");
  EXPECT_EQ(refusal(Call::Read{(work / "none.txt").string(), 0}), "Not found.");
}

TEST_F(PlanTest, WriteMakesANewFileUnderAFreeName) {
  auto fresh = plan(Call::Write{(work / "new.txt").string(), "text", false});
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(*fresh, (Plan{"Make new.txt", work / "new.txt", "text", work, work, std::nullopt,
                          std::nullopt, true, ActionKind::change}));

  // Missing folders on the way are fine: they are made when the call runs.
  auto deep = plan(Call::Write{(work / "x" / "y" / "n.txt").string(), "", false});
  ASSERT_TRUE(deep) << deep.error().text();
  EXPECT_EQ(deep->target, work / "x" / "y" / "n.txt");
  EXPECT_EQ(deep->folder, work / "x" / "y");

  write_file(work / "a.txt", "old\n");
  auto taken = plan(Call::Write{(work / "a.txt").string(), "new\n", false});
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->title, "Make a (2).txt");
  EXPECT_EQ(taken->target, work / "a (2).txt");
  EXPECT_FALSE(taken->digest);

  auto replace = plan(Call::Write{(work / "a.txt").string(), "new\n", true});
  ASSERT_TRUE(replace) << replace.error().text();
  EXPECT_EQ(replace->title, "Change a.txt");
  EXPECT_EQ(replace->detail, "@@ -1 +1 @@\n-old\n+new\n");
  EXPECT_EQ(replace->digest, desk::sha256_hex(std::string_view("old\n")));
  EXPECT_EQ(replace->kind, ActionKind::change);

  // replace on a path that is not there makes the file.
  auto absent = plan(Call::Write{(work / "b.txt").string(), "x", true});
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->title, "Make b.txt");
}

TEST_F(PlanTest, FreeNamesRunOutAfter999) {
  write_file(work / "r.txt", "");
  for (int i = 2; i <= 998; ++i) write_file(work / ("r (" + std::to_string(i) + ").txt"), "");
  auto last = plan(Call::Write{(work / "r.txt").string(), "x", false});
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(last->title, "Make r (999).txt");
  write_file(work / "r (999).txt", "");
  EXPECT_EQ(refusal(Call::Write{(work / "r.txt").string(), "x", false}),
            DeskError::of(DeskError::Kind::Exists).text());
}

TEST_F(PlanTest, WriteContentLimitAndDetailShortening) {
  const std::string target = (work / "big.txt").string();
  const std::size_t mib = 1024 * 1024;
  EXPECT_TRUE(plan(Call::Write{target, std::string(2 * mib, 'a'), false}));
  const struct {
    std::size_t bytes;
    std::uint64_t shown;
  } over[] = {{2 * mib + 1, 3}, {3 * mib, 3}, {3 * mib + 1, 4}};
  for (const auto& c : over) {
    auto p = plan(Call::Write{target, std::string(c.bytes, 'a'), false});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), DeskError::too_big(c.shown, 2)) << c.bytes;
  }

  auto long_text = plan(Call::Write{target, std::string(30'000, 'a'), false});
  ASSERT_TRUE(long_text);
  EXPECT_EQ(long_text->detail, std::string(20'000, 'a') + "\n… and 10000 more characters");

  // A cut inside a two-byte character moves back to the character's start.
  const std::string wide = std::string(19'999, 'a') + "\u00E9" + std::string(100, 'b');
  auto cut = plan(Call::Write{target, wide, false});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->detail, std::string(19'999, 'a') + "\n… and 101 more characters");

  auto exact = plan(Call::Write{target, std::string(20'000, 'a'), false});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->detail, std::string(20'000, 'a'));
}

TEST_F(PlanTest, EditRefusals) {
  write_file(work / "notes.txt", "one two two\n");
  write_file(work / ".Git" / "config", "[core]\n");
  write_file(work / "repo" / ".git" / "HEAD", "ref\n");
  // An ordinary name: only the content shows what it holds, which no question may show.
  write_file(work / "memo.txt", "email: ann@example.com\npassword: hunter2\n");
  const std::string notes = (work / "notes.txt").string();
  const std::string memo = (work / "memo.txt").string();
  const char* secret =
      "That looks like a file of passwords or keys. It is never opened or changed, and never "
      "leaves this computer.";
  const struct {
    Call::Variant call;
    const char* text;
  } cases[] = {
      {Call::Edit{notes, "one", "one"}, "That changes nothing."},
      {Call::Write{notes, "one two two\n", true}, "That changes nothing."},
      {Call::Edit{notes, "", "x"}, "Say which words to change."},
      {Call::Edit{notes, "three", "x"}, "Those words aren't in the file. Read it again."},
      {Call::Edit{notes, "two", "x"},
       "Those words are in the file 2 times. Give more of the text around them."},
      {Call::Edit{(work / ".Git" / "config").string(), "core", "x"},
       "Git's own files aren't edited directly. Run a git command instead."},
      {Call::Write{(work / "repo" / ".git" / "HEAD").string(), "x", true},
       "Git's own files aren't edited directly. Run a git command instead."},
      {Call::Edit{memo, "hunter2", "hunter3"}, secret},
      {Call::Write{memo, "new text\n", true}, secret},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.call), c.text) << c.text;

  // Matches are counted without overlaps, from the start.
  write_file(work / "a.txt", "aaa\n");
  auto overlap = plan(Call::Edit{(work / "a.txt").string(), "aa", "b"});
  ASSERT_TRUE(overlap) << overlap.error().text();
  EXPECT_EQ(overlap->detail, "@@ -1 +1 @@\n-aaa\n+ba\n");

  // A file that is not plain text is refused by the text read.
  write_file(work / "bin.dat", std::string("a\0b", 3));
  EXPECT_EQ(refusal(Call::Edit{(work / "bin.dat").string(), "a", "b"}),
            "Only plain text files can be edited here. Make a new file instead.");
}

TEST_F(PlanTest, EditPlanAndItsContent) {
  std::string text;
  for (int i = 1; i <= 20; ++i) text += "row " + std::to_string(i) + "\n";
  write_file(work / "t.txt", text);
  Call edit{Call::Edit{(work / "t.txt").string(), "row 10\n", "row ten\n"}};
  auto p = desk::plan_call(scope, edit);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->title, "Change t.txt");
  EXPECT_EQ(p->detail, "@@ -8,5 +8,5 @@\n row 8\n row 9\n-row 10\n+row ten\n row 11\n row 12\n");
  EXPECT_EQ(p->folder, work);
  EXPECT_FALSE(p->to);
  EXPECT_TRUE(p->may_always);

  auto content = desk::edit_content(edit, work / "t.txt");
  ASSERT_TRUE(content);
  EXPECT_EQ(content->current, text);
  EXPECT_EQ(content->digest, p->digest);
  EXPECT_NE(content->next.find("row ten\n"), std::string::npos);

  // Over-long lines are broken before the texts are compared.
  const std::string long_line = std::string(300, 'q') + "\n";
  write_file(work / "long.txt", long_line);
  auto wrapped = plan(Call::Edit{(work / "long.txt").string(), "qqq\n", "qqr\n"});
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->detail,
            desk::line_diff(desk::wrap_long_lines(long_line),
                            desk::wrap_long_lines(std::string(297, 'q') + "qqr\n")));
  EXPECT_NE(wrapped->detail.find("\u21A9"), std::string::npos);
}

TEST_F(PlanTest, FolderCalls) {
  auto made = plan(Call::Folder{(work / "New").string()});
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->title, "Make the folder New");
  EXPECT_EQ(made->kind, ActionKind::change);
  EXPECT_EQ(made->folder, work);
  write_file(work / "f", "");
  EXPECT_EQ(refusal(Call::Folder{(work / "f").string()}),
            DeskError::of(DeskError::Kind::Exists).text());
  EXPECT_EQ(refusal(Call::Folder{(work / "f" / "below").string()}), "Expected a folder.");
}

TEST_F(PlanTest, CopyIntoAFolderTakesAFreeName) {
  write_file(work / "a.txt", "a\n");
  fs::create_directories(work / "Out");
  auto copy = plan(Call::Copy{(work / "a.txt").string(), (work / "Out").string()});
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(
      *copy,
      (Plan{"Copy a.txt", work / "a.txt",
            "From " + (work / "a.txt").string() + "\nTo " + (work / "Out" / "a.txt").string(), work,
            work / "Out", work / "Out" / "a.txt", std::nullopt, true, ActionKind::change}));

  write_file(work / "Out" / "a.txt", "");
  auto again = plan(Call::Copy{(work / "a.txt").string(), (work / "Out").string()});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->to, work / "Out" / "a (2).txt");

  fs::create_directories(work / "Sub" / "Inner");
  EXPECT_EQ(refusal(Call::Copy{(work / "Sub").string(), (work / "Sub").string()}),
            "A folder can't go inside itself.");
  EXPECT_EQ(refusal(Call::Copy{(work / "Sub").string(), (work / "Sub" / "Inner").string()}),
            "A folder can't go inside itself.");

  // The copy source is read: content holding a key is refused.
  write_file(work / "aws.txt", "key = AKIAABCDEFGHIJKLMNOP\n");
  EXPECT_EQ(refusal(Call::Copy{(work / "aws.txt").string(), (work / "Out").string()}),
            "That looks like a file of passwords or keys. It is never opened or changed, and "
            "never leaves this computer.");
}

TEST_F(PlanTest, CopyOfAFileOver500MiBIsRefused) {
  const fs::path big = work / "huge.bin";
  { std::ofstream(big, std::ios::binary).put('x'); }
  fs::resize_file(big, 500ULL * 1024 * 1024 + 1);  // sparse: nothing is written
  auto p = plan(Call::Copy{big.string(), (work / "copy.bin").string()});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), DeskError::too_big(501, 500));
}

TEST_F(PlanTest, MoveRulesAndAlwaysFolder) {
  fs::create_directories(work / "A" / "deep");
  fs::create_directories(work / "B");
  write_file(work / "A" / "f.txt", "f\n");
  const fs::path other = home / "other";
  fs::create_directories(other);
  scope.grants.push_back({other, Level::change});

  EXPECT_EQ(refusal(Call::Move{work.string(), (other / "w").string()}),
            "That is the folder you opened to VELL. Move something inside it instead.");
  EXPECT_EQ(refusal(Call::Move{(work / "A").string(), (work / "A" / "deep" / "x").string()}),
            "A folder can't go inside itself.");

  const struct {
    fs::path to;
    fs::path folder;
    bool may_always;
  } cases[] = {
      // A rename in place: both parents are the same folder.
      {work / "A" / "g.txt", work / "A", true},
      // Down into a sub-folder: the "always" folder is the source's folder.
      {work / "A" / "deep" / "f.txt", work / "A", true},
      // Up to the grant: the destination's folder, which holds the source's.
      {work / "f.txt", work, true},
      // Across to a sibling: neither folder holds the other.
      {work / "B" / "f.txt", work / "B", false},
      // Into another grant.
      {other / "f.txt", other, false},
  };
  for (const auto& c : cases) {
    auto p = plan(Call::Move{(work / "A" / "f.txt").string(), c.to.string()});
    ASSERT_TRUE(p) << c.to << ": " << p.error().text();
    EXPECT_EQ(p->title, "Move f.txt");
    EXPECT_EQ(p->to, c.to);
    EXPECT_EQ(p->folder, c.folder) << c.to;
    EXPECT_EQ(p->may_always, c.may_always) << c.to;
  }

  // A move needs change at the source.
  scope.grants = {{work, Level::look}};
  EXPECT_EQ(refusal(Call::Move{(work / "A" / "f.txt").string(), (work / "g.txt").string()}),
            "work is set to Look only for that folder. This needs Look and change.");
}

TEST_F(PlanTest, DeleteRules) {
  write_file(work / "a.txt", "a\n");
  auto file = plan(Call::Delete{(work / "a.txt").string()});
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(*file, (Plan{"Move a.txt to the Trash", work / "a.txt", "", work, work, std::nullopt,
                         std::nullopt, true, ActionKind::remove}));

  EXPECT_EQ(refusal(Call::Delete{work.string()}),
            "That is the folder you opened to VELL. It can't be deleted from here.");

  write_file(work / "Old" / "docs" / "keys" / "id_rsa", "k");
  EXPECT_EQ(refusal(Call::Delete{(work / "Old").string()}),
            "That folder holds a file of passwords or keys, so it stays.");
  EXPECT_EQ(desk::holds_secret_files(work / "Old"), desk::SecretFiles::found);

  // node_modules and links are not walked.
  write_file(work / "App" / "node_modules" / "pkg" / "id_rsa", "k");
  fs::create_directory_symlink(work / "Old", work / "App" / "old-link");
  EXPECT_EQ(desk::holds_secret_files(work / "App"), desk::SecretFiles::none);
  auto app = plan(Call::Delete{(work / "App").string()});
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_EQ(app->title, "Move App to the Trash");
  EXPECT_EQ(app->kind, ActionKind::remove);

  scope.grants = {{work, Level::change}};
  EXPECT_EQ(refusal(Call::Delete{(work / "a.txt").string()}),
            "work is set to Look and change for that folder. This needs Full access.");
}

TEST_F(PlanTest, RunRules) {
  write_file(work / "f.txt", "");
  auto run = plan(Call::Run{work.string(), "  make test  ", 0});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(*run, (Plan{"Run a command in work", work, "  make test  ", work, work, std::nullopt,
                        std::nullopt, false, ActionKind::run}));
  EXPECT_TRUE(plan(Call::Run{work.string(), std::string(8'000, 'x'), 0}));

  const std::string cant = "That command can't be run.";
  EXPECT_EQ(refusal(Call::Run{work.string(), " \t ", 0}), cant);
  EXPECT_EQ(refusal(Call::Run{work.string(), "\u00A0\u3000\n", 0}), cant);  // Unicode blanks
  EXPECT_EQ(refusal(Call::Run{work.string(), std::string(8'001, 'x'), 0}), cant);
  EXPECT_EQ(refusal(Call::Run{work.string(), std::string("ls\0rm", 5), 0}), cant);
  EXPECT_EQ(refusal(Call::Run{(work / "f.txt").string(), "ls", 0}), "Expected a folder.");

  const std::string one =
      "Commands run in one project folder, not the whole computer. Pick or make a folder first.";
  scope.grants = {{home, Level::full}, {top, Level::full}};
  EXPECT_EQ(refusal(Call::Run{home.string(), "ls", 0}), one);
  EXPECT_EQ(refusal(Call::Run{"~", "ls", 0}), one);
  EXPECT_EQ(refusal(Call::Run{top.string(), "ls", 0}), one);
  EXPECT_TRUE(plan(Call::Run{work.string(), "ls", 0}));

  scope.grants.clear();
  scope.whole = Level::full;
  scope.limits.whole = true;
  EXPECT_EQ(refusal(Call::Run{"/", "ls", 0}), one);

  scope.grants = {{work, Level::change}};
  scope.whole.reset();
  EXPECT_EQ(refusal(Call::Run{work.string(), "ls", 0}),
            "work is set to Look and change for that folder. This needs Full access.");
}

// A name can't disguise itself in a title: a right-to-left override or a zero-width character is
// written out, while the plan still acts on the real name and keeps the detail as sent.
TEST_F(PlanTest, TitlesWriteOutControlsInNames) {
  const std::string rlo = "\u202E";
  auto made = plan(Call::Write{(work / ("invoice" + rlo + "fdp.sh")).string(), "x", false});
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->title, "Make invoice<U+202E>fdp.sh");
  EXPECT_EQ(made->target, work / ("invoice" + rlo + "fdp.sh"));

  const fs::path odd = work / ("pay\u200Bments" + rlo);
  fs::create_directories(odd);
  write_file(odd / "a.txt", "one\n");
  const std::string command = "echo done #" + rlo + " txt.troper weiv";
  struct Case {
    Call::Variant call;
    std::string title;
  };
  for (const Case& c : {
           Case{Call::List{odd.string()}, "Look in pay<U+200B>ments<U+202E>"},
           Case{Call::Read{(odd / "a.txt").string(), 0}, "Read a.txt"},
           Case{Call::Run{odd.string(), command, 0}, "Run a command in pay<U+200B>ments<U+202E>"},
           Case{Call::Delete{odd.string()}, "Move pay<U+200B>ments<U+202E> to the Trash"},
           Case{Call::Folder{(work / ("\u2067new")).string()}, "Make the folder <U+2067>new"},
           Case{Call::Edit{(odd / "a.txt").string(), "one", "two"}, "Change a.txt"},
           // Ordinary right-to-left names are left as they are.
           Case{Call::Folder{(work / "\u05D3\u05D5\u05D7").string()},
                "Make the folder \u05D3\u05D5\u05D7"},
       }) {
    auto p = plan(c.call);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->title, c.title);
  }
  auto run = plan(Call::Run{odd.string(), command, 0});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->detail, command);
}

// Every arm checks every path it names, whatever text form reaches it: a folder nobody opened, a
// link out of the grant, a grant that is set too low, a blocked folder and secret names, for
// sources and destinations alike.
TEST_F(PlanTest, EveryArmStaysInsideTheGrants) {
  const fs::path outside = home / "outside", ro = home / "ro", never = work / "Never";
  write_file(outside / "o.txt", "o\n");
  write_file(ro / "r.txt", "r\n");
  write_file(work / "a.txt", "a\n");
  write_file(work / "Sub" / "s.txt", "s\n");
  fs::create_directories(work / "Low" / "keep");
  fs::create_directories(never);
  fs::create_directory_symlink(outside, work / "out-link");
  fs::create_directory_symlink(work / "Sub", work / "sub-link");
  scope.grants = {{work, Level::full}, {ro, Level::look}, {work / "Low" / "keep", Level::look}};
  scope.blocked = {never};

  const std::string not_opened = "That isn't in a folder you opened to VELL.";
  const std::string ro_change =
      "ro is set to Look only for that folder. This needs Look and change.";
  const std::string ro_full = "ro is set to Look only for that folder. This needs Full access.";
  const std::string is_link = "That is a link to somewhere else. Use the real file.";
  const std::string lower =
      "Part of that folder is set lower, so it can't be moved or deleted as a whole.";
  const std::string blocked = DeskError::of(DeskError::Kind::Blocked).text();
  const std::string secret =
      "That looks like a file of passwords or keys. It is never opened or changed, and never "
      "leaves this computer.";
  const std::string o = outside.string(), r = ro.string(), w = work.string();
  const std::string out = w + "/out-link", sub = w + "/sub-link";
  const struct {
    Call::Variant call;
    std::string refusal;
  } cases[] = {
      {Call::List{o}, not_opened},
      {Call::List{out}, not_opened},
      {Call::Find{out + "/", "o", ""}, not_opened},
      {Call::Read{out + "/o.txt", 0}, not_opened},
      {Call::Read{w + "/Never/../a.txt", 0}, DeskError::of(DeskError::Kind::NotShared).text()},
      {Call::Write{out + "/new.txt", "x", false}, not_opened},
      {Call::Write{r + "/new.txt", "x", false}, ro_change},
      {Call::Write{r + "/r.txt", "x", true}, ro_change},
      {Call::Write{w + "/Never/new/x.txt", "x", false}, blocked},
      {Call::Write{w + "/.env", "x", false}, secret},
      {Call::Edit{r + "/r.txt", "r", "s"}, ro_change},
      {Call::Edit{out + "/o.txt", "o", "p"}, not_opened},
      {Call::Folder{out + "/new"}, not_opened},
      {Call::Folder{r + "/new"}, ro_change},
      {Call::Folder{w + "/secrets"}, secret},
      {Call::Copy{o + "/o.txt", w + "/c.txt"}, not_opened},
      {Call::Copy{w + "/a.txt", r}, ro_change},
      {Call::Copy{w + "/a.txt", out}, not_opened},
      {Call::Copy{w + "/a.txt", w + "/Never"}, blocked},
      {Call::Copy{w + "/a.txt", w + "/passwords.txt"}, secret},
      {Call::Move{r + "/r.txt", w + "/m.txt"}, ro_change},
      {Call::Move{w + "/a.txt", r + "/m.txt"}, ro_change},
      {Call::Move{w + "/a.txt", out + "/m.txt"}, not_opened},
      {Call::Move{w + "/a.txt", w + "/keys/id_rsa"}, secret},
      {Call::Move{w + "/Low", w + "/Low2"}, lower},
      {Call::Move{sub + "/", w + "/Sub2"}, is_link},
      {Call::Delete{w + "/Low"}, lower},
      {Call::Delete{out}, is_link},
      {Call::Delete{sub + "/."}, is_link},
      {Call::Delete{r + "/r.txt"}, ro_full},
      {Call::Run{sub + "/", "ls", 0}, is_link},
      {Call::Run{r, "ls", 0}, ro_full},
  };
  for (const auto& c : cases) {
    const Call call{c.call};
    EXPECT_EQ(refusal(c.call), c.refusal) << nlohmann::json(call).dump();
  }
}

// The first refusal that applies wins, in the order of the planning steps.
TEST_F(PlanTest, RefusalsComeInTheOrderOfTheSteps) {
  write_file(work / "f.txt", "f\n");
  write_file(work / "bin.dat", std::string("a\0b", 3));
  write_file(work / ".git" / "config", "[core]\n");
  write_file(work / "Old" / "id_rsa", "k");
  fs::create_directories(work / "Old" / "keep");
  scope.grants = {{work, Level::full}, {work / "Old" / "keep", Level::look}, {home, Level::full}};
  const std::string f = (work / "f.txt").string();
  const struct {
    Call::Variant call;
    std::string refusal;
  } cases[] = {
      {Call::Find{f, "", ""}, "Expected a folder."},
      {Call::Run{f, "", 0}, "Expected a folder."},
      {Call::Run{home.string(), " ", 0}, "That command can't be run."},
      {Call::Write{"relative", std::string(3 * 1024 * 1024, 'x'), false},
       DeskError::too_big(3, 2).text()},
      {Call::Move{work.string(), "relative"},
       "That is the folder you opened to VELL. Move something inside it instead."},
      {Call::Delete{work.string()},
       "That is the folder you opened to VELL. It can't be deleted from here."},
      {Call::Delete{(work / "Old").string()},
       "Part of that folder is set lower, so it can't be moved or deleted as a whole."},
      {Call::Edit{(work / ".git" / "config").string(), "", "x"},
       "Git's own files aren't edited directly. Run a git command instead."},
      {Call::Edit{(work / "bin.dat").string(), "", "x"},
       "Only plain text files can be edited here. Make a new file instead."},
      {Call::Copy{f, "relative"}, DeskError::of(DeskError::Kind::FullPath).text()},
  };
  for (const auto& c : cases) {
    const Call call{c.call};
    EXPECT_EQ(refusal(c.call), c.refusal) << nlohmann::json(call).dump();
  }
}

namespace {

using Listing = std::map<std::string, std::tuple<std::uintmax_t, long long, long long, unsigned>>;

// Every entry's size, change and access times (ns) and mode, links not followed.
Listing list_tree(const fs::path& top) {
  Listing out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().string()] = {static_cast<std::uintmax_t>(st.st_size),
                                st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                                st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec,
                                st.st_mode};
  }
  struct stat st {};
  lstat(top.c_str(), &st);
  out["."] = {0, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, 0, st.st_mode};
  return out;
}

}  // namespace

// A folder that holds a system or blocked folder is not moved, deleted or copied as a whole: the
// guarded folder would go along with it. With the whole computer open, the folder of all homes
// and the home itself are such folders.
TEST_F(PlanTest, FoldersHoldingGuardedFoldersStayWhereTheyAre) {
  const fs::path homes = top / "homes", ann = homes / "ann", bob = homes / "bob";
  const fs::path outer = top / "outer";
  write_file(ann / ".ssh" / "config", "x");
  write_file(ann / "Documents" / "a.txt", "a\n");
  write_file(bob / "notes.txt", "b\n");
  write_file(outer / "Never" / "n.txt", "n\n");
  write_file(top / "progs" / "AppData" / "x.txt", "x\n");
  write_file(outer / "Plain" / "p.txt", "p\n");
  setenv("HOME", ann.c_str(), 1);
  setenv("APPDATA", (top / "progs" / "AppData").c_str(), 1);
  scope.grants = {};
  scope.whole = Level::full;
  scope.limits.whole = true;
  scope.blocked = {outer / "Never"};

  const std::string system = DeskError::of(DeskError::Kind::System).text();
  const std::string blocked = DeskError::of(DeskError::Kind::Blocked).text();
  const std::string lower =
      "Part of that folder is set lower, so it can't be moved or deleted as a whole.";
  const std::string h = homes.string(), o = outer.string(), t = top.string();
  const struct {
    Call::Variant call;
    std::string refusal;
  } cases[] = {
      {Call::Move{h, t + "/moved"}, system},
      {Call::Delete{h}, system},
      {Call::Copy{h, t + "/copied"}, system},
      {Call::Move{ann.string(), t + "/moved"}, system},
      {Call::Delete{ann.string()}, system},
      {Call::Copy{ann.string(), t + "/copied"}, system},
      {Call::Move{t + "/progs", t + "/moved"}, system},  // the environment's folder inside
      {Call::Copy{o + "/Plain", o + "/Plain2"}, "planned: Copy Plain"},
      {Call::Move{(ann / "Documents").string(), t + "/moved"}, "planned: Move Documents"},
  };
  for (const auto& c : cases) {
    const Call call{c.call};
    EXPECT_EQ(refusal(c.call), c.refusal) << nlohmann::json(call).dump();
  }

  unsetenv("APPDATA");
  // A blocked folder inside: moving and deleting are refused as a part set lower, as before; a
  // copy is refused as the blocked folder itself would be.
  EXPECT_EQ(refusal(Call::Move{o, t + "/moved"}), lower);
  EXPECT_EQ(refusal(Call::Delete{o}), lower);
  EXPECT_EQ(refusal(Call::Copy{o, t + "/copied"}), blocked);
}

// A chain of folders far deeper than a path can name (2,100 levels of "level/", some 12,600
// bytes), made and removed by descriptor, with a file at its foot.
class DeepChain {
 public:
  DeepChain(const fs::path& top, int levels, const std::string& foot) : levels_(levels) {
    fs::create_directories(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && fd >= 0; ++i) {
      ::mkdirat(fd, "level", 0700);
      const int next = ::openat(fd, "level", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    made_ = fd >= 0;
    if (made_) {
      const int file = ::openat(fd, foot.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      made_ = file >= 0 && ::write(file, "k\n", 2) == 2;
      if (file >= 0) ::close(file);
      foot_ = fd;
      foot_name_ = foot;
    }
  }
  ~DeepChain() {
    if (foot_ < 0) return;
    ::unlinkat(foot_, foot_name_.c_str(), 0);
    int fd = foot_;
    for (int i = 0; i < levels_; ++i) {
      const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      if (up < 0) return;
      ::unlinkat(up, "level", AT_REMOVEDIR);
      fd = up;
    }
    ::close(fd);
  }
  bool made() const { return made_; }
  // Takes the file at the foot away.
  void drop_foot() { ::unlinkat(foot_, foot_name_.c_str(), 0); }

 private:
  int levels_;
  int foot_ = -1;
  std::string foot_name_;
  bool made_ = false;
};

TEST_F(PlanTest, AKeyFileHowEverDeepKeepsItsFolder) {
  const fs::path deep = work / "Deep";
  DeepChain chain(deep, 2100, "id_rsa");
  ASSERT_TRUE(chain.made());
  EXPECT_EQ(desk::holds_secret_files(deep), desk::SecretFiles::found);
  EXPECT_EQ(refusal(Call::Delete{deep.string()}),
            "That folder holds a file of passwords or keys, so it stays.");

  // A walk that can't go on (here: no descriptor left) keeps the folder too.
  const int status = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      const int lowest = ::dup(0);
      ::close(lowest);
      const rlimit limit{static_cast<rlim_t>(lowest) + 1, static_cast<rlim_t>(lowest) + 1};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
      ::_exit(desk::holds_secret_files(deep) == desk::SecretFiles::unfinished &&
                      refusal(Call::Delete{deep.string()}) ==
                          "That folder couldn't be looked through to its end, so it stays. Try "
                          "it again."
                  ? 0
                  : 1);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }();
  EXPECT_EQ(status, 0);

  // Without the key the whole chain is walked and back up again, and the delete plans.
  chain.drop_foot();
  EXPECT_EQ(desk::holds_secret_files(deep), desk::SecretFiles::none);
  EXPECT_EQ(refusal(Call::Delete{deep.string()}), "planned: Move Deep to the Trash");
}

std::vector<std::string> carol_and_system_accounts() {
  return {"/", "/nonexistent", "/usr/sbin", "/data/people/carol", "/root"};
}

// The Linux folders that are the system's, with the whole computer open at full access and the
// person's home at /root.
TEST_F(PlanTest, LinuxFoldersThatAreTheSystems) {
  if (!fs::is_directory("/root")) GTEST_SKIP() << "no /root on this machine";
  setenv("HOME", "/root", 1);
  desk::testing::set_other_users_homes(carol_and_system_accounts);
  struct Restore {
    ~Restore() { desk::testing::set_other_users_homes(nullptr); }
  } restore;
  scope.grants = {};
  scope.whole = Level::full;
  scope.limits.whole = true;
  const std::string system = DeskError::of(DeskError::Kind::System).text();
  const std::string t = top.string();

  // Folders that exist on the machine: no delete, move or copy of them plans.
  for (const char* folder : {"/opt", "/srv", "/lost+found", "/mnt", "/media", "/home"}) {
    if (!fs::is_directory(folder)) continue;
    for (const Call::Variant& call : std::vector<Call::Variant>{
             Call::Delete{folder}, Call::Move{folder, t + "/moved"}, Call::Copy{folder, t}})
      EXPECT_EQ(refusal(call), system) << nlohmann::json(Call{call}).dump();
  }

  // Paths as the guards see them, existing or not.
  const struct {
    const char* path;
    bool system;   // is a system folder or lies in one
    bool guarded;  // is not moved, deleted or copied as a whole (system folders never are)
  } cases[] = {
      {"/opt/app/bin", true, true},
      {"/srv/www", true, true},
      {"/lost+found/#1234", true, true},
      {"/mnt", false, true},
      {"/media", false, true},
      {"/mnt/backup", false, false},           // a disk mounted there
      {"/media/ann/USB STICK", false, false},  // a disk the desktop mounted for ann
      {"/media/ann/USB STICK/report.txt", false, false},
      {"/home/bob", true, true},  // other people's homes, with the home at /root
      {"/home/bob/Documents", true, true},
      {"/home/Shared/x", false, false},
      {"/home", false, true},
      {"/data/people/carol/notes.txt", true, true},  // a home the password database names
      {"/data/people", false, true},
      {"/data/people-else", false, false},
      {"/root/work", false, false},  // the person's own home
      {"/work/x", false, false},     // an account whose home is "/" makes nothing someone else's
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan::is_system_folder(c.path), c.system) << c.path;
    EXPECT_EQ(scan::is_system_folder(c.path) || !desk::holds_guarded_folder(scope, c.path),
              c.guarded)
        << c.path;
    if (!c.system) {
      EXPECT_EQ(scan::resolve(scope, c.path), (desk::RootLevel{"/", Level::full})) << c.path;
    }
  }
}

TEST_F(PlanTest, PlanningChangesNothingAndRepeatsItself) {
  write_file(work / "a.txt", "one\ntwo\n");
  write_file(work / "Sub" / "b.txt", "b\n");
  write_file(work / "Old" / "keys" / "id_rsa", "k");
  fs::create_directories(work / "Out");
  const std::string w = work.string();
  const std::vector<Call::Variant> calls = {
      Call::List{w},
      Call::List{"everywhere"},
      Call::Find{w, "a", ""},
      Call::Find{"", "", "two"},
      Call::Read{w + "/a.txt", 0},
      Call::Write{w + "/a.txt", "new", false},
      Call::Write{w + "/a.txt", "new\n", true},
      Call::Write{w + "/n/e/w.txt", "x", false},
      Call::Edit{w + "/a.txt", "two", "three"},
      Call::Edit{w + "/a.txt", "two", "two"},
      Call::Folder{w + "/Made/Deep"},
      Call::Copy{w + "/a.txt", w + "/Out"},
      Call::Copy{w + "/Sub", w + "/Out"},
      Call::Move{w + "/Sub", w + "/Out/Sub2"},
      Call::Move{w + "/Sub", w + "/Sub/x"},
      Call::Delete{w + "/Sub"},
      Call::Delete{w + "/Old"},
      Call::Run{w, "rm -rf *", 0},
  };
  const Listing before = list_tree(top);
  for (const auto& v : calls) {
    const auto first = plan(v);
    const auto second = plan(v);
    EXPECT_EQ(first.has_value(), second.has_value());
    if (first && second) {
      EXPECT_EQ(*first, *second) << first->title;
    } else if (!first && !second) {
      EXPECT_EQ(first.error(), second.error());
    }
  }
  EXPECT_EQ(list_tree(top), before);
}
