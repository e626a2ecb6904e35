#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "exec_fixture.hpp"
#include "temp_folder.hpp"
#include "vellora/agent/setup_walk.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;

// A generated home folder open to the walk, with the program's folders blocked as the link
// blocks them.
class SetupWalk : public exec_test::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    home = base / "home";
    fs::create_directories(home);
    home_env.emplace("HOME", home.string());
    config_env.emplace("XDG_CONFIG_HOME", (base / "config").string());
    scope.grants = {desk::FolderGrant{home, desk::Level::look}};
    scope.limits.level = desk::Level::full;
  }
  void TearDown() override {
    config_env.reset();
    home_env.reset();
    TempTree::TearDown();
  }
  // The paths found, relative to the home folder, with a "!" after those listed shut.
  std::vector<std::string> found(const desk::ScanResult& r) const {
    std::vector<std::string> out;
    for (const auto& f : r.files) {
      std::string rel = fs::path(f.path).lexically_relative(home).string();
      out.push_back(f.shut ? rel + "!" : rel);
    }
    return out;
  }

  fs::path home;
  std::optional<ScopedEnv> home_env;
  std::optional<ScopedEnv> config_env;
};

TEST_F(SetupWalk, FindsSetUpFilesBreadthFirstAndPassesOverWhatIsNoBusinessOfSetUp) {
  const fs::path work = home / "Work";
  for (const char* rel :
       {"Desktop/.git/HEAD",      "Desktop/a.txt",           "Documents/.git/HEAD",
        "Documents/report.docx",  "Downloads/package.json",  "Downloads/x.pdf",
        "Work/proj/package.json", "Work/proj/readme.md",     "Work/sol/App.sln",
        "Work/sol/b.csv",         "Work/web/Package.JSON",   "Work/web/page.md",
        "Work/passwords.xlsx",    "Work/notes.docm",         "Work/~$report.xlsx",
        "Work/.hidden.txt",       "Work/Foo.app/inside.txt", "Work/node_modules/x.txt",
        "Work/AppData/x.txt",     "Work/Applications/y.txt", "Work/intel/z.txt",
        "Work/.cache/w.txt",      "elsewhere/far.txt"})
    put(home / rel, "x");
  fs::create_symlink(home / "elsewhere" / "far.txt", work / "link.txt");
  fs::create_symlink(home / "elsewhere", work / "linkdir");
  // A root that is itself a project is walked; the same folder met below another root is not
  // walked twice.
  scope.grants.push_back(desk::FolderGrant{work / "proj", desk::Level::look});
  // The program's own folder inside the home is never entered.
  put(home / "appstate" / "kept.txt", "x");
  scope.blocked = {home / "appstate"};

  const desk::ScanResult r = desk::scan_for_setup(scope);
  EXPECT_EQ(found(r),
            (std::vector<std::string>{
                "Work/proj/readme.md", "Desktop/a.txt", "Documents/report.docx", "Downloads/x.pdf",
                "Work/passwords.xlsx!", "elsewhere/far.txt", "Work/intel/z.txt"}));
  // home, proj, Desktop, Documents, Downloads, Work, elsewhere, intel (names in byte order:
  // capitals first)
  EXPECT_EQ(r.folders, 8u);
  // readme.md and package.json; a.txt; report.docx; package.json and x.pdf; far.txt;
  // notes.docm and passwords.xlsx; z.txt
  EXPECT_EQ(r.seen, 10u);
  EXPECT_EQ(r.projects, 2u);  // sol (App.sln) and web (Package.JSON)
  EXPECT_EQ(r.closed, 0u);
  EXPECT_FALSE(r.more);
  for (const auto& f : r.files) {
    EXPECT_EQ(f.bytes, 1u) << f.path;
    EXPECT_GT(f.changed, 1'600'000'000'000u) << f.path;
  }
}

// A name that is not text is passed over, with everything inside it: shown replaced, it would
// name its valid twin.
TEST_F(SetupWalk, NamesThatAreNotTextArePassedOver) {
  const std::string twin = "bad\xef\xbf\xbd";
  for (const std::string& rel : {std::string("bad\xff.txt"), twin + ".txt",
                                 std::string("dir\xff/in.txt"), twin + "dir/in.txt"})
    put(home / rel, "x");
  EXPECT_EQ(found(desk::scan_for_setup(scope)),
            (std::vector<std::string>{twin + ".txt", twin + "dir/in.txt"}));
}

TEST_F(SetupWalk, TheUserFoldersAreThoseTheDesktopNames) {
  for (const char* rel :
       {"Papers/.git/HEAD", "Papers/a.txt", "Documents/.git/HEAD", "Documents/b.txt"})
    put(home / rel, "x");
  put(base / "config" / "user-dirs.dirs",
      "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  const desk::ScanResult r = desk::scan_for_setup(scope);
  EXPECT_EQ(found(r), std::vector<std::string>{"Papers/a.txt"});
  EXPECT_EQ(r.projects, 1u);
  EXPECT_EQ(desk::home_user_folders(),
            (std::vector<fs::path>{home / "Desktop", home / "Papers", home / "Downloads"}));
}

TEST_F(SetupWalk, NothingOpenFindsNothing) {
  scope.grants.clear();
  put(home / "a.txt", "x");
  const desk::ScanResult r = desk::scan_for_setup(scope);
  EXPECT_TRUE(r.files.empty());
  EXPECT_EQ(r.folders + r.seen + r.closed + r.projects, 0u);
  EXPECT_FALSE(r.more);
}

TEST_F(SetupWalk, StopsAtTheFileLimitAndTheTimeBudget) {
  const fs::path many = home / "many";
  fs::create_directories(many);
  for (int i = 0; i < 20'001; ++i) {
    const std::string name = (many / ("f" + std::to_string(100000 + i) + ".txt")).string();
    const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  desk::ScanResult r = desk::scan_for_setup(scope);
  EXPECT_EQ(r.files.size(), 20'000u);
  EXPECT_TRUE(r.more);
  EXPECT_EQ(fs::path(r.files.back().path).filename(), "f119999.txt");

  // Exactly as many candidates as the limit: all listed, nothing more.
  r = desk::scan_for_setup(scope, desk::ScanLimits{std::chrono::seconds(60), 20'001});
  EXPECT_EQ(r.files.size(), 20'001u);
  EXPECT_FALSE(r.more);

  r = desk::scan_for_setup(scope, desk::ScanLimits{std::chrono::nanoseconds(0), 20'000});
  EXPECT_TRUE(r.more);
  EXPECT_EQ(r.folders, 0u);
  EXPECT_TRUE(r.files.empty());
}

// Modes don't bind root: the walk runs in a child that gave root up.
TEST_F(SetupWalk, AFolderThatCantBeListedIsCountedClosed) {
  put(home / "open" / "a.txt", "x");
  fs::create_directories(home / "locked");
  put(home / "locked" / "b.txt", "x");
  if (::geteuid() == 0) {
    for (const auto& e : fs::recursive_directory_iterator(base)) {
      ASSERT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0);
    }
  }
  give_to_nobody({base});
  fs::permissions(home / "locked", fs::perms::none);
  const int status = in_child([&] {
    if (!drop_root()) return 2;
    const desk::ScanResult r = desk::scan_for_setup(scope);
    if (r.closed != 1 || r.folders != 2) return 3;
    return found(r) == std::vector<std::string>{"open/a.txt"} ? 0 : 1;
  });
  ASSERT_NE(status, 2) << "could not give up root";
  EXPECT_EQ(status, 0) << "1: other files, 3: other counts";
}

TEST(SetupKinds, ExtensionsAreComparedLowerCased) {
  struct Case {
    const char* name;
    bool kind;
  } cases[] = {{"a.TXT", true}, {"a.xlsx", true},     {"b.docm", false}, {"c", false},
               {".txt", false}, {"d.tar.heif", true}, {"e.zip", false},  {"f.", false}};
  for (const auto& c : cases) EXPECT_EQ(desk::is_setup_kind(c.name), c.kind) << c.name;
  EXPECT_EQ(desk::setup_kinds().size(), 17u);
}

}  // namespace
