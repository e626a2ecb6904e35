// Opens below a held grant root follow no link, not even one that stays below the root: a link
// inside the grant can lead into a look-only or "never" folder of the same grant.
#include "beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using desk::DeskError;

TEST(Beneath, ALinkThatStaysBelowTheRootIsNotFollowed) {
  testing_support::TempFolder t;
  t.write("ro/a.txt", "read only");
  fs::create_directories(t / "ro/sub");
  fs::create_directory_symlink("ro", t / "d");  // relative: it leads to a place below the root
  auto root = desk::beneath::Root::open(t.path());
  ASSERT_TRUE(root) << root.error().message();

  const auto refused = [](const auto& result, const char* what) {
    ASSERT_FALSE(result) << what << " went through the link";
    EXPECT_EQ(desk::beneath::refusal(result.error()).kind, DeskError::Kind::NotShared)
        << what << ": " << result.error().message();
  };
  refused(root->open(t / "d/a.txt", O_RDONLY), "opening d/a.txt");
  refused(root->parent(t / "d/new.txt"), "the parent of d/new.txt");
  refused(root->parent(t / "d/sub/new.txt"), "the parent of d/sub/new.txt");
  refused(root->make_folders(t / "d/deeper"), "making d/deeper");
  refused(root->make_folders(t / "d/sub/deeper"), "making d/sub/deeper");
  EXPECT_FALSE(fs::exists(t / "ro/deeper"));
  EXPECT_FALSE(fs::exists(t / "ro/sub/deeper"));

  // The real places open as ever.
  EXPECT_TRUE(root->open(t / "ro/a.txt", O_RDONLY));
  EXPECT_TRUE(root->parent(t / "ro/sub/new.txt"));
}

}  // namespace
