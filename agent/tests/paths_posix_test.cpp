#include <gtest/gtest.h>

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
}

TEST(CanonicalExisting, MissingIsNotFound) {
  auto r = desk::canonical_existing("/definitely/not/here/at/all");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, desk::DeskError::Kind::NotFound);
  EXPECT_EQ(desk::drive_roots(), std::vector<fs::path>{fs::path("/")});
}
