#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "exec_fixture.hpp"
#include "execute_arms.hpp"
#include "vellora/agent/execute.hpp"
#include "vellora/agent/files.hpp"

namespace {

using desk::Call;
using desk::Plan;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* changed_text =
    "That changed after you were asked, so nothing was done. Try it again.";

class Execute : public exec_test::TempTree {
 protected:
  desk::DeskResult<Plan> plan(const Call& call) { return desk::plan_call(scope, call); }

  // Plans the call, then runs it with that plan as the one the person saw.
  desk::DeskResult<Json> run(const Call& call) {
    auto p = plan(call);
    if (!p) return std::unexpected(p.error());
    return desk::run_call(scope, call, *p, stop);
  }
  Json ok(const Call& call) {
    auto r = run(call);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : Json();
  }
  std::string refusal(const Call& call) {
    auto r = run(call);
    EXPECT_FALSE(r) << (r ? r->dump() : "");
    return r ? std::string() : r.error().text();
  }
  std::string p(const fs::path& path) const { return path.string(); }

  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  desk::StopFlag stop = flag;
};

std::vector<std::string> names_of(const Json& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.at("name"));
  return names;
}

// ---- list

TEST_F(Execute, ListLeavesOutHiddenEntriesAndLinksAndShutsSecretFiles) {
  for (const char* name : {"b.txt", "A.txt", "desktop.ini", "DESKTOP.INI", "~$draft.docx",
                           ".hidden", "id_rsa", ".git/config", "sub/x.txt"})
    put(root / name, "12345");
  put(base / "outside.txt", "x");
  fs::create_symlink(base / "outside.txt", root / "link.txt");
  const Json r = ok(Call{Call::List{p(root)}});
  EXPECT_EQ(r.at("folder"), p(root));
  EXPECT_EQ(r.at("more"), false);
  EXPECT_EQ(names_of(r.at("entries")),
            (std::vector<std::string>{"A.txt", "b.txt", "id_rsa", "sub"}));
  const Json& file = r.at("entries")[0];
  EXPECT_EQ(file.at("bytes"), 5);
  EXPECT_GT(file.at("changed").get<std::uint64_t>(), 1600000000000u);
  EXPECT_EQ(r.at("entries")[2],
            (Json{{"name", "id_rsa"}, {"shut", "passwords or keys, never opened"}}));
  EXPECT_EQ(r.at("entries")[3], (Json{{"folder", true}, {"name", "sub"}}));
  // Keys in byte order, as every built object writes them.
  EXPECT_EQ(file.dump().substr(0, 9), R"({"bytes":)");
}

// Names that differ only in bytes that are not text would all show as the same replaced name,
// which is the name of the valid twin beside them: a later call on the shown name would reach
// that twin. Such names are passed over (list counts them), and so is what is inside them.
TEST_F(Execute, NamesThatAreNotTextAreNeverShownAsAnotherName) {
  const std::string twin = "bad\xef\xbf\xbd";  // "bad" and U+FFFD, as text
  for (const std::string& name : {std::string("bad\xff"), std::string("bad\xfe"), twin})
    put(root / (name + ".txt"), name);
  put(root / "dir\xff" / "inner.txt", "not text");
  put(root / (twin + "dir") / "inner.txt", "text");

  const Json listed = ok(Call{Call::List{p(root)}});
  EXPECT_EQ(names_of(listed.at("entries")),
            (std::vector<std::string>{twin + ".txt", twin + "dir"}));
  EXPECT_EQ(listed.at("names_not_shown"), 3);
  const Json plain = ok(Call{Call::List{p(root / (twin + "dir"))}});
  EXPECT_FALSE(plain.contains("names_not_shown"));

  const Json found = ok(Call{Call::Find{p(root), "inner", ""}});
  ASSERT_EQ(found.at("found").size(), 1u) << found.dump();
  EXPECT_EQ(found.at("found")[0].at("path"), p(root / (twin + "dir") / "inner.txt"));
  const Json bad = ok(Call{Call::Find{p(root), "bad", ""}});
  ASSERT_EQ(bad.at("found").size(), 1u) << bad.dump();
  EXPECT_EQ(bad.at("found")[0].at("path"), p(root / (twin + ".txt")));
}

TEST_F(Execute, ListStopsAtFiveHundredEntries) {
  for (int i = 0; i < 600; ++i) put(root / ("f" + std::to_string(1000 + i)), "");
  const Json r = ok(Call{Call::List{p(root)}});
  EXPECT_EQ(r.at("entries").size(), 500u);
  EXPECT_EQ(r.at("more"), true);
  EXPECT_EQ(r.at("entries")[0].at("name"), "f1000");
}

TEST_F(Execute, ListOfEverywhereGivesTheOpenRoots) {
  EXPECT_EQ(ok(Call{Call::List{"  everywhere "}}), (Json{{"open", {p(root)}}}));
  EXPECT_EQ(refusal(Call{Call::List{"Everywhere"}}),
            desk::DeskError::of(desk::DeskError::Kind::FullPath).text());
}

// ---- find

TEST_F(Execute, FindMatchesAllWordsInAnyOrderAndCase) {
  put(root / "docs" / "Report-final-Q3.xlsx", "PK");
  put(root / "docs" / "Report-Q2.xlsx", "PK");
  put(root / ".git" / "q3 report", "hidden");
  put(root / "node_modules" / "q3-report.txt", "skipped");
  put(root / "passwords q3 report.txt", "never");
  Json r = ok(Call{Call::Find{p(root), "q3  REPORT", ""}});
  ASSERT_EQ(r.at("found").size(), 1u);
  EXPECT_EQ(r.at("found")[0].at("path"), p(root / "docs" / "Report-final-Q3.xlsx"));
  EXPECT_EQ(r.at("found")[0].at("line"), nullptr);
  EXPECT_EQ(r.at("found")[0].at("bytes"), 2);
  EXPECT_EQ(r.at("files_seen"), 2);
  EXPECT_EQ(r.at("searched"), Json::array({p(root)}));
  EXPECT_EQ(r.at("more"), false);

  r = ok(Call{Call::Find{p(root), "report q3", "total"}});
  EXPECT_TRUE(r.at("found").empty());
  EXPECT_EQ(r.at("not_searched_inside"), Json::array({p(root / "docs" / "Report-final-Q3.xlsx")}));
}

TEST_F(Execute, FindSearchesPlainSmallTextFilesOnly) {
  put(root / "notes.txt", "first line\r\n   the NEEDLE is here  \r\nneedle again\n");
  put(root / "big.log", std::string(3 * 1024 * 1024, 'a') + "\nneedle\n");
  const char16_t wide[] = u"needle";
  put(root / "wide.txt", std::string_view(reinterpret_cast<const char*>(wide), sizeof(wide) - 2));
  const Json r = ok(Call{Call::Find{p(root), "", "Needle"}});
  ASSERT_EQ(r.at("found").size(), 1u);
  EXPECT_EQ(r.at("found")[0].at("line"), "the NEEDLE is here");
  EXPECT_EQ(r.at("found")[0].at("path"), p(root / "notes.txt"));
  EXPECT_TRUE(r.at("not_searched_inside").empty());
  EXPECT_EQ(r.at("files_seen"), 3);
}

TEST_F(Execute, FindTextComparesLowerCasedLinesAndLeavesOutSecrets) {
  // "İ" lower-cases to three bytes, so the lowered text no longer lines up with the file's bytes.
  put(root / "unicode.txt",
      "\xC4\xB0\xC4\xB0 header\n\xC3\x84rger \xC3\xBC"
      "ber die "
      "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3-Rechnung\n");
  put(root / "crlf.txt", "one\r\ntwo\r\n");
  put(root / "keys.txt", "the needle\naws AKIAIOSFODNN7EXAMPLE\n");
  put(root / "plain.txt", "no\nthe needle\n");
  const struct {
    std::string query;
    std::vector<std::string> lines;  // of the hits, sorted
  } cases[] = {
      {"\xC3\xA4RGER \xC3\x9C"
       "BER",
       {"\xC3\x84rger \xC3\xBC"
        "ber die \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3-Rechnung"}},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       {"\xC3\x84rger \xC3\xBC"
        "ber die \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3-Rechnung"}},  // final sigma both sides
      {"i\xCC\x87 header", {"\xC4\xB0\xC4\xB0 header"}},
      {"TWO", {"two"}},
      {"one\r", {}},               // the carriage return ends the line; it is not part of it
      {"one\r\ntwo", {}},          // no line holds a line feed
      {"NEEDLE", {"the needle"}},  // keys.txt holds it too, but also a key
  };
  for (const auto& c : cases) {
    const Json r = ok(Call{Call::Find{p(root), "", c.query}});
    std::vector<std::string> lines;
    for (const auto& hit : r.at("found")) lines.push_back(hit.at("line"));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, c.lines) << c.query;
    EXPECT_EQ(r.at("files_seen"), 4) << c.query;
  }
}

TEST_F(Execute, FindStopsAtTwoHundredHits) {
  for (int i = 0; i < 200; ++i) put(root / ("hit" + std::to_string(i)), "");
  Json r = ok(Call{Call::Find{p(root), "hit", ""}});
  EXPECT_EQ(r.at("found").size(), 200u);
  EXPECT_EQ(r.at("more"), false) << "the walk ended right after the 200th hit";
  put(root / "hit200", "");
  r = ok(Call{Call::Find{p(root), "hit", ""}});
  EXPECT_EQ(r.at("found").size(), 200u);
  EXPECT_EQ(r.at("more"), true);
}

// Resident memory at its peak since `reset_peak`, in KiB (the kernel's high-water mark).
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

TEST_F(Execute, FindInOneHugeFolderHoldsNoMoreThanTheCap) {
  // 300,000 names that all match, in one folder.
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  char name[32];
  for (int i = 0; i < 300'000; ++i) {
    std::snprintf(name, sizeof name, "report-%06d.txt", i);
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  ::close(dir);
  const Call call{Call::Find{p(root), "report", ""}};
  auto asked = plan(call);
  ASSERT_TRUE(asked);

  // Measured in a child, so nothing else this process did counts toward the peak.
  const int status = in_child([&] {
    if (!reset_peak()) return 10;
    const long before = peak_kib();
    auto r = desk::run_call(scope, call, *asked, stop);
    const long grown = peak_kib() - before;
    std::fprintf(stderr, "resident memory at its peak grew by %ld KiB\n", grown);
    if (!r) return 11;
    if (r->at("found").size() != 200 || r->at("more") != true || r->at("files_seen") != 200)
      return 12;
    // Two hundred hits and a directory buffer are well under a few MiB; every name held, or a
    // hit built for each, is a few hundred.
    return grown < 24 * 1024 ? 0 : 13;
  });
  EXPECT_EQ(status, 0) << "10: peak can't be measured, 11: refused, 12: wrong answer, 13: memory "
                          "grew with the folder";
}

TEST_F(Execute, FindStoppedInsideOneFolderKeepsWhatItFound) {
  // A search by text in one folder of 3,000 files, where every 100th file holds the words.
  for (int i = 0; i < 3000; ++i)
    put(root / ("f" + std::to_string(i) + ".txt"), i % 100 == 0 ? "blue harbour\n" : "grey\n");
  const Call call{Call::Find{p(root), "", "harbour"}};
  auto asked = plan(call);
  ASSERT_TRUE(asked);
  for (unsigned workers : {0u, 4u}) {
    flag->store(false);
    int looked = 0;
    desk::arms::FindSeams seams;
    // The walk's own end (out of time, or stopped) comes while the folder is read.
    seams.before_entry = [&] {
      if (++looked == 1500) flag->store(true);
    };
    auto r =
        desk::arms::find(scope, std::get<Call::Find>(call.value), *asked, stop, workers, seams);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("more"), true) << workers;
    EXPECT_EQ(r->at("files_seen"), 1500) << workers;
    const std::size_t hits = r->at("found").size();
    // Which 1,500 files come first is the file system's order; about fifteen of them hold it.
    EXPECT_GT(hits, 0u) << workers;
    EXPECT_LT(hits, 30u) << workers;
    for (const auto& hit : r->at("found")) EXPECT_EQ(hit.at("line"), "blue harbour") << workers;
  }
}

TEST_F(Execute, FindEndsAtOnceWhenStopped) {
  put(root / "a.txt", "");
  flag->store(true);
  const Json r = ok(Call{Call::Find{p(root), "a", ""}});
  EXPECT_TRUE(r.at("found").empty());
  EXPECT_EQ(r.at("more"), true);
}

// ---- read

TEST_F(Execute, ReadGivesSixtyThousandCharacterWindows) {
  std::string text;
  for (int i = 0; i < 70000; ++i) text += (i % 2 == 0) ? "é" : "x";
  put(root / "long.txt", text);
  struct Case {
    std::uint64_t from;
    std::size_t chars;
    Json next;
  } cases[] = {{0, 60000, 60000}, {60000, 10000, nullptr}, {90000, 0, nullptr}};
  for (const auto& c : cases) {
    const Json r = ok(Call{Call::Read{p(root / "long.txt"), c.from}});
    const std::string window = r.at("text");
    std::size_t chars = 0;
    for (char ch : window) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    EXPECT_EQ(chars, c.chars) << c.from;
    EXPECT_EQ(r.at("next"), c.next) << c.from;
    EXPECT_EQ(r.at("from"), c.from);
    EXPECT_EQ(r.at("bytes"), text.size());
  }
}

TEST_F(Execute, ReadDropsTheByteOrderMarkButCountsIt) {
  const std::string bytes = "\xEF\xBB\xBFhello";
  put(root / "bom.txt", bytes);
  const Json r = ok(Call{Call::Read{p(root / "bom.txt"), 0}});
  EXPECT_EQ(r.at("text"), "hello");
  EXPECT_EQ(r.at("bytes"), 8);
  EXPECT_EQ(r.at("sha256"), desk::sha256_hex(bytes));
  EXPECT_EQ(r.at("path"), p(root / "bom.txt"));
}

TEST_F(Execute, ReadGivesBinaryAndPdfFilesAsBase64) {
  put(root / "SCAN.PDF", "%PDF-1");
  put(root / "data.bin", std::string("a\0b", 3));
  EXPECT_EQ(ok(Call{Call::Read{p(root / "SCAN.PDF"), 0}}),
            (Json{{"base64", "JVBERi0x"},
                  {"bytes", 6},
                  {"name", "SCAN.PDF"},
                  {"path", p(root / "SCAN.PDF")},
                  {"sha256", desk::sha256_hex("%PDF-1")}}));
  EXPECT_EQ(ok(Call{Call::Read{p(root / "data.bin"), 0}}).at("base64"), "YQBi");
}

TEST_F(Execute, ReadRefusesFilesOverTwentyMegabytesAndFilesHoldingSecrets) {
  put(root / "huge.txt", "");
  fs::resize_file(root / "huge.txt", 20 * 1024 * 1024 + 1);
  // An ordinary name: only the content shows what the file holds.
  put(root / "notes.txt", "email: ann@example.com\npassword: hunter2\n");
  // A key under an Office name: no document, so judged as the text it is.
  put(root / "key.docx",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEow==\n-----END RSA PRIVATE KEY-----\n");
  const struct {
    const char* name;
    const char* refusal;
  } cases[] = {
      {"huge.txt", "That file is 21 MB; the limit is 20 MB."},
      {"notes.txt",
       "That looks like a file of passwords or keys. It is never opened or changed, and never "
       "leaves this computer."},
      {"key.docx",
       "That looks like a file of passwords or keys. It is never opened or changed, and never "
       "leaves this computer."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(Call{Call::Read{p(root / c.name), 0}}), c.refusal) << c.name;
}

TEST_F(Execute, ReadOfADocumentStillBeingCheckedEndsWhenStopped) {
  const std::string body = "<w:document><w:p>Agenda</w:p></w:document>";
  zip_t* archive = zip_open(p(root / "Memo.docx").c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
  ASSERT_NE(archive, nullptr);
  zip_source_t* part = zip_source_buffer(archive, body.data(), body.size(), 0);
  ASSERT_GE(zip_file_add(archive, "word/document.xml", part, 0), 0);
  ASSERT_EQ(zip_close(archive), 0);
  EXPECT_TRUE(ok(Call{Call::Read{p(root / "Memo.docx"), 0}}).contains("base64"));
  flag->store(true);
  EXPECT_EQ(refusal(Call{Call::Read{p(root / "Memo.docx"), 0}}),
            "That looks like a file of passwords or keys. It is never opened or changed, and "
            "never leaves this computer.");
}

// ---- freshness and changes

TEST_F(Execute, FileChangedAfterTheQuestionIsRefusedAndNothingIsWritten) {
  put(root / "a.txt", "one two three\n");
  const Call call{Call::Edit{p(root / "a.txt"), "two", "2"}};
  auto asked = plan(call);
  ASSERT_TRUE(asked);
  put(root / "a.txt", "one two three four\n");
  auto r = desk::run_call(scope, call, *asked, stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), changed_text);
  EXPECT_EQ(get(root / "a.txt"), "one two three four\n");
  EXPECT_FALSE(fs::exists(scope.versions));
}

TEST_F(Execute, ChangeBetweenTheNewPlanAndTheWriteIsRefusedByTheArm) {
  put(root / "a.txt", "one two three\n");
  const Call call{Call::Edit{p(root / "a.txt"), "two", "2"}};
  auto asked = plan(call);
  ASSERT_TRUE(asked);
  Plan seen = *asked;
  seen.digest = desk::sha256_hex("something else");
  auto r = desk::arms::edit(scope, call, *asked, seen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "That file changed after you were asked, so nothing was done. Try it again.");
  EXPECT_EQ(get(root / "a.txt"), "one two three\n");
  EXPECT_FALSE(fs::exists(scope.versions));
}

TEST_F(Execute, AnyDifferenceFromTheAskedPlanIsRefused) {
  put(root / "a.txt", "x");
  const Call call{Call::Read{p(root / "a.txt"), 0}};
  auto asked = plan(call);
  ASSERT_TRUE(asked);
  const std::function<void(Plan&)> changes[] = {
      [](Plan& q) { q.may_always = !q.may_always; },
      [](Plan& q) { q.kind = desk::ActionKind::change; },
      [](Plan& q) { q.title += " "; },
      [](Plan& q) { q.target /= "x"; },
      [](Plan& q) { q.to = q.target; },
      [](Plan& q) { q.detail = "d"; },
      [](Plan& q) { q.root = "/"; },
      [](Plan& q) { q.folder = "/"; },
      [](Plan& q) { q.digest = ""; },
  };
  for (const auto& change : changes) {
    Plan seen = *asked;
    change(seen);
    auto r = desk::run_call(scope, call, seen, stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), changed_text);
  }
  EXPECT_TRUE(desk::run_call(scope, call, *asked, stop));
}

TEST_F(Execute, EditKeepsTheEarlierVersion) {
  put(root / "report.txt", "alpha beta\n");
  const Json r = ok(Call{Call::Edit{p(root / "report.txt"), "beta", "gamma"}});
  EXPECT_EQ(get(root / "report.txt"), "alpha gamma\n");
  EXPECT_EQ(r.at("changed"), p(root / "report.txt"));
  EXPECT_EQ(r.at("bytes"), 12);
  EXPECT_EQ(r.at("sha256"), desk::sha256_hex("alpha gamma\n"));
  const fs::path earlier = r.at("earlier_version").get<std::string>();
  EXPECT_EQ(earlier.parent_path(), scope.versions);
  EXPECT_TRUE(std::regex_match(earlier.filename().string(), std::regex(R"(\d+-report\.txt)")));
  EXPECT_EQ(get(earlier), "alpha beta\n");
  EXPECT_EQ(names_in(root), std::vector<std::string>{"report.txt"});
}

TEST_F(Execute, EditThatCannotWriteKeepsTheOldContentAndTheEarlierVersion) {
  put(root / "report.txt", "abcd");
  const Call call{Call::Edit{p(root / "report.txt"), "b", std::string(64 * 1024, 'x')}};
  auto asked = plan(call);
  ASSERT_TRUE(asked) << asked.error().text();
  const int status = in_child([&] {
    limit_file_size(16);  // the old four bytes can still be kept, the new text can't be written
    const auto r = desk::run_call(scope, call, *asked, stop);
    return !r && r.error().kind == desk::DeskError::Kind::Said ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "the edit should have been refused";
  EXPECT_EQ(get(root / "report.txt"), "abcd");
  EXPECT_EQ(names_in(root), std::vector<std::string>{"report.txt"});
  const auto kept = names_in(scope.versions);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::regex_match(kept[0], std::regex(R"(\d+-report\.txt)"))) << kept[0];
  EXPECT_EQ(get(scope.versions / kept[0]), "abcd");
}

TEST_F(Execute, WriteMakesNewFilesAndReplacesWithAnEarlierVersion) {
  Json r = ok(Call{Call::Write{p(root / "new" / "deeper" / "a.txt"), "hello", false}});
  EXPECT_EQ(r, (Json{{"bytes", 5},
                     {"made", p(root / "new" / "deeper" / "a.txt")},
                     {"sha256", desk::sha256_hex("hello")}}));
  EXPECT_EQ(get(root / "new" / "deeper" / "a.txt"), "hello");

  r = ok(Call{Call::Write{p(root / "new" / "deeper" / "a.txt"), "hello", false}});
  EXPECT_EQ(r.at("made"), p(root / "new" / "deeper" / "a (2).txt"));

  r = ok(Call{Call::Write{p(root / "new" / "deeper" / "a.txt"), "bye", true}});
  EXPECT_EQ(r.at("changed"), p(root / "new" / "deeper" / "a.txt"));
  EXPECT_EQ(get(root / "new" / "deeper" / "a.txt"), "bye");
  EXPECT_EQ(get(r.at("earlier_version").get<std::string>()), "hello");
}

// Names of up to 255 bytes, the most a name may have: the earlier version ("<ms>-<name>"), the
// temporary file beside the file, and the numbered name a copy beside it gets must all stay
// within that, still showing the name's start and its extension.
TEST_F(Execute, NamesOfTheLongestLengthAreEditedReplacedAndCopied) {
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"255 bytes", std::string(251, 'r') + ".txt"},
      {"240 bytes", std::string(236, 'r') + ".txt"},
      {"255 bytes of two-byte characters",
       [] {
         std::string s;
         while (s.size() + 2 <= 250) s += "\xc3\xa9";
         return s + "r.txt";  // 250 + 5
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.file.size(), 255u);
    const fs::path file = root / c.file;
    put(file, "alpha beta\n");
    const Json edited = ok(Call{Call::Edit{p(file), "beta", "gamma"}});
    EXPECT_EQ(get(file), "alpha gamma\n");
    const fs::path earlier = edited.at("earlier_version").get<std::string>();
    EXPECT_EQ(get(earlier), "alpha beta\n");
    const std::string kept = earlier.filename().string();
    EXPECT_LE(kept.size(), 255u);
    const std::size_t dash = kept.find('-');
    ASSERT_NE(dash, std::string::npos) << kept;
    EXPECT_TRUE(std::regex_match(kept.substr(0, dash), std::regex(R"(\d+)"))) << kept;
    EXPECT_EQ(kept.substr(dash + 1, 2), c.file.substr(0, 2)) << kept;
    EXPECT_TRUE(kept.ends_with(".txt")) << kept;

    const Json replaced = ok(Call{Call::Write{p(file), "bye\n", true}});
    EXPECT_EQ(get(file), "bye\n");
    EXPECT_EQ(get(replaced.at("earlier_version").get<std::string>()), "alpha gamma\n");

    const Json copied = ok(Call{Call::Copy{p(file), p(file)}});
    const fs::path copy = copied.at("to").get<std::string>();
    EXPECT_EQ(get(copy), "bye\n");
    const std::string copy_name = copy.filename().string();
    EXPECT_LE(copy_name.size(), 255u);
    EXPECT_TRUE(copy_name.ends_with(" (2).txt")) << copy_name;
    EXPECT_EQ(copy_name.substr(0, 2), c.file.substr(0, 2));
    // Nothing else is left beside them: no temporary file.
    EXPECT_EQ(names_in(root).size(), 2u);
    fs::remove(file);
    fs::remove(copy);
  }
}

TEST_F(Execute, ReceivingFolderSwappedForALinkAfterPlanningIsRefused) {
  fs::create_directories(root / "sub");
  fs::create_directories(root / "elsewhere");
  const Call call{Call::Write{p(root / "sub" / "a.txt"), "data", false}};
  auto asked = plan(call);
  ASSERT_TRUE(asked);
  fs::remove(root / "sub");
  fs::create_directory_symlink(root / "elsewhere", root / "sub");
  EXPECT_FALSE(desk::run_call(scope, call, *asked, stop));
  auto r = desk::arms::write(scope, call, *asked, *asked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, desk::DeskError::Kind::NotShared);
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

TEST_F(Execute, FolderCopyAndMove) {
  EXPECT_EQ(ok(Call{Call::Folder{p(root / "x" / "y")}}), (Json{{"made", p(root / "x" / "y")}}));
  EXPECT_TRUE(fs::is_directory(root / "x" / "y"));

  put(root / "src" / "a.txt", "a");
  put(root / "src" / "passwords.txt", "p");
  put(base / "outside.txt", "o");
  fs::create_symlink(base / "outside.txt", root / "src" / "link");
  const Json copied = ok(Call{Call::Copy{p(root / "src"), p(root / "copy")}});
  EXPECT_EQ(
      copied,
      (Json{{"copied", p(root / "src")}, {"files", 1}, {"left_out", 2}, {"to", p(root / "copy")}}));
  EXPECT_EQ(get(root / "copy" / "a.txt"), "a");
  // The arm copies to the planned destination, not to the path the call named: an existing folder
  // receives the source under its own name.
  EXPECT_EQ(ok(Call{Call::Copy{p(root / "src" / "a.txt"), p(root / "x")}}).at("to"),
            p(root / "x" / "a.txt"));
  EXPECT_EQ(get(root / "x" / "a.txt"), "a");

  const Json moved = ok(Call{Call::Move{p(root / "copy" / "a.txt"), p(root / "x" / "b.txt")}});
  EXPECT_EQ(moved, (Json{{"moved", p(root / "copy" / "a.txt")}, {"to", p(root / "x" / "b.txt")}}));
  EXPECT_EQ(get(root / "x" / "b.txt"), "a");
  EXPECT_FALSE(fs::exists(root / "copy" / "a.txt"));
}

TEST_F(Execute, MoveNeverOverwritesANameThatAppearedAfterPlanning) {
  put(root / "a.txt", "mine");
  const Call call{Call::Move{p(root / "a.txt"), p(root / "b.txt")}};
  auto asked = plan(call);
  ASSERT_TRUE(asked);
  put(root / "b.txt", "theirs");
  EXPECT_FALSE(desk::arms::move(*asked));
  EXPECT_EQ(get(root / "a.txt"), "mine");
  EXPECT_EQ(get(root / "b.txt"), "theirs");
}

TEST_F(Execute, MoveToAnotherFileSystemSaysCopyInstead) {
  struct stat here {
  }, shm{};
  if (::stat(base.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system to move to";
  std::string other = "/dev/shm/vellora-exec-XXXXXX";
  ASSERT_NE(::mkdtemp(other.data()), nullptr);
  put(root / "a.txt", "a");
  Plan plan;
  plan.target = root / "a.txt";
  plan.to = fs::path(other) / "a.txt";
  auto r = desk::arms::move(plan);
  fs::remove_all(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "That is on another drive. Copy it instead.");
  EXPECT_EQ(get(root / "a.txt"), "a");
}

TEST(RunLimit, DefaultAndCap) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 120}, {1, 1}, {900, 900}, {5000, 900}};
  for (auto [seconds, limit] : cases) EXPECT_EQ(desk::arms::run_limit(seconds), limit) << seconds;
}

TEST_F(Execute, RunGivesTheCommandOutput) {
  const Json r = ok(Call{Call::Run{p(root), "pwd; exit 3", 0}});
  EXPECT_EQ(r.at("code"), 3);
  EXPECT_EQ(r.at("output"), p(root) + "\n");
  EXPECT_EQ(r.at("timed_out"), false);
}

// ---- delete. The trash service reads the home and data folders once per process, so each case
// runs again in a child process (this same test, in its child role) whose home and data folders
// are temporary; the child's own checks decide its exit status.

constexpr const char* trash_target_env = "VELLORA_TEST_TRASH_TARGET";
constexpr const char* trash_expect_env = "VELLORA_TEST_TRASH_EXPECT";

// The child's role: delete `target` through the executor and check the answer.
void delete_in_child(const std::string& target, std::string_view expect) {
  desk::Scope scope;
  scope.grants = {desk::FolderGrant{fs::path(target).parent_path(), desk::Level::full}};
  scope.limits.level = desk::Level::full;
  const Call call{Call::Delete{target}};
  auto planned = desk::plan_call(scope, call);
  ASSERT_TRUE(planned) << planned.error().text();
  EXPECT_EQ(planned->title, "Move " + fs::path(target).filename().string() + " to the Trash");
  auto r = desk::run_call(scope, call, *planned, nullptr);
  if (expect == "trashed") {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, (Json{{"deleted", target}, {"to", "Trash"}}));
  } else {
    ASSERT_FALSE(r) << r->dump();
    EXPECT_TRUE(r.error().text().starts_with("It couldn't go to the Trash, so it was left alone: "))
        << r.error().text();
  }
}

// Runs the current test again in a child process with the given home and data folders, in its
// child role; gives the child's exit status (-1 when it did not end by itself within a minute).
int run_as_child(const fs::path& home, const fs::path& data, const std::string& target,
                 const char* expect) {
  return exec_test::rerun_in_child({"HOME=" + home.string(), "XDG_DATA_HOME=" + data.string(),
                                    std::string(trash_target_env) + "=" + target,
                                    std::string(trash_expect_env) + "=" + expect});
}

TEST_F(Execute, DeleteGoesToTheTrashWithItsRecord) {
  if (const char* target = std::getenv(trash_target_env))
    return delete_in_child(target, std::getenv(trash_expect_env));
  const fs::path home = base / "h" / "home";
  const fs::path data = home / ".local" / "share";
  fs::create_directories(data);
  put(root / "old report.txt", "keep me");
  const std::string target = p(root / "old report.txt");

  ASSERT_EQ(run_as_child(home, data, target, "trashed"), 0);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(get(data / "Trash" / "files" / "old report.txt"), "keep me");
  const std::string info = get(data / "Trash" / "info" / "old report.txt.trashinfo");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
  EXPECT_NE(info.find("Path=" + p(root) + "/old%20report.txt"), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
}

TEST_F(Execute, DeleteThatTheTrashCannotTakeLeavesTheFileAlone) {
  if (const char* target = std::getenv(trash_target_env))
    return delete_in_child(target, std::getenv(trash_expect_env));
  const fs::path home = base / "h" / "home";
  const fs::path data = home / ".local" / "share";
  put(data / "Trash", "a file where the trash folder would be");
  put(root / "old report.txt", "keep me");
  const std::string target = p(root / "old report.txt");

  ASSERT_EQ(run_as_child(home, data, target, "refused"), 0);
  EXPECT_EQ(get(root / "old report.txt"), "keep me");
  EXPECT_EQ(get(data / "Trash"), "a file where the trash folder would be");
}

// With the home's disk full the trash takes the entry but can't write its record (GIO still
// reports success): the entry is put back under its own name and the delete fails, in words that
// never show the private name it had on the way. The disk is a small tmpfs in a mount namespace
// of the child's own; where mounting is not allowed, a file-size limit of 0 stands in for it.
TEST_F(Execute, DeleteOnAFullDiskPutsTheEntryBack) {
  constexpr const char* disk_env = "VELLORA_TEST_FULL_DISK";
  if (const char* disk_text = std::getenv(disk_env)) {
    const fs::path disk = disk_text;
    const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") == 0;
    const fs::path data = disk / "home" / ".local" / "share";
    const fs::path work = disk / "home" / "work";
    fs::create_directories(data / "Trash" / "files");
    fs::create_directories(data / "Trash" / "info");
    put(work / "old report.txt", "keep me");
    if (mounted) {
      const int filler = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(filler, 0);
      const std::string chunk(4096, 'f');
      while (::write(filler, chunk.data(), chunk.size()) > 0) {
      }
      ASSERT_EQ(errno, ENOSPC);
      ::close(filler);
    } else {
      limit_file_size(0);
    }
    desk::Scope full = scope;
    full.grants = {desk::FolderGrant{work, desk::Level::full}};
    const Call call{Call::Delete{p(work / "old report.txt")}};
    auto planned = desk::plan_call(full, call);
    ASSERT_TRUE(planned) << planned.error().text();
    auto r = desk::run_call(full, call, *planned, nullptr);
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error().text(),
              "It couldn't go to the Trash, so it was left alone: the Trash could not record its "
              "name and place (the disk may be full)");
    EXPECT_EQ(names_in(work), std::vector<std::string>{"old report.txt"});
    EXPECT_EQ(get(work / "old report.txt"), "keep me");
    EXPECT_EQ(names_in(data / "Trash" / "files"), std::vector<std::string>{});
    EXPECT_EQ(names_in(data / "Trash" / "info"), std::vector<std::string>{});
    return;
  }
  const fs::path disk = base / "disk";
  fs::create_directories(disk);
  ASSERT_EQ(exec_test::rerun_in_child({"HOME=" + p(disk / "home"),
                                       "XDG_DATA_HOME=" + p(disk / "home" / ".local" / "share"),
                                       std::string(disk_env) + "=" + p(disk)}),
            0);
}

// A failure the trash service words itself names the entry by its own name, not by ours.
TEST_F(Execute, TrashFailuresNeverShowThePrivateName) {
  if (const char* target = std::getenv(trash_target_env)) {
    desk::Scope own = scope;
    own.grants = {desk::FolderGrant{fs::path(target).parent_path(), desk::Level::full}};
    const Call call{Call::Delete{target}};
    auto planned = desk::plan_call(own, call);
    ASSERT_TRUE(planned) << planned.error().text();
    auto r = desk::run_call(own, call, *planned, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().find(".cv-"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("/old report.txt: "), std::string::npos) << r.error().text();
    return;
  }
  const fs::path home = base / "h" / "home";
  // GIO names the file in this failure: "Unable to create trashing info file for <path>: ...".
  fs::create_directories(home / ".local" / "share" / "Trash" / "files");
  put(home / ".local" / "share" / "Trash" / "info", "a file where the record folder would be");
  put(root / "old report.txt", "keep me");
  ASSERT_EQ(run_as_child(home, home / ".local" / "share", p(root / "old report.txt"), "refused"),
            0);
  EXPECT_EQ(get(root / "old report.txt"), "keep me");
}

}  // namespace
