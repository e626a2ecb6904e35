#include <gtest/gtest.h>
#include <sys/stat.h>

#include "exec_fixture.hpp"
#include "vellora/agent/setup_scan.hpp"

namespace {

using desk::DeskError;
namespace fs = std::filesystem;

class SetupScan : public exec_test::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    setup.grants = {desk::ScopeGrant{root.string(), root, desk::Level::look}};
    setup.kinds = {"xlsx", "xlsm", "csv",  "tsv", "pdf",  "docx", "eml",  "txt", "md",
                   "text", "jpg",  "jpeg", "png", "webp", "gif",  "heic", "heif"};
    setup.cap = 40 * 1024 * 1024;
  }
  std::vector<std::string> listed() {
    auto r = desk::folder_scan(setup);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    std::vector<std::string> rels;
    if (r)
      for (const auto& f : r->files) rels.push_back(f.rel);
    return rels;
  }
  desk::SetupScope setup;
};

TEST_F(SetupScan, ReadsAFileByItsRelativePath) {
  put(root / "Reports" / "2024" / "q1.xlsx", "PK-sheet");
  auto r = desk::setup_read(setup, "Reports/2024/q1.xlsx");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->rel, "Reports/2024/q1.xlsx");
  EXPECT_EQ(std::string(r->bytes.begin(), r->bytes.end()), "PK-sheet");
  EXPECT_EQ(r->sha256, desk::sha256_hex("PK-sheet"));
}

// A name that is not text is passed over in the listing, with everything inside it: shown
// replaced, it would name its valid twin, which a later read would then return.
TEST_F(SetupScan, NamesThatAreNotTextAreNotListed) {
  const std::string twin = "bad\xef\xbf\xbd";
  for (const std::string& rel : {std::string("bad\xff.txt"), twin + ".txt",
                                 std::string("dir\xff/in.txt"), twin + "dir/in.txt"})
    put(root / rel, "x");
  auto r = desk::folder_scan(setup);
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> rels;
  for (const auto& f : r->files) rels.push_back(f.rel);
  std::sort(rels.begin(), rels.end());
  EXPECT_EQ(rels, (std::vector<std::string>{twin + ".txt", twin + "dir/in.txt"}));
}

TEST_F(SetupScan, RefusesRelativePathsThatCouldLeaveTheFolder) {
  put(root / "Reports" / "q1.xlsx", "x");
  put(base / "outside.txt", "x");
  fs::create_symlink(base / "outside.txt", root / "Reports" / "out.txt");
  struct Case {
    const char* rel;
    DeskError::Kind kind;
  } cases[] = {
      {"Reports\\q1.xlsx", DeskError::Kind::NotShared},
      {"/Reports/q1.xlsx", DeskError::Kind::NotShared},
      {"Reports//q1.xlsx", DeskError::Kind::NotShared},
      {"Reports/./q1.xlsx", DeskError::Kind::NotShared},
      {"Reports/../Reports/q1.xlsx", DeskError::Kind::NotShared},
      {"", DeskError::Kind::NotShared},
      {"Reports/out.txt", DeskError::Kind::NotShared},
      {"Reports/none.txt", DeskError::Kind::NotFound},
      {"Reports", DeskError::Kind::Kinds},
  };
  for (const auto& c : cases) {
    auto r = desk::setup_read(setup, c.rel);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(r.error().kind, c.kind) << c.rel << ": " << r.error().text();
  }
}

TEST_F(SetupScan, KindsAndPasswordFilesAndFolders) {
  put(root / "passwords.xlsx", "x");
  put(root / "NOTES.TXT", "notes");
  put(root / "macro.docm", "x");
  fs::create_directories(root / "dir.txt");
  ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0600), 0);

  auto r = desk::setup_read(setup, "passwords.xlsx");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "That looks like a file of passwords or keys. It is never read and never leaves this "
            "computer.");
  EXPECT_TRUE(desk::setup_read(setup, "NOTES.TXT"));
  r = desk::setup_read(setup, "macro.docm");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "The assistant can only read and save these file types: xlsx, xlsm, csv, tsv, pdf, "
            "docx, eml, txt, md, text, jpg, jpeg, png, webp, gif, heic, heif.");
  for (const char* rel : {"dir.txt", "pipe.txt"}) {
    r = desk::setup_read(setup, rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().kind, DeskError::Kind::NotFile) << rel;
  }
}

TEST_F(SetupScan, FilesHoldingSecretsAreNotRead) {
  put(root / "notes.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n");
  put(root / "team.csv", "name,Password\nann,hunter2\n");
  put(root / "Key.docx", "-----BEGIN RSA PRIVATE KEY-----\nMIIEow==\n");  // no zip inside
  put(root / "plain.txt", "nothing to hide\n");
  for (const char* rel : {"notes.txt", "team.csv", "Key.docx"}) {
    auto r = desk::setup_read(setup, rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().text(),
              "That looks like a file of passwords or keys. It is never read and never leaves "
              "this computer.")
        << rel;
  }
  EXPECT_TRUE(desk::setup_read(setup, "plain.txt"));
}

TEST_F(SetupScan, SizeCapRoundsUpBeforeReading) {
  put(root / "exact.csv", "");
  fs::resize_file(root / "exact.csv", 40 * 1024 * 1024);
  put(root / "over.csv", "");
  fs::resize_file(root / "over.csv", 40 * 1024 * 1024 + 1);
  auto exact = desk::setup_read(setup, "exact.csv");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->bytes.size(), 40u * 1024 * 1024);
  auto over = desk::setup_read(setup, "over.csv");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "That file is 41 MB; the limit is 40 MB.");
}

TEST_F(SetupScan, ResolveConfinesToTheGrantsAndBlockedFolders) {
  put(root / "in" / "a.txt", "x");
  put(base / "other" / "b.txt", "x");
  setup.blocked = {root / "in"};
  auto r = desk::setup_resolve(setup, root / "in" / "a.txt", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DeskError::Kind::Blocked);
  r = desk::setup_resolve(setup, base / "other" / "b.txt", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DeskError::Kind::NotShared);
  r = desk::setup_resolve(setup, "relative/a.txt", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DeskError::Kind::FullPath);
  r = desk::setup_resolve(setup, root / "in" / "a.txt", false);
  ASSERT_FALSE(r);

  setup.blocked.clear();
  const desk::ScopeGrant deeper{"inner", root / "in", desk::Level::look};
  setup.grants.push_back(deeper);
  auto found = desk::setup_resolve(setup, root / "in" / "a.txt", true);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (desk::SetupTarget{root / "in" / "a.txt", "inner", desk::Level::look}));
  found = desk::setup_resolve(setup, root / "in", false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->grant_name, "inner");
  // Two grants of the same folder: the later one wins.
  setup.grants.push_back(desk::ScopeGrant{"again", root / "in", desk::Level::look});
  found = desk::setup_resolve(setup, root / "in" / "a.txt", true);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->grant_name, "again");
}

TEST_F(SetupScan, ListsOwnFilesFirstInByteOrder) {
  put(root / "b.txt", "bb");
  put(root / "A.txt", "a");
  put(root / "a" / "c.txt", "ccc");
  put(root / "a" / "B" / "d.txt", "");
  put(root / ".hidden.txt", "");
  put(root / ".cache" / "x.txt", "");
  put(root / "node_modules" / "x.js", "");
  put(root / "Program Files" / "x.exe", "");
  put(root / "target" / "kept.txt", "");
  put(base / "outside.txt", "");
  fs::create_symlink(base / "outside.txt", root / "link.txt");
  fs::create_directory_symlink(base, root / "linkdir");
  EXPECT_EQ(listed(), (std::vector<std::string>{"A.txt", "b.txt", "a/c.txt", "a/B/d.txt",
                                                "target/kept.txt"}));
  auto r = desk::folder_scan(setup);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->root, root.string());
  EXPECT_EQ(r->name, "work");
  EXPECT_EQ(r->files[2].bytes, 3u);
  EXPECT_FALSE(r->truncated);
}

TEST_F(SetupScan, ListingStopsAfterFiveThousandFiles) {
  for (int i = 0; i < 5000; ++i) put(root / ("f" + std::to_string(10000 + i)), "");
  auto r = desk::folder_scan(setup);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files.size(), 5000u);
  EXPECT_FALSE(r->truncated);
  put(root / "z" / "one-more", "");
  r = desk::folder_scan(setup);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files.size(), 5000u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->files.back().rel, "f14999");
}

TEST_F(SetupScan, NothingOpenIsRefused) {
  setup.grants.clear();
  EXPECT_EQ(desk::folder_scan(setup).error().kind, DeskError::Kind::NotShared);
  EXPECT_EQ(desk::setup_read(setup, "a.txt").error().kind, DeskError::Kind::NotShared);
}

}  // namespace
