#include "vellora/agent/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "exec_fixture.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using desk::DeskError;
using exec_test::TempTree;
using testing_support::TempFolder;

namespace {

constexpr std::uint64_t mib = 1024 * 1024;

const std::string secret_sentence =
    "That looks like a file of passwords or keys. It is never opened or changed, and never leaves "
    "this computer.";

// A file of `size` bytes that takes no room on disk.
fs::path sparse_file(const TempFolder& t, std::string_view name, std::uint64_t size) {
  fs::path p = t.write(name, "");
  fs::resize_file(p, size);
  return p;
}

std::string error_text(const auto& result) {
  return result ? "(no error)" : result.error().text();
}

}  // namespace

TEST(ReadCapped, SizeAgainstTheCap) {
  TempFolder t;
  auto over = desk::read_capped(sparse_file(t, "over.bin", 20 * mib + 1), 20 * mib);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), DeskError::too_big(21, 20));
  EXPECT_EQ(error_text(over), "That file is 21 MB; the limit is 20 MB.");

  auto exact = desk::read_capped(sparse_file(t, "exact.bin", 20 * mib), 20 * mib);
  ASSERT_TRUE(exact) << error_text(exact);
  EXPECT_EQ(exact->size(), 20 * mib);

  // The cap is rounded down in the message.
  EXPECT_EQ(desk::read_capped(t.write("small.txt", "12345"), 4).error(), DeskError::too_big(1, 0));
}

TEST(ReadCapped, HugeSparseFileRefusedWithoutReading) {
  TempFolder t;
  const std::uint64_t claimed = 64ull * 1024 * mib;  // 64 GiB, no blocks allocated
  auto r = desk::read_capped(sparse_file(t, "huge.img", claimed), 20 * mib);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DeskError::too_big(65536, 20));
}

TEST(ReadCapped, NeverTakesMoreThanCapPlusOne) {
  // Files under /proc report a size of 0 but hold more: the reported size is not trusted.
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc";
  auto r = desk::read_capped("/proc/self/status", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DeskError::too_big(1, 0));
}

TEST(ReadCapped, OnlyRegularFiles) {
  TempFolder t;
  fs::create_directory(t / "folder");
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  for (const fs::path& p : {t / "folder", t / "pipe", fs::path("/dev/null"), fs::path("/dev/zero")})
    EXPECT_EQ(error_text(desk::read_capped(p, 20 * mib)), "Expected a file.") << p;

  fs::create_symlink(t.write("real.txt", "hello"), t / "link.txt");
  auto through = desk::read_capped(t / "link.txt", 20 * mib);
  ASSERT_TRUE(through) << error_text(through);
  EXPECT_EQ(std::string(through->begin(), through->end()), "hello");
}

TEST(ReadCapped, FailuresAndSecrets) {
  TempFolder t;
  EXPECT_EQ(error_text(desk::read_capped(t / "missing.txt", 100)), "No such file or directory");
  EXPECT_EQ(error_text(desk::read_capped(t.write("notes.txt", "password: a\npwd = b\n"), 100)),
            secret_sentence);
  EXPECT_TRUE(desk::read_capped(t.write("login.py", "password: a\npwd = b\n"), 100));
}

// A file whose mode lets nobody read it, read by a process that is not root (root reads whatever
// the mode says).
TEST_F(TempTree, ReadCappedOfALockedFileSaysTheComputerWontLetTheAppOpenIt) {
  const fs::path locked = root / "locked.txt";
  put(locked, "x");
  fs::permissions(locked, fs::perms::none);
  give_to_nobody({base, root, locked});
  const int status = in_child([&] {
    if (!drop_root()) return 2;
    const auto r = desk::read_capped(locked, 100);
    if (r) return 3;
    return r.error().text() ==
                   "This computer won't let the app open that. On a Mac, check System Settings, "
                   "Privacy & Security, Files and Folders."
               ? 0
               : 1;
  });
  ASSERT_NE(status, 2) << "could not give up root";
  EXPECT_EQ(status, 0) << "1: another refusal, 3: the file was read";
}

TEST(IoErrorText, Wording) {
  const std::string held =
      "Another program (often Excel) has that file open. Close it, then try again.";
  const std::string refused =
      "This computer won't let the app open that. On a Mac, check System Settings, Privacy & "
      "Security, Files and Folders.";
  const struct {
    int code;
    std::string text;
  } cases[] = {{EBUSY, held},
               {ETXTBSY, held},
               {EACCES, refused},
               {EPERM, refused},
               {ENOSPC, "No space left on device"}};
  for (const auto& c : cases)
    EXPECT_EQ(desk::io_error_text({c.code, std::system_category()}), DeskError::said(c.text))
        << c.code;
}

TEST(ReadText, PlainUtf8Only) {
  TempFolder t;
  auto ok = desk::read_text(t.write("a.txt", "abc"));
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(ok->text, "abc");
  EXPECT_EQ(ok->digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string not_plain =
      "Only plain text files can be edited here. Make a new file instead.";
  EXPECT_EQ(error_text(desk::read_text(t.write("u16.txt", std::string("\xff\xfeh\0i\0", 6)))),
            not_plain);
  EXPECT_EQ(error_text(desk::read_text(t.write("nul.txt", std::string("a\0b", 3)))), not_plain);
  EXPECT_EQ(error_text(desk::read_text(t.write("latin1.txt", "caf\xe9"))), not_plain);
  EXPECT_EQ(desk::read_text(sparse_file(t, "big.txt", 2 * mib + 1)).error(),
            DeskError::too_big(3, 2));
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(desk::sha256_hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::uint8_t digest[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(desk::hex_lower(digest), "000fa5ff");
}

TEST(ShortenText, CutsAtACharacterStart) {
  EXPECT_EQ(desk::shorten_text("abcdef", 6), "abcdef");
  EXPECT_EQ(desk::shorten_text("abcdef", 3), "abc\n\u2026 and 3 more characters");
  // "é" is two bytes: a cut after its first byte moves back before it.
  EXPECT_EQ(desk::shorten_text("a\u00e9b", 2), "a\n\u2026 and 2 more characters");
  EXPECT_EQ(desk::shorten_text("\u00e9\u00e9", 1), "\n\u2026 and 2 more characters");
}

TEST(IsEverywhere, Table) {
  for (const char* yes : {"", "   ", "everywhere", "  everywhere\t", "/", "\\", " / "})
    EXPECT_TRUE(desk::is_everywhere(yes)) << yes;
  for (const char* no : {"Everywhere", "//", "/home", "~", "every where"})
    EXPECT_FALSE(desk::is_everywhere(no)) << no;
}

TEST(PathText, LossyUtf8) {
  EXPECT_EQ(desk::path_text("/home/ann/r\xe9sum\xc3\xa9.txt"), "/home/ann/r\uFFFDsum\u00e9.txt");
}

TEST(OpenRoots, GrantsThenDrivesPassingTheLookCheck) {
  TempFolder t;
  fs::create_directories(t / "a");
  fs::create_directories(t / "c");
  desk::Scope scope;
  scope.limits.level = desk::Level::full;
  scope.grants = {{t / "a", desk::Level::look},
                  {t / "missing", desk::Level::full},
                  {t / "c", desk::Level::change}};
  EXPECT_EQ(desk::open_roots(scope), (std::vector<fs::path>{t / "a", t / "c"}));

  scope.blocked = {t / "c"};  // refused by the level check
  EXPECT_EQ(desk::open_roots(scope), (std::vector<fs::path>{t / "a"}));

  scope.whole = desk::Level::look;
  EXPECT_EQ(desk::open_roots(scope), (std::vector<fs::path>{t / "a"}));  // company says no
  scope.limits.whole = true;
  EXPECT_EQ(desk::open_roots(scope), (std::vector<fs::path>{t / "a", "/"}));

  scope.limits.level.reset();  // computer access off
  EXPECT_TRUE(desk::open_roots(scope).empty());
}

TEST(FreeName, FirstFreeNumber) {
  TempFolder t;
  t.write("report.txt", "");
  t.write("report (2).txt", "");
  t.write("notes", "");
  t.write(".env", "");
  t.write("a.tar.gz", "");
  fs::create_symlink(t / "nowhere", t / "dangling.txt");
  const struct {
    const char* name;
    const char* free;
  } cases[] = {
      {"new.txt", "new.txt"},       {"report.txt", "report (3).txt"},
      {"notes", "notes (2)"},       {".env", ".env (2)"},
      {"a.tar.gz", "a.tar (2).gz"}, {"dangling.txt", "dangling (2).txt"},  // a broken link is taken
  };
  for (const auto& c : cases) {
    auto r = desk::free_name(t / c.name);
    ASSERT_TRUE(r) << c.name << ": " << error_text(r);
    EXPECT_EQ(*r, t / c.free) << c.name;
  }
  EXPECT_EQ(desk::free_name("/").error(), DeskError::of(DeskError::Kind::NotShared));
}

// Numbered names stay within the name limit: the stem gives way (at a character start), then
// the extension when nothing of the stem is left.
TEST(FitName, CutsTheStemThenTheExtension) {
  const struct {
    std::string stem, marker, ext, fitted;
  } cases[] = {
      {"report", " (2)", ".txt", "report (2).txt"},
      {std::string(251, 's'), " (2)", ".txt", std::string(247, 's') + " (2).txt"},
      {std::string(251, 's'), "", ".txt", std::string(251, 's') + ".txt"},
      {"a\xc3\xa9" + std::string(250, 's'), " (10)", ".txt",
       "a\xc3\xa9" + std::string(243, 's') + " (10).txt"},
      {std::string(10, 's') + "\xc3\xa9", " (2)", std::string(241, 'e'),
       std::string(10, 's') + " (2)" + std::string(241, 'e')},
      {"s", " (2)", "." + std::string(260, 'e'), " (2)." + std::string(250, 'e')},
  };
  for (const auto& c : cases) {
    const std::string fitted = desk::fit_name(c.stem, c.marker, c.ext);
    EXPECT_EQ(fitted, c.fitted);
    EXPECT_LE(fitted.size(), desk::name_limit);
  }
}

TEST(FreeName, RefusedWhenUpTo999AreTaken) {
  TempFolder t;
  t.write("x.txt", "");
  for (int i = 2; i <= 998; ++i) t.write("x (" + std::to_string(i) + ").txt", "");
  EXPECT_EQ(*desk::free_name(t / "x.txt"), t / "x (999).txt");
  t.write("x (999).txt", "");
  EXPECT_EQ(desk::free_name(t / "x.txt").error(), DeskError::of(DeskError::Kind::Exists));
}

TEST(CheckParent, StillThereAndStillItself) {
  TempFolder t;
  fs::create_directories(t / "dest");
  fs::create_directories(t / "elsewhere");
  EXPECT_TRUE(desk::check_parent(t / "dest/new.txt"));

  fs::rename(t / "dest", t / "moved");
  EXPECT_EQ(desk::check_parent(t / "dest/new.txt").error(),
            DeskError::of(DeskError::Kind::NotFound));

  fs::create_directory_symlink(t / "elsewhere", t / "dest");  // swapped for a link
  EXPECT_EQ(desk::check_parent(t / "dest/new.txt").error(),
            DeskError::of(DeskError::Kind::NotShared));
  EXPECT_EQ(desk::check_parent("/").error(), DeskError::of(DeskError::Kind::NotShared));
}

// A target checked earlier and then swapped, by another program, for a link to somewhere outside
// the open folder: the read must not follow it there.
TEST(ReadCappedIn, ATargetSwappedForALinkSinceItWasCheckedIsRefused) {
  struct Case {
    const char* what;
    const char* swapped;  // below the temporary folder: made a link to the same name in "outside"
  };
  const Case cases[] = {
      {"a folder on the way", "open/sub"},
      {"the file itself", "open/sub/a.txt"},
      {"the open folder", "open"},
  };
  for (const Case& c : cases) {
    TempFolder t;
    t.write("open/sub/a.txt", "inside");
    t.write("outside/sub/a.txt", "outside");
    const desk::Resolved target{t / "open/sub/a.txt", t / "open"};
    auto before = desk::read_capped_in(target, 100);
    ASSERT_TRUE(before) << c.what << ": " << error_text(before);
    EXPECT_EQ(std::string(before->begin(), before->end()), "inside") << c.what;

    const fs::path place = t / c.swapped;
    fs::rename(place, fs::path(place.native() + ".old"));
    const std::string rest = std::string(c.swapped).substr(std::string("open").size());
    fs::create_symlink(fs::path((t / "outside").native() + rest), place);
    auto after = desk::read_capped_in(target, 100);
    EXPECT_EQ(error_text(after), DeskError::of(DeskError::Kind::NotShared).text()) << c.what;
  }
}

TEST(ReadCappedIn, ReadsAsTheCappedReadDoes) {
  TempFolder t;
  t.write("open/notes.txt", "password: a\npwd = b\n");
  const fs::path big = sparse_file(t, "open/big.txt", 2 * mib + 1);
  EXPECT_EQ(error_text(desk::read_capped_in({t / "open/notes.txt", t / "open"}, 100)),
            secret_sentence);
  EXPECT_EQ(desk::read_capped_in({big, t / "open"}, 2 * mib).error(), DeskError::too_big(3, 2));
  EXPECT_EQ(error_text(desk::read_capped_in({t / "open", t / "open"}, 100)), "Expected a file.");
}
