#include <gtest/gtest.h>

#include <system_error>

#include "test_dir.hpp"
#include "vellora/agent/scope.hpp"

namespace fs = std::filesystem;

TEST(IsInside, ComponentsComparedExactly) {
  const struct {
    const char* path;
    const char* folder;
    bool inside;
  } cases[] = {
      {"/g/a", "/g/a", true},          {"/g/a/x", "/g/a", true},
      {"/g/a/x", "/g/a/", true},       {"/g/a-evil/x", "/g/a", false},
      {"/g/ab", "/g/a", false},        {"/g", "/g/a", false},
      {"/x/Work/a", "/x/work", false}, {"/anything", "/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scan::is_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

TEST(DisplayName, LastNameOrWholePath) {
  EXPECT_EQ(desk::display_name("/home/ann/Documents"), "Documents");
  EXPECT_EQ(desk::display_name("/home/ann/Documents/"), "Documents");
  EXPECT_EQ(desk::display_name("/"), "/");
  // Titles and refusals are text for people: a name that is not UTF-8 shows replacement marks.
  EXPECT_EQ(desk::display_name("/home/ann/r\xe9sum\xc3\xa9.txt"), "r\uFFFDsum\u00e9.txt");
}

TEST(CanonicalExisting, MissingIsNotFound) {
  auto r = desk::canonical_existing("/definitely/not/here/at/all");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, desk::DeskError::Kind::NotFound);
  EXPECT_EQ(desk::drive_roots(), std::vector<fs::path>{fs::path("/")});
}

TEST(IoWords, TheThreeWordings) {
  const struct {
    std::errc code;
    const char* words;
  } cases[] = {
      {std::errc::no_such_file_or_directory, "not found (is the drive connected?)"},
      {std::errc::not_a_directory, "not found (is the drive connected?)"},
      {std::errc::permission_denied, "Windows or macOS won't let this app open it"},
      {std::errc::operation_not_permitted, "Windows or macOS won't let this app open it"},
      {std::errc::too_many_symbolic_link_levels, "can't be opened"},
      {std::errc::filename_too_long, "can't be opened"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desk::io_words(std::make_error_code(c.code)), c.words) << static_cast<int>(c.code);

  // A link loop is neither missing nor refused: the words of the third kind.
  const testing_support::TestDir dir;
  const fs::path loop = dir.path() / "loop";
  fs::create_symlink(loop, loop);
  EXPECT_EQ(desk::canonical_existing(loop).error(), desk::DeskError::said("can't be opened"));
}
