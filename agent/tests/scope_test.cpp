// Confinement on real folders against hostile paths.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_folder.hpp"
#include "test_dir.hpp"
#include "vellora/agent/scope.hpp"

namespace fs = std::filesystem;
using desk::DeskError;
using desk::Level;
using Kind = desk::DeskError::Kind;

namespace {

const std::string access_off = "The owner hasn't turned on computer access for you.";
const std::string not_opened = "That isn't in a folder you opened to VELL.";
const std::string secret_file =
    "That looks like a file of passwords or keys. It is never opened or changed, and never leaves "
    "this computer.";
const std::string is_link = "That is a link to somewhere else. Use the real file.";
const std::string lower_part =
    "Part of that folder is set lower, so it can't be moved or deleted as a whole.";

// A fresh folder tree per test, with HOME pointed at <tmp>/home/me (the guards read it afresh).
class Confine : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = fs::canonical(dir.path());
    home = tmp / "home" / "me";
    fs::create_directories(home);
    if (const char* h = std::getenv("HOME")) old_home = h;
    setenv("HOME", home.c_str(), 1);
    g = tmp / "g";
    fs::create_directories(g / "a" / "notes");
    file(g / "a" / "notes" / "a.txt");
    outside = tmp / "outside";
    fs::create_directories(outside / "dir");
    file(outside / "secret.txt");
  }
  void TearDown() override {
    if (old_home)
      setenv("HOME", old_home->c_str(), 1);
    else
      unsetenv("HOME");
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }

  static void file(const fs::path& p) { std::ofstream(p) << "x"; }

  desk::Scope scope_with(std::vector<desk::FolderGrant> grants, Level cap = Level::full) const {
    desk::Scope s;
    s.grants = std::move(grants);
    s.limits.level = cap;
    return s;
  }

  // The refusal text, or "root=<root>" for a resolved target.
  static std::string outcome(const desk::DeskResult<desk::Resolved>& r) {
    if (!r) return r.error().text();
    return "root=" + r->root.string();
  }

  testing_support::TestDir dir;
  fs::path tmp, home, g, outside;
  std::optional<std::string> old_home;
};

TEST_F(Confine, HostilePathsAreRefused) {
  fs::create_directories(g / "a-evil");
  file(g / "a-evil" / "x");
  fs::create_directories(g / "a" / "Work");
  fs::create_directories(g / "work");
  fs::create_symlink(outside / "secret.txt", g / "a" / "to-file");
  fs::create_symlink(outside / "dir", g / "a" / "to-dir");
  fs::create_symlink(g / "a" / "gone", g / "a" / "dangling");
  fs::create_symlink(g / "a" / "notes" / "a.txt", g / "a" / "inner-link");
  fs::create_directory_symlink(g / "a" / "notes", g / "a" / "inner-dir");
  file(outside / "dir" / "f.txt");
  const desk::Scope scope = scope_with({{g / "a", Level::full}, {g / "work", Level::full}});
  const std::string a = (g / "a").string();
  const std::string root_a = "root=" + a;

  const struct {
    std::string path;
    Level needed;
    std::string outcome;
  } cases[] = {
      {a + "/notes/a.txt", Level::change, root_a},
      {a + "/notes/../notes/a.txt", Level::look, DeskError::of(Kind::NotShared).text()},
      {a + "/..", Level::look, DeskError::of(Kind::NotShared).text()},
      {a + "/../a-evil/x", Level::look, DeskError::of(Kind::NotShared).text()},
      {"notes/../a.txt", Level::look, DeskError::of(Kind::FullPath).text()},
      {(g / "a-evil" / "x").string(), Level::look, not_opened},
      {a + "/to-file", Level::look, not_opened},
      {a + "/to-file", Level::change, is_link},
      {a + "/to-dir", Level::look, not_opened},
      {a + "/to-dir", Level::change, is_link},
      {a + "/to-dir/f.txt", Level::look, not_opened},  // link in an intermediate component
      {a + "/to-dir/f.txt", Level::change, not_opened},
      {a + "/dangling", Level::look, DeskError::of(Kind::NotFound).text()},
      {a + "/dangling", Level::change, is_link},
      {a + "/inner-link", Level::look, root_a},  // a link that stays inside may be looked through
      {a + "/inner-link", Level::full, is_link},
      // A trailing "/" or "/." makes the kernel follow the link, but the text still names it.
      {a + "/inner-dir/", Level::look, root_a},
      {a + "/inner-dir/", Level::change, is_link},
      {a + "/inner-dir/.", Level::full, is_link},
      {a + "/inner-dir/./", Level::change, is_link},
      {a + "/to-dir/", Level::change, is_link},
      {(g / "Work").string(), Level::look, DeskError::of(Kind::NotFound).text()},
      {a + "/Work", Level::look, root_a},
      {(g / "work").string(), Level::look, "root=" + (g / "work").string()},
      {a + "/bad\x01name", Level::look, DeskError::bad_name("bad\x01name").text()},
      {a + "/colon:star*?.txt.", Level::look, DeskError::of(Kind::NotFound).text()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(desk::resolve_target(scope, c.path, c.needed)), c.outcome) << c.path;
}

TEST_F(Confine, LetterCaseIsExactOnLinux) {
  fs::create_directories(tmp / "x" / "work");
  fs::create_directories(tmp / "x" / "Work");
  file(tmp / "x" / "Work" / "a.txt");
  const desk::Scope scope = scope_with({{tmp / "x" / "work", Level::full}});
  EXPECT_EQ(
      outcome(desk::resolve_target(scope, (tmp / "x" / "Work" / "a.txt").string(), Level::look)),
      not_opened);
  EXPECT_EQ(outcome(desk::resolve_target(scope, (tmp / "x" / "WORK").string(), Level::look)),
            DeskError::of(Kind::NotFound).text());
}

TEST_F(Confine, GrantRootThatIsALink) {
  fs::create_directory_symlink(g / "a", tmp / "link-root");
  const desk::Scope scope = scope_with({{tmp / "link-root", Level::change}});
  // The grant covers the real folder; the target names it through the link or directly.
  for (const fs::path& p : {tmp / "link-root" / "notes" / "a.txt", g / "a" / "notes" / "a.txt"}) {
    auto r = desk::resolve_target(scope, p.string(), Level::change);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->root, g / "a");
    EXPECT_EQ(r->path, g / "a" / "notes" / "a.txt");
  }
}

TEST_F(Confine, DeepestGrantWinsEqualDepthTheEarlier) {
  fs::create_directories(g / "a" / "private");
  const fs::path inner = g / "a" / "private";
  for (const auto& grants :
       {std::vector<desk::FolderGrant>{{g / "a", Level::change}, {inner, Level::look}},
        std::vector<desk::FolderGrant>{{inner, Level::look}, {g / "a", Level::change}}}) {
    auto r = scan::resolve(scope_with(grants), inner);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (desk::RootLevel{inner, Level::look}));
  }
  auto twice = scan::resolve(
      scope_with({{g / "a", Level::look}, {g / "a" / "notes" / "..", Level::full}}), inner);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->level, Level::look);
  // A grant whose folder has gone is skipped, not refused.
  auto skipped =
      scan::resolve(scope_with({{tmp / "unplugged", Level::full}, {g / "a", Level::look}}), inner);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->root, g / "a");
}

TEST_F(Confine, CompanyCapAndLevelCheck) {
  const fs::path target = g / "a" / "notes" / "a.txt";
  auto capped = scan::resolve(scope_with({{g / "a", Level::full}}, Level::change), target);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->level, Level::change);

  auto refused =
      desk::check_level(scope_with({{g / "a", Level::full}}, Level::look), target, Level::change);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "a is set to Look only for that folder. This needs Look and change.");

  desk::Scope off = scope_with({{g / "a", Level::full}});
  off.limits.level.reset();
  EXPECT_EQ(scan::resolve(off, "/proc/1").error().text(), access_off);  // before anything else
}

TEST_F(Confine, WholeComputer) {
  desk::Scope scope = scope_with({});
  scope.limits.whole = true;
  scope.whole = Level::look;
  const fs::path target = g / "a" / "notes" / "a.txt";
  auto r = scan::resolve(scope, target);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (desk::RootLevel{"/", Level::look}));
  auto named = desk::check_level(scope, target, Level::change);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text(),
            "/ is set to Look only for that folder. This needs Look and change.");

  scope.limits.whole = false;
  EXPECT_EQ(scan::resolve(scope, target).error().text(), not_opened);
  scope.limits.whole = true;
  scope.whole.reset();
  EXPECT_EQ(scan::resolve(scope, target).error().text(), not_opened);
  // A grant covering the path wins over the whole computer.
  scope.whole = Level::full;
  scope.grants = {{g / "a", Level::look}};
  EXPECT_EQ(scan::resolve(scope, target), (desk::RootLevel{g / "a", Level::look}));
}

TEST_F(Confine, BlockedSystemAndSecretNamesInOrder) {
  const fs::path app = tmp / "appdata" / "vellora";
  fs::create_directories(app);
  file(app / "computer.json");
  fs::create_directories(home / ".config" / "vellora");
  file(home / ".config" / "vellora" / "computer.json");
  fs::create_directories(tmp / "home" / "bob");
  file(tmp / "home" / "bob" / "doc.txt");
  fs::create_directories(tmp / "Passwords");
  file(tmp / "Passwords" / "notes.txt");
  fs::create_directories(g / "a" / "passwords");
  file(g / "a" / "passwords" / "notes.txt");
  fs::create_symlink(app, g / "a" / "to-app");

  desk::Scope scope = scope_with({{tmp, Level::full}, {tmp / "Passwords", Level::full}});
  scope.blocked = {tmp / "never", app, home / ".config" / "vellora"};
  const struct {
    fs::path path;
    std::string outcome;
  } cases[] = {
      {app / "computer.json", DeskError::of(Kind::Blocked).text()},
      {g / "a" / "to-app" / "computer.json", DeskError::of(Kind::Blocked).text()},
      // a blocked folder inside a system folder is reported as a system folder
      {home / ".config" / "vellora" / "computer.json", DeskError::of(Kind::System).text()},
      {tmp / "home" / "bob" / "doc.txt", DeskError::of(Kind::System).text()},
      {g / "a" / "passwords" / "notes.txt", secret_file},
      {tmp / "Passwords" / "notes.txt", "root=" + (tmp / "Passwords").string()},
      {home, "root=" + tmp.string()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(desk::resolve_target(scope, c.path.string(), Level::look)), c.outcome)
        << c.path;
}

TEST_F(Confine, EachRefusalIsTheFirstThatApplies) {
  fs::create_directories(g / "a" / "passwords");
  file(g / "a" / "passwords" / "notes.txt");
  file(outside / "passwords.txt");
  desk::Scope scope = scope_with({{g / "a", Level::look}});
  scope.blocked = {outside / "dir"};
  file(outside / "dir" / "f.txt");
  const std::string a = (g / "a").string();
  const struct {
    std::string path;
    Level needed;
    std::string outcome;
  } cases[] = {
      // Preparing the text: absolute first, then the components from the left.
      {"notes/../bad\x01", Level::look, DeskError::of(Kind::FullPath).text()},
      {a + "/../bad\x01", Level::look, DeskError::of(Kind::NotShared).text()},
      {a + "/bad\x01/..", Level::look, DeskError::bad_name("bad\x01").text()},
      // A missing target is reported before where it would have been.
      {(outside / "missing.txt").string(), Level::look, DeskError::of(Kind::NotFound).text()},
      // Blocked folders come before the grants, the grants before secret names, and secret names
      // before the level.
      {(outside / "dir" / "f.txt").string(), Level::look, DeskError::of(Kind::Blocked).text()},
      {(outside / "passwords.txt").string(), Level::look, not_opened},
      {a + "/passwords/notes.txt", Level::full, secret_file},
      {a + "/notes/a.txt", Level::change,
       "a is set to Look only for that folder. This needs Look and change."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(desk::resolve_target(scope, c.path, c.needed)), c.outcome) << c.path;
}

// A walk asks one ResolveContext about every path; it must answer exactly as a fresh resolve
// does, refusal and refusal order included, over grants and blocked folders reached through
// links, missing ones, nested and repeated roots, profiles, hidden and trash folders.
TEST_F(Confine, OneLookUpPerCallAnswersAsAFreshResolve) {
  const fs::path app = tmp / "appdata";
  for (const fs::path& d :
       {g / "a" / "private" / "deep", g / "a" / ".Trash-1000" / "files", g / "a" / "secrets",
        g / "a" / "Passwords", app / "vellora", home / ".config" / "vellora", home / "Documents",
        tmp / "home" / "bob" / "Documents", tmp / "home" / "Public", tmp / "sys" / "System32",
        tmp / "never-real"})
    fs::create_directories(d);
  for (const fs::path& f :
       {g / "a" / "private" / "deep" / "x.txt", g / "a" / "secrets" / "plan.txt",
        g / "a" / "Passwords" / "list.txt", g / "a" / "id_rsa", g / "a" / "id_rsa.py",
        app / "vellora" / "computer.json", home / "Documents" / "cv.txt",
        tmp / "home" / "bob" / "Documents" / "b.txt", tmp / "sys" / "System32" / "k.dll"})
    file(f);
  fs::create_directory_symlink(g / "a", tmp / "a-link");
  fs::create_directory_symlink(tmp / "never-real", tmp / "never-link");
  fs::create_directory_symlink(tmp / "sys", tmp / "sys-link");
  testing_support::ScopedEnv system_root("SystemRoot", (tmp / "sys-link").string());

  desk::Scope scope = scope_with({
      {tmp / "a-link", Level::change},           // a grant reached through a link
      {g / "a" / "private", Level::look},        // nested: deeper wins
      {g / "a" / "private" / ".", Level::full},  // the same root again: the first one stays
      {tmp / "unplugged", Level::full},          // gone: skipped
      {g / "a" / "Passwords", Level::full},      // a secret-looking root is the person's choice
      {tmp, Level::full},
  });
  scope.blocked = {tmp / "never-link", tmp / "missing-blocked", app, home / ".config" / "vellora"};

  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(tmp); it != fs::recursive_directory_iterator();
       ++it)
    paths.push_back(it->path().string());
  for (const std::string& extra :
       std::vector<std::string>{tmp.string(), tmp.string() + "/", (g / "a").string() + "//private/",
                                "/" + tmp.string(), (g / "a" / ".").string(), "/", "/etc/passwd",
                                "/usr/bin/env", "/bin/ls", "/root", "relative/x"})
    paths.push_back(extra);

  auto describe = [](const desk::DeskResult<desk::RootLevel>& r) {
    if (!r) return r.error().text();
    return r->root.string() + " at " + std::string(desk::level_display_name(r->level));
  };
  for (bool whole : {false, true})
    for (std::optional<Level> cap : {std::optional(Level::change), std::optional<Level>()}) {
      scope.limits.whole = whole;
      scope.whole = Level::look;
      scope.limits.level = cap;
      const scan::ResolveContext context(scope);
      for (const auto& path : paths) {
        const auto fresh = scan::resolve(scope, path);
        EXPECT_EQ(describe(context.resolve(path)), describe(fresh)) << path;
        EXPECT_EQ(context.admits(path), fresh.has_value()) << path;
      }
    }

  // A few of the answers spelled out, so both forms can't drift together.
  scope.limits = {};
  scope.limits.level = Level::full;
  const scan::ResolveContext context(scope);
  const struct {
    fs::path path;
    std::string outcome;
  } cases[] = {
      {g / "a" / "private" / "deep" / "x.txt", (g / "a" / "private").string() + " at Look only"},
      {g / "a" / "secrets" / "plan.txt", secret_file},
      {g / "a" / "id_rsa", secret_file},
      {g / "a" / "id_rsa.py", (g / "a").string() + " at Look and change"},
      {g / "a" / "Passwords" / "list.txt", (g / "a" / "Passwords").string() + " at Full access"},
      {g / "a" / ".Trash-1000" / "files", DeskError::of(Kind::System).text()},
      {tmp / "never-real", DeskError::of(Kind::Blocked).text()},
      {app / "vellora" / "computer.json", DeskError::of(Kind::Blocked).text()},
      {home / ".config" / "vellora", DeskError::of(Kind::System).text()},
      {tmp / "home" / "bob" / "Documents", DeskError::of(Kind::System).text()},
      {tmp / "home" / "Public", tmp.string() + " at Full access"},
      {tmp / "sys" / "System32" / "k.dll", DeskError::of(Kind::System).text()},
      {"/etc/passwd", DeskError::of(Kind::System).text()},
      {"/srv-nothing", not_opened},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(context.resolve(c.path.native())), c.outcome) << c.path;
}

TEST_F(Confine, NewPaths) {
  const fs::path a = g / "a";
  EXPECT_EQ(desk::resolve_new_path(a / "new" / "sub" / "file.txt"), a / "new" / "sub" / "file.txt");
  EXPECT_EQ(desk::resolve_new_path(a / "notes" / "a.txt"), a / "notes" / "a.txt");
  EXPECT_EQ(desk::resolve_new_path(a / "new" / "."), a / "new");
  EXPECT_EQ(desk::resolve_new_path(a / "notes" / "a.txt" / "x").error().kind, Kind::NotFolder);
  fs::create_symlink(a / "gone", a / "dangling");
  EXPECT_EQ(desk::resolve_new_path(a / "dangling" / "x").error().kind, Kind::NotFound);
  // A link in the existing part is followed: the caller's level check then sees where it leads.
  fs::create_symlink(outside / "dir", a / "to-dir");
  auto through = desk::resolve_new_path(a / "to-dir" / "new.txt");
  ASSERT_TRUE(through);
  EXPECT_EQ(*through, outside / "dir" / "new.txt");
  EXPECT_EQ(
      desk::check_level(scope_with({{a, Level::full}}), *through, Level::change).error().text(),
      not_opened);
}

TEST_F(Confine, LowerParts) {
  const fs::path a = g / "a";
  fs::create_directories(a / "keep");
  desk::Scope scope = scope_with({{a, Level::full}});
  EXPECT_TRUE(desk::has_lower_part(scope, a, Level::change));

  scope.grants.push_back({a / "keep", Level::look});
  EXPECT_EQ(desk::has_lower_part(scope, a, Level::change).error().text(), lower_part);
  EXPECT_TRUE(desk::has_lower_part(scope, a, Level::look));
  EXPECT_TRUE(desk::has_lower_part(scope, a / "keep", Level::change));  // the folder itself

  scope.grants.pop_back();
  scope.blocked = {a / "keep", tmp / "missing"};
  EXPECT_EQ(desk::has_lower_part(scope, a, Level::look).error().text(), lower_part);
  EXPECT_TRUE(desk::has_lower_part(scope, a / "notes", Level::look));
}

TEST_F(Confine, SetupScope) {
  auto picked = desk::setup_scope(g / "a" / "notes" / "..");
  ASSERT_TRUE(picked);
  ASSERT_EQ(picked->grants.size(), 1u);
  EXPECT_EQ(picked->grants[0].path, g / "a");
  EXPECT_EQ(picked->grants[0].name, (g / "a").string());
  EXPECT_EQ(picked->grants[0].level, Level::look);
  EXPECT_TRUE(picked->blocked.empty());
  EXPECT_EQ(picked->kinds, (std::vector<std::string>{"xlsx", "xlsm", "csv", "tsv", "pdf", "docx",
                                                     "eml", "txt", "md", "text", "jpg", "jpeg",
                                                     "png", "webp", "gif", "heic", "heif"}));
  EXPECT_EQ(picked->cap, 41'943'040u);

  EXPECT_EQ(desk::setup_scope(tmp / "missing").error().kind, Kind::NotFound);
  EXPECT_EQ(desk::setup_scope(g / "a" / "notes" / "a.txt").error().kind, Kind::NotFolder);
  fs::create_directories(home / ".ssh");
  EXPECT_EQ(desk::setup_scope(home / ".ssh").error().kind, Kind::System);
}

TEST_F(Confine, PathFromTextOnLinux) {
  const struct {
    std::string text;
    std::string outcome;  // the prepared path, or the refusal
  } cases[] = {
      {"~", home.string()},
      {"  ~/Documents/a.txt\t", home.string() + "/Documents/a.txt"},
      {"~//etc/passwd", home.string() + "//etc/passwd"},  // stays below the home folder
      {"~x", DeskError::of(Kind::FullPath).text()},
      {"~\\Documents", DeskError::of(Kind::FullPath).text()},
      {"Documents/a.txt", DeskError::of(Kind::FullPath).text()},
      {"", DeskError::of(Kind::FullPath).text()},
      {"/a/./b/", "/a/./b/"},
      {"/a/b/..", DeskError::of(Kind::NotShared).text()},
      {"/Work/con.txt", "/Work/con.txt"},
      {"/Work/a?:*.txt.", "/Work/a?:*.txt."},
      {"/Work/tab\there", DeskError::bad_name("tab\there").text()},
  };
  for (const auto& c : cases) {
    auto r = desk::path_from_text(c.text);
    EXPECT_EQ(r ? r->string() : r.error().text(), c.outcome) << c.text;
  }
  unsetenv("HOME");  // then the password database gives the home folder
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  const fs::path account_home = account->pw_dir;
  auto fallback = desk::path_from_text("~");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, account_home);
}

}  // namespace
