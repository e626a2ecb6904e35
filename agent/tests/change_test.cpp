#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "exec_fixture.hpp"
#include "vellora/agent/change.hpp"

namespace {

using exec_test::TempTree;
namespace fs = std::filesystem;

class ReplaceFile : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    file = root / "report.txt";
    put(file, "old content\n");
  }
  // Nothing but the file itself (and what a case put there) may be in its folder afterwards.
  void expect_untouched(const std::vector<std::string>& folder_names) {
    EXPECT_EQ(get(file), "old content\n");
    EXPECT_EQ(names_in(root), folder_names);
  }
  fs::path file;
};

TEST_F(ReplaceFile, ReplacesContentAndKeepsPermissions) {
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(desk::replace_file(file, "new content\n"));
  EXPECT_EQ(get(file), "new content\n");
  EXPECT_EQ(fs::status(file).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(names_in(root), std::vector<std::string>{"report.txt"});
}

TEST_F(ReplaceFile, FullDiskLeavesOldContentAndNoTemporaryFile) {
  const int status = in_child([&] {
    limit_file_size(4);  // the write of the temporary file fails
    const auto r = desk::replace_file(file, std::string(64 * 1024, 'x'));
    return !r && r.error().kind == desk::DeskError::Kind::Said ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "the replace should have been refused";
  expect_untouched({"report.txt"});
}

TEST_F(ReplaceFile, RefusedRenameLeavesTargetAndNoTemporaryFile) {
  // A rename over a folder that holds something is refused by the system.
  const fs::path folder = root / "report.txt.d";
  put(folder / "inside.txt", "keep");
  const auto r = desk::replace_file(folder, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(get(folder / "inside.txt"), "keep");
  expect_untouched({"report.txt", "report.txt.d"});
}

TEST_F(ReplaceFile, TakenTemporaryNameIsNeitherUsedNorRemoved) {
  const std::string temp = ".cv-" + std::to_string(::getpid()) + "-report.txt.tmp";
  put(root / temp, "someone else's");
  ASSERT_FALSE(desk::replace_file(file, "new"));
  EXPECT_EQ(get(root / temp), "someone else's");
  expect_untouched({temp, "report.txt"});
}

TEST_F(ReplaceFile, ReadOnlyFolderLeavesOldContent) {
  fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  fs::permissions(base, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
  // The replace runs in a child that is not root: only the mode stops it.
  give_to_nobody({root, file});
  const int status = in_child([&] {
    if (!drop_root()) return 2;
    const auto r = desk::replace_file(file, "new");
    return !r && r.error().kind == desk::DeskError::Kind::Said ? 0 : 1;
  });
  fs::permissions(root, fs::perms::owner_all);
  ASSERT_NE(status, 2) << "could not give up root";
  EXPECT_EQ(status, 0) << "the replace should have been refused";
  expect_untouched({"report.txt"});
}

TEST_F(ReplaceFile, FolderSwappedForLinkIsRefusedBeforeAnythingIsWritten) {
  const fs::path sub = root / "sub";
  put(sub / "a.txt", "old");
  fs::rename(sub, root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", sub);
  const auto r = desk::replace_file(sub / "a.txt", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, desk::DeskError::Kind::NotShared);
  EXPECT_EQ(get(root / "elsewhere" / "a.txt"), "old");
  EXPECT_EQ(names_in(root / "elsewhere"), std::vector<std::string>{"a.txt"});
}

TEST_F(TempTree, EarlierVersionsKeepOldBytesUnderTimeAndName) {
  const fs::path file = root / "report.txt";
  auto first = desk::make_earlier_version(scope.versions, file, "version one");
  auto second = desk::make_earlier_version(scope.versions, file, "version two");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), scope.versions);
  const std::regex form(R"(\d+-report( \(2\))?\.txt)");
  EXPECT_TRUE(std::regex_match(first->filename().string(), form)) << *first;
  EXPECT_TRUE(std::regex_match(second->filename().string(), form)) << *second;
  EXPECT_EQ(get(*first), "version one");
  EXPECT_EQ(get(*second), "version two");
}

TEST_F(TempTree, CopyLeavesOutLinksSecretsAndStrangeFiles) {
  const fs::path src = root / "src";
  put(src / "a.txt", "plain");
  put(src / "sub" / "b.txt", "more");
  put(src / "sub" / "passwords.txt", "hunter2");
  put(src / "keys.txt", "aws AKIAIOSFODNN7EXAMPLE here\n");
  put(src / "private" / "c.txt", "not shared");
  scope.blocked.push_back(src / "private");
  put(base / "outside.txt", "outside");
  fs::create_symlink(base / "outside.txt", src / "link.txt");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  fs::permissions(src / "a.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::last_write_time(src / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));

  desk::CopyCounts counts;
  ASSERT_TRUE(desk::copy_tree(scope, src, root / "dst", counts));
  EXPECT_EQ(counts.files, 2u);
  EXPECT_EQ(counts.left_out, 5u);  // passwords.txt, keys.txt, link.txt, pipe, private
  EXPECT_EQ(names_in(root / "dst"), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(names_in(root / "dst" / "sub"), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(get(root / "dst" / "a.txt"), "plain");
  EXPECT_EQ(fs::status(root / "dst" / "a.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::last_write_time(root / "dst" / "a.txt"), fs::last_write_time(src / "a.txt"));
}

TEST_F(TempTree, CopyWalksDeepTreesWithoutRecursion) {
  fs::path deep = root / "src";
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(::mkdir((deep /= "d").c_str(), 0700), 0);
  put(deep / "leaf.txt", "bottom");
  desk::CopyCounts counts;
  ASSERT_TRUE(desk::copy_tree(scope, root / "src", root / "dst", counts));
  EXPECT_EQ(counts.files, 1u);
  fs::path copied = root / "dst";
  for (int i = 0; i < 1000; ++i) copied /= "d";
  EXPECT_EQ(get(copied / "leaf.txt"), "bottom");
}

TEST_F(TempTree, CopyStopsAfterFiveThousandFiles) {
  for (int i = 0; i < 5005; ++i) put(root / "src" / ("f" + std::to_string(i)), "x");
  desk::CopyCounts counts;
  const auto r = desk::copy_tree(scope, root / "src", root / "dst", counts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Stopped after 5000 files. Copy a smaller folder.");
  EXPECT_EQ(counts.files, 5000u);
  EXPECT_EQ(names_in(root / "dst").size(), 5000u);
}

TEST_F(TempTree, CopyNeverWritesOverAnExistingDestination) {
  put(root / "a.txt", "new");
  put(root / "b.txt", "precious");
  desk::CopyCounts counts;
  EXPECT_FALSE(desk::copy_tree(scope, root / "a.txt", root / "b.txt", counts));
  EXPECT_EQ(get(root / "b.txt"), "precious");
}

}  // namespace
