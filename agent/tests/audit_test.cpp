#include "vellora/agent/audit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_all;
using testing_support::TestDir;
using testing_support::write_all;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// A log of `count` entries with varied data, returned as its lines.
std::vector<std::string> make_log(const fs::path& path, int count) {
  auto log = audit::open(path, "desk-1");
  EXPECT_TRUE(log);
  for (int i = 0; i < count; ++i) {
    auto entry = audit::append(*log, "step",
                               json{{"title", "call " + std::to_string(i)},
                                    {"n", i},
                                    {"nested", {{"b", 1}, {"a", {1, 2}}}}});
    EXPECT_TRUE(entry) << audit::describe_error(entry.error());
  }
  return split_lines(read_all(path));
}

audit::ActionLogError open_error(const fs::path& path) {
  auto log = audit::open(path, "desk-1");
  EXPECT_FALSE(log) << "opened with next_seq " << (log ? log->next_seq : 0);
  return log ? audit::ActionLogError{} : log.error();
}

TEST(AuditOpen, MissingFileStartsTheChainAndAppendsContinueIt) {
  TestDir dir;
  const fs::path path = dir / "audit/deeper/device.jsonl";
  auto log = audit::open(path, "desk-1");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->next_seq, 0u);
  EXPECT_EQ(log->last_hash, std::string(64, '0'));
  EXPECT_FALSE(fs::exists(path));

  auto first = audit::append(*log, "computer_linked", json{{"as", "Ann"}});
  ASSERT_TRUE(first) << audit::describe_error(first.error());
  EXPECT_EQ(first->seq, 0u);
  EXPECT_EQ(first->prev, std::string(64, '0'));
  EXPECT_EQ(first->device, "desk-1");
  EXPECT_EQ(first->hash, audit::entry_hash(*first));
  EXPECT_GT(first->at_ms, 1'600'000'000'000u);
  auto second = audit::append(*log, "computer_unlinked", json::object());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq, 1u);
  EXPECT_EQ(second->prev, first->hash);
  EXPECT_EQ(log->next_seq, 2u);
  EXPECT_EQ(log->last_hash, second->hash);

  // Each line is compact, in field order, and ends with a line feed.
  const std::string text = read_all(path);
  const std::string expected_first = "{\"seq\":0,\"at_ms\":" + std::to_string(first->at_ms) +
                                     ",\"device\":\"desk-1\",\"kind\":\"computer_linked\","
                                     "\"data\":{\"as\":\"Ann\"},\"prev\":\"" +
                                     std::string(64, '0') + "\",\"hash\":\"" + first->hash +
                                     "\"}\n";
  EXPECT_TRUE(text.starts_with(expected_first)) << text;
  EXPECT_TRUE(text.ends_with("\"}\n"));

  auto again = audit::open(path, "desk-2");
  ASSERT_TRUE(again) << audit::describe_error(again.error());
  EXPECT_EQ(again->next_seq, 2u);
  EXPECT_EQ(again->last_hash, second->hash);
  EXPECT_EQ(again->device, "desk-2");
}

TEST(AuditOpen, TamperingBreaksTheChainAtThatEntry) {
  TestDir dir;
  const fs::path path = dir / "device.jsonl";
  const auto lines = make_log(path, 4);
  ASSERT_EQ(lines.size(), 4u);

  const auto change_data = [&](std::size_t at) {
    auto changed = lines;
    const auto pos = changed[at].find("call ");
    changed[at][pos] = 'C';
    return changed;
  };
  // The entry at `at` rewritten and given its own hash again: only the chain's other links (the
  // next entry's prev, the entry's own seq) can tell.
  const auto rewrite = [&](std::size_t at, const auto& change) {
    auto changed = lines;
    const auto j = json::parse(changed[at]);
    audit::Entry entry{j.at("seq"),  j.at("at_ms"), j.at("device"), j.at("kind"),
                       j.at("data"), j.at("prev"),  j.at("hash")};
    change(entry);
    entry.hash = audit::entry_hash(entry);
    changed[at] = audit::entry_json(entry).dump();
    return changed;
  };
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::uint64_t entry;
  } cases[] = {
      {"data of the first changed", change_data(0), 0},
      {"data of the third changed", change_data(2), 2},
      {"second removed", {lines[0], lines[2], lines[3]}, 1},
      {"last removed stays valid", {lines[0], lines[1], lines[2]}, 99},
      {"second duplicated", {lines[0], lines[1], lines[1], lines[2]}, 2},
      {"second and third swapped", {lines[0], lines[2], lines[1], lines[3]}, 1},
      {"first removed", {lines[1], lines[2], lines[3]}, 0},
      {"second rewritten and rehashed",
       rewrite(1, [](audit::Entry& e) { e.data["title"] = "call nobody made"; }), 2},
      {"last renumbered and rehashed", rewrite(3, [](audit::Entry& e) { e.seq = 4; }), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(path, join_lines(c.lines));
    if (c.entry == 99) {
      EXPECT_TRUE(audit::open(path, "d"));
      continue;
    }
    const auto error = open_error(path);
    EXPECT_EQ(error.kind, audit::ActionLogError::Kind::broken_chain);
    EXPECT_EQ(error.entry, c.entry);
    EXPECT_EQ(audit::describe_error(error),
              "audit log chain breaks at entry " + std::to_string(c.entry));
  }
}

// The same entry as an object with its keys reversed and spaces around every token.
std::string spaced_reversed(const std::string& line) {
  const auto parsed = nlohmann::ordered_json::parse(line);
  std::vector<std::string> members;
  for (const auto& [key, value] : parsed.items())
    members.insert(members.begin(), " \"" + key + "\" : " + value.dump(1));
  std::string out = "{ ";
  for (std::size_t i = 0; i < members.size(); ++i) out += (i ? " ,\t" : "") + members[i];
  // dump(1) broke nested values over lines; a log line must stay one line.
  for (auto& c : out)
    if (c == '\n') c = ' ';
  return out + " }";
}

std::string as_array(const std::string& line) {
  const auto parsed = nlohmann::ordered_json::parse(line);
  auto array = nlohmann::ordered_json::array();
  for (const auto& [key, value] : parsed.items()) array.push_back(value);
  return array.dump();
}

// The same entry with the keys inside its data (at both depths) written in reverse byte order.
std::string reorder_data(std::string line) {
  const std::string written = R"("data":{"n":)";
  const auto at = line.find(written);
  const auto end = line.find(R"(,"prev")");
  EXPECT_NE(at, std::string::npos);
  const auto data = nlohmann::json::parse(line.substr(at + 7, end - at - 7));
  const std::string reversed = "{\"title\":" + data["title"].dump() +
                               ",\"nested\":{\"b\":1,\"a\":[1,2]},\"n\":" + data["n"].dump() + "}";
  const std::string original = line;
  line.replace(at + 7, end - at - 7, reversed);
  EXPECT_NE(line, original);
  return line;
}

TEST(AuditOpen, LayoutOfTheLinesDoesNotMatter) {
  TestDir dir;
  const fs::path path = dir / "device.jsonl";
  const auto lines = make_log(path, 3);
  const std::string hash = audit::open(path, "d")->last_hash;

  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"keys reversed with spaces", spaced_reversed(lines[0]) + "\n" + spaced_reversed(lines[1]) +
                                        "\n" + spaced_reversed(lines[2]) + "\n"},
      {"array form", as_array(lines[0]) + "\n" + lines[1] + "\n" + as_array(lines[2]) + "\n"},
      {"no final line feed", lines[0] + "\n" + lines[1] + "\n" + lines[2]},
      {"blank lines and CRLF",
       "\n" + lines[0] + "\r\n  \t\n\r\n" + lines[1] + "\n\n" + lines[2] + "\r\n\n"},
      {"other keys ignored", lines[0] + "\n" + lines[1] + "\n" +
                                 lines[2].substr(0, lines[2].size() - 1) + ",\"note\":1}\n"},
      {"keys inside data in another order", reorder_data(lines[0]) + "\n" + reorder_data(lines[1]) +
                                                "\n" + reorder_data(lines[2]) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(path, c.text);
    auto log = audit::open(path, "d");
    ASSERT_TRUE(log) << audit::describe_error(log.error()) << "\n" << c.text;
    EXPECT_EQ(log->next_seq, 3u);
    EXPECT_EQ(log->last_hash, hash);
  }
}

// An entry whose prev was changed and which was given its own hash again, in a layout the log
// does not write: only its prev can tell, on the full reading's path.
TEST(AuditOpen, AWrongPrevInAnotherLayoutBreaksTheChainAtThatEntry) {
  TestDir dir;
  const fs::path path = dir / "device.jsonl";
  const auto lines = make_log(path, 4);
  auto entry_of = [](const std::string& line) {
    const auto j = json::parse(line);
    return audit::Entry{j.at("seq"),  j.at("at_ms"), j.at("device"), j.at("kind"),
                        j.at("data"), j.at("prev"),  j.at("hash")};
  };
  audit::Entry rewritten = entry_of(lines[2]);
  rewritten.prev = entry_of(lines[0]).hash;
  rewritten.hash = audit::entry_hash(rewritten);
  const std::string written = audit::entry_json(rewritten).dump();
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"keys reversed with spaces", spaced_reversed(written)},
      {"keys inside data in another order", reorder_data(written)},
      {"array form", as_array(written)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(path, join_lines({lines[0], lines[1], c.line, lines[3]}));
    const auto error = open_error(path);
    EXPECT_EQ(error.kind, audit::ActionLogError::Kind::broken_chain);
    EXPECT_EQ(error.entry, 2u);
  }
}

// Lines in the form the log writes are checked by a scan in place, lines in any other form by a
// full reading: both must give the hash of the canonical form. Each line below is written as the
// log writes its fields, with the data text as given and the hash made from the parsed data, so a
// line whose data text the scan takes for canonical but is not would fail to verify.
TEST(AuditOpen, EveryFormOfDataTextHashesAsItsCanonicalForm) {
  TestDir dir;
  const fs::path path = dir / "device.jsonl";
  const std::string data_texts[] = {
      // canonical already
      R"({"a":"x","b":[1,-2,true,false,null,{}],"c":{"d":[]},"e":""})",
      R"("q\"b\\s\b\t\n\f\r\u0001\u001f / )"
      "\xc3\xa9 \xe2\x9c\x93 \x7f\"",
      R"([18446744073709551615,-9223372036854775808,0,-1])",
      R"({"B":1,"a":2,"ab":3})",
      "{\"\xc3\xa9\":1,\"z\":2}",
      "7",
      // valid JSON in another form, one difference a line
      R"("\u0041")",
      R"("\/")",
      R"("\u00e9")",
      R"("\u001F")",
      R"("\u0008")",
      R"("\u000a")",
      "-0",
      "[1.5]",
      "1e2",
      "18446744073709551616",
      "-9223372036854775809",
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2})",
      R"({"\u0061":1,"b":2})",
      R"({"a":"x", "b":[1, 2]})",
      std::string(40, '[') + std::string(40, ']'),
  };
  std::vector<std::string> lines;
  std::vector<std::string> at_ms_changed;
  std::string prev(64, '0');
  std::uint64_t seq = 0;
  for (const auto& data : data_texts) {
    audit::Entry entry{seq, 1000 + seq, "desk \"1\"", "step", json::parse(data), prev, ""};
    entry.hash = audit::entry_hash(entry);
    const auto line = [&](std::uint64_t at_ms) {
      return "{\"seq\":" + std::to_string(seq) + ",\"at_ms\":" + std::to_string(at_ms) +
             R"(,"device":"desk \"1\"","kind":"step","data":)" + data + ",\"prev\":\"" + prev +
             "\",\"hash\":\"" + entry.hash + "\"}";
    };
    lines.push_back(line(entry.at_ms));
    at_ms_changed.push_back(line(entry.at_ms + 1));
    prev = entry.hash;
    ++seq;
  }
  write_all(path, join_lines(lines));
  auto log = audit::open(path, "d");
  ASSERT_TRUE(log) << audit::describe_error(log.error());
  EXPECT_EQ(log->next_seq, lines.size());
  EXPECT_EQ(log->last_hash, prev);

  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(data_texts[i]);
    auto changed = lines;
    changed[i] = at_ms_changed[i];
    write_all(path, join_lines(changed));
    const auto error = open_error(path);
    EXPECT_EQ(error.kind, audit::ActionLogError::Kind::broken_chain);
    EXPECT_EQ(error.entry, i);
  }
}

TEST(AuditOpen, BadLinesAreNamedByTheirNumber) {
  TestDir dir;
  const fs::path path = dir / "device.jsonl";
  const auto lines = make_log(path, 2);
  auto dropped = nlohmann::ordered_json::parse(lines[1]);
  dropped.erase("prev");
  auto retyped = nlohmann::ordered_json::parse(lines[1]);
  retyped["seq"] = "1";
  auto negative = nlohmann::ordered_json::parse(lines[1]);
  negative["seq"] = -1;
  const std::string doubled = lines[1].substr(0, lines[1].size() - 1) + ",\"seq\":1}";

  const struct {
    std::string third;
    const char* why_starts;
  } cases[] = {
      {"not json", "expected ident at line 1 column 1"},
      {"{\"seq\":1", "EOF while parsing an object at line 1 column 9"},
      {dropped.dump(), "missing field `prev`"},
      {retyped.dump(), "invalid type: string \"1\", expected u64"},
      {negative.dump(), "invalid type: integer `-1`, expected u64"},
      {doubled, "duplicate field `seq` at line 1 column "},
      {"[1,2,3]", "invalid length 3, expected struct Entry with 7 elements"},
      {"42", "invalid type: integer `42`, expected struct Entry"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.third);
    // Line 2 is blank and still counted.
    write_all(path, lines[0] + "\n\n" + c.third + "\n" + lines[1] + "\n");
    const auto error = open_error(path);
    EXPECT_EQ(error.kind, audit::ActionLogError::Kind::bad_line);
    EXPECT_EQ(error.line, 3u);
    EXPECT_TRUE(error.why.starts_with(c.why_starts)) << error.why;
    EXPECT_TRUE(audit::describe_error(error).starts_with("audit log line 3 is not valid: "));
  }
}

TEST(AuditOpen, FileFailures) {
  TestDir dir;
  const fs::path bad_text = dir / "bad-text.jsonl";
  write_all(bad_text, "{\"seq\":\xff}\n");
  auto error = open_error(bad_text);
  EXPECT_EQ(error.kind, audit::ActionLogError::Kind::file);
  EXPECT_TRUE(audit::describe_error(error).starts_with("audit log at " + bad_text.string() + ": "))
      << audit::describe_error(error);

  // A log that can't be looked at is not taken for a missing one: appending to it would fork
  // the chain it may hold.
  const fs::path loop = dir / "loop.jsonl";
  fs::create_symlink(loop, loop);
  EXPECT_EQ(open_error(loop).kind, audit::ActionLogError::Kind::file);

  const fs::path folder = dir / "folder.jsonl";
  fs::create_directory(folder);
  EXPECT_EQ(open_error(folder).kind, audit::ActionLogError::Kind::file);

  // A plain file where a folder of the path should be: there is no log there, so no chain to fork.
  write_all(dir / "plain", "x");
  auto under_file = audit::open(dir / "plain/device.jsonl", "d");
  ASSERT_TRUE(under_file) << audit::describe_error(under_file.error());
  EXPECT_EQ(under_file->next_seq, 0u);
}

TEST(AuditAppend, FailureLeavesTheLogWhereItWas) {
  TestDir dir;
  write_all(dir / "plain", "x");
  const struct {
    const char* name;
    fs::path path;
  } cases[] = {
      {"folder in the way is a file", dir / "plain/audit/device.jsonl"},
      {"log is a folder", dir.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    audit::ActionLog log{c.path, "d", std::string(64, 'a'), 7};
    auto entry = audit::append(log, "step", json::object());
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().kind, audit::ActionLogError::Kind::file);
    EXPECT_TRUE(
        audit::describe_error(entry.error()).starts_with("audit log at " + c.path.string()));
    EXPECT_EQ(log.next_seq, 7u);
    EXPECT_EQ(log.last_hash, std::string(64, 'a'));
  }
}

TEST(AuditAppend, TextThatIsNotUtf8StillVerifies) {
  TestDir dir;
  const fs::path path = dir / "device.jsonl";
  auto log = audit::open(path, "desk\xff");
  ASSERT_TRUE(log);
  auto entry = audit::append(*log, "step", json{{"path\xfe", "a\xc3"}, {"list", {"\xe2\x82"}}});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->data["list"][0], "\xef\xbf\xbd");
  auto again = audit::open(path, "d");
  ASSERT_TRUE(again) << audit::describe_error(again.error());
  EXPECT_EQ(again->last_hash, entry->hash);
}

TEST(CanonicalJson, KeysInByteOrderAtEveryDepthAndOnlyTheAllowedEscapes) {
  const struct {
    json value;
    std::string canonical;
  } cases[] = {
      {json::parse(R"({"b":1,"a":2})"), R"({"a":2,"b":1})"},
      {json::parse(R"({"ab":1,"a":0,"B":2})"), R"({"B":2,"a":0,"ab":1})"},
      {json::parse(R"({"z":{"y":[{"d":1,"c":2}],"x":null},"\u00e9":true,"Z":false})"),
       "{\"Z\":false,\"z\":{\"x\":null,\"y\":[{\"c\":2,\"d\":1}]},\"\xc3\xa9\":true}"},
      {json("q\" b\\ \b\t\n\f\r \x01\x1f\x7f / \xc3\xa9"),
       "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f / \xc3\xa9\""},
      {json::parse("[-12, 0, 18446744073709551615, 1.5, true, null, \"\"]"),
       "[-12,0,18446744073709551615,1.5,true,null,\"\"]"},
      {json::object(), "{}"},
      {json::array(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(audit::canonical_json(c.value), c.canonical);
}

TEST(EntryHash, IsSha256OfTheCanonicalSixFields) {
  audit::Entry entry{
      0,        1, "d", "k", json::parse(R"({"b":[true,null,"x"],"a":2})"), std::string(64, '0'),
      "ignored"};
  // sha256 of
  // {"at_ms":1,"data":{"a":2,"b":[true,null,"x"]},"device":"d","kind":"k","prev":"0..0","seq":0}
  EXPECT_EQ(audit::entry_hash(entry),
            "b4b33a0ab34785778993e97daa9fc1d0a7b9db94e579e05c336362f9f2de6cc0");
}

// A write cut short leaves the last line without its line feed: the log opens with the entries
// the chain holds, the next append ends or replaces that line, and the log opens again.
TEST(AuditAppend, AfterALastLineCutShort) {
  TestDir dir;
  const fs::path path = dir / "device.jsonl";
  const auto lines = make_log(path, 3);
  const std::string whole = join_lines(lines);
  const std::string two = join_lines({lines[0], lines[1]});
  const struct {
    const char* name;
    std::string text;
    std::uint64_t entries;  // what the chain holds before the append
  } cases[] = {
      {"only the line feed missing", whole.substr(0, whole.size() - 1), 3},
      {"cut in the middle of the last line", two + lines[2].substr(0, 40), 2},
      {"cut inside a character", two + "{\"seq\":2,\"kind\":\"\xe2\x82", 2},
      {"cut after a blank line", two + "  ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(path, c.text);
    auto log = audit::open(path, "desk-1");
    ASSERT_TRUE(log) << audit::describe_error(log.error());
    EXPECT_EQ(log->next_seq, c.entries);
    auto entry = audit::append(*log, "step", json{{"after", "cut"}});
    ASSERT_TRUE(entry) << audit::describe_error(entry.error());
    EXPECT_EQ(entry->seq, c.entries);
    auto again = audit::open(path, "desk-1");
    ASSERT_TRUE(again) << audit::describe_error(again.error());
    EXPECT_EQ(again->next_seq, c.entries + 1);
    EXPECT_EQ(again->last_hash, entry->hash);
    const std::string text = read_all(path);
    EXPECT_TRUE(text.starts_with(c.entries == 3 ? whole : two));
    EXPECT_TRUE(text.ends_with("\"}\n"));
  }

  // A cut line that is not the last is damage, named by its number.
  write_all(path, two + lines[2].substr(0, 40) + "\n" + lines[2] + "\n");
  const auto error = open_error(path);
  EXPECT_EQ(error.kind, audit::ActionLogError::Kind::bad_line);
  EXPECT_EQ(error.line, 3u);
}

// Two processes appending to one log, each through the log it opened, keep one chain; so does a
// log held while another writer replaced the file with a new one.
TEST(AuditAppend, TwoWritersKeepOneChain) {
  TestDir dir;
  const fs::path path = dir / "device.jsonl";
  constexpr int each = 200;
  auto log = audit::open(path, "parent");
  ASSERT_TRUE(log);
  const pid_t child = ::fork();
  if (child == 0) {
    auto own = audit::open(path, "child");
    bool ok = own.has_value();
    for (int i = 0; ok && i < each; ++i)
      ok = audit::append(*own, "step", json{{"i", i}}).has_value();
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  for (int i = 0; i < each; ++i) {
    auto entry = audit::append(*log, "step", json{{"i", i}});
    ASSERT_TRUE(entry) << audit::describe_error(entry.error());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto joined = audit::open(path, "d");
  ASSERT_TRUE(joined) << audit::describe_error(joined.error());
  EXPECT_EQ(joined->next_seq, 2u * each);
  EXPECT_EQ(split_lines(read_all(path)).size(), 2u * each);

  // The file set aside and a new log begun by another writer: the next entry continues the new
  // file's chain, not the one this log remembers.
  fs::rename(path, dir / "aside.jsonl");
  auto other = audit::open(path, "other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(audit::append(*other, "step", json::object()));
  auto next = audit::append(*log, "step", json::object());
  ASSERT_TRUE(next) << audit::describe_error(next.error());
  EXPECT_EQ(next->seq, 1u);
  auto reopened = audit::open(path, "d");
  ASSERT_TRUE(reopened) << audit::describe_error(reopened.error());
  EXPECT_EQ(reopened->next_seq, 2u);
}

// How many of this process's descriptors are open on `path`.
int descriptors_on(const fs::path& path) {
  int count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == path) ++count;
  }
  return count;
}

// An append that opened the file, then waited for another writer's lock while that writer set
// the file aside and began a new log, writes its entry to the new log, not the one set aside.
TEST(AuditAppend, WaitingWriterFollowsALogSetAside) {
  TestDir dir;
  const fs::path path = fs::canonical(dir.path()) / "device.jsonl";
  const fs::path aside = fs::canonical(dir.path()) / "aside.jsonl";
  make_log(path, 2);
  auto log = audit::open(path, "waiting");
  ASSERT_TRUE(log) << audit::describe_error(log.error());
  const int held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  std::expected<audit::Entry, audit::ActionLogError> waited =
      std::unexpected(audit::ActionLogError{});
  std::thread writer([&] { waited = audit::append(*log, "step", json{{"who", "waiting"}}); });
  // The writer has the file open (and waits for the lock) before it is set aside.
  for (int i = 0; i < 1000 && descriptors_on(path) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(descriptors_on(path), 2);
  fs::rename(path, aside);
  auto fresh = audit::open(path, "other");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(audit::append(*fresh, "restart", json::object()));
  ::close(held);
  writer.join();

  ASSERT_TRUE(waited) << audit::describe_error(waited.error());
  EXPECT_EQ(waited->seq, 1u);
  EXPECT_EQ(split_lines(read_all(aside)).size(), 2u) << "the log set aside is left as it was";
  auto reopened = audit::open(path, "d");
  ASSERT_TRUE(reopened) << audit::describe_error(reopened.error());
  EXPECT_EQ(reopened->next_seq, 2u);
  EXPECT_EQ(reopened->last_hash, waited->hash);
}

// Runs `work` in a child process and gives its exit status, or -1 when it had not ended after
// 20 seconds (it is then killed): for what must not block.
int in_child(const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(work());
  for (int waited = 0; waited < 2000; ++waited) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

// A named pipe (or anything else that is not a regular file) in the log's place fails opening
// and appending at once with the file-failure error; nothing waits for a writer that never comes.
TEST(AuditOpen, ALogThatIsNoRegularFileFailsAtOnce) {
  TestDir dir;
  const fs::path fifo = dir / "device.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto file_failure = [&](const auto& result) {
    return !result && result.error().kind == audit::ActionLogError::Kind::file &&
           audit::describe_error(result.error()) ==
               "audit log at " + fifo.string() + ": not a regular file";
  };
  EXPECT_EQ(in_child([&] { return file_failure(audit::open(fifo, "d")) ? 0 : 1; }), 0);
  EXPECT_EQ(in_child([&] {
              audit::ActionLog log{fifo, "d", audit::zero_hash(), 0};
              return file_failure(audit::append(log, "step", json::object())) ? 0 : 1;
            }),
            0);
  EXPECT_EQ(in_child([&] { return file_failure(audit::file_sha256(fifo)) ? 0 : 1; }), 0);
}

// A log cut short, or with another entry where its last one was, while a log holds it: the next
// append finds the chain broken and writes nothing, whether the file was cut in place or a cut
// copy was put in its place.
TEST(AuditAppend, ALogCutUnderItsHolderIsABrokenChain) {
  TestDir dir;
  const fs::path path = dir / "device.jsonl";
  const auto lines = make_log(path, 50);
  const std::vector<std::string> first20(lines.begin(), lines.begin() + 20);
  auto last_rewritten = lines;
  {
    const auto j = json::parse(lines[49]);
    audit::Entry entry{j.at("seq"),  j.at("at_ms"), j.at("device"), j.at("kind"),
                       j.at("data"), j.at("prev"),  j.at("hash")};
    entry.data["title"] = "call 94";  // the same length
    entry.hash = audit::entry_hash(entry);
    last_rewritten[49] = audit::entry_json(entry).dump();
  }
  const auto in_place = [&](const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  const auto replaced = [&](const std::string& text) {
    write_all(dir / "copy.jsonl", text);
    fs::rename(dir / "copy.jsonl", path);
  };
  const struct {
    const char* name;
    bool replace;
    std::string text;
    std::uint64_t entry;
  } cases[] = {
      {"cut to 20 in place", false, join_lines(first20), 20},
      {"a copy cut to 20 put in its place", true, join_lines(first20), 20},
      // Entries from 20 on are others now; this log can tell from its last one only.
      {"cut to 20, then 30 others appended", false, "", 49},
      {"the last entry rewritten and rehashed", false, join_lines(last_rewritten), 49},
      {"emptied", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(path, join_lines(lines));
    auto log = audit::open(path, "holder");
    ASSERT_TRUE(log) << audit::describe_error(log.error());
    ASSERT_EQ(log->next_seq, 50u);
    std::string text = c.text;
    if (std::string_view(c.name).starts_with("cut to 20, then")) {
      // Another writer carries the cut log on to as many entries as before.
      in_place(join_lines(first20));
      auto other = audit::open(path, "other");
      ASSERT_TRUE(other);
      for (int i = 0; i < 30; ++i) ASSERT_TRUE(audit::append(*other, "step", json{{"i", i}}));
      text = read_all(path);
    } else if (c.replace) {
      replaced(text);
    } else {
      in_place(text);
    }
    const audit::ActionLog before = *log;
    auto entry = audit::append(*log, "step", json{{"after", "cut"}});
    ASSERT_FALSE(entry) << "appended as seq " << entry->seq;
    EXPECT_EQ(entry.error().kind, audit::ActionLogError::Kind::broken_chain);
    EXPECT_EQ(entry.error().entry, c.entry);
    EXPECT_EQ(read_all(path), text);
    EXPECT_EQ(log->next_seq, before.next_seq);
  }
}

// No line is held past the longest entry the log writes: a longer one is damage, named by its
// number, even as the last line without a line feed (where a shorter one would be a write cut
// short). An entry whose texts would make it longer is written with them shortened.
TEST(AuditOpen, ALinePastTheLongestEntryIsDamage) {
  TestDir dir;
  const fs::path path = dir / "device.jsonl";
  const auto lines = make_log(path, 2);
  const std::string two = join_lines(lines);
  const std::string long_line(audit::max_entry_bytes + 3, 'x');
  for (const std::string& text : {two + long_line, two + long_line + "\n" + lines[1] + "\n"}) {
    write_all(path, text);
    const auto error = open_error(path);
    EXPECT_EQ(error.kind, audit::ActionLogError::Kind::bad_line);
    EXPECT_EQ(error.line, 3u);
    EXPECT_EQ(audit::describe_error(error),
              "audit log line 3 is not valid: longer than the longest entry, " +
                  std::to_string(audit::max_entry_bytes) + " bytes");
  }

  write_all(path, two);
  auto log = audit::open(path, "d");
  ASSERT_TRUE(log);
  auto entry = audit::append(*log, "step",
                             json{{"error", std::string(audit::max_entry_bytes, 'e')},
                                  {"title", "short"},
                                  {"list", {std::string(audit::max_entry_bytes / 2, 'l')}}});
  ASSERT_TRUE(entry) << audit::describe_error(entry.error());
  EXPECT_EQ(entry->data["title"], "short");
  EXPECT_TRUE(entry->data["error"].get<std::string>().ends_with(" more characters"));
  EXPECT_LE(split_lines(read_all(path))[2].size(), audit::max_entry_bytes);
  auto again = audit::open(path, "d");
  ASSERT_TRUE(again) << audit::describe_error(again.error());
  EXPECT_EQ(again->last_hash, entry->hash);
}

}  // namespace
