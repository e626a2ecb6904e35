#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_dir.hpp"
#include "vellora/agent/plan.hpp"

namespace fs = std::filesystem;

namespace {

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// The hunks of the system's own `diff -U2` for the two texts (the two file-name lines dropped).
std::string system_diff(const std::string& a, const std::string& b) {
  const testing_support::TestDir dir;
  const fs::path& base = dir.path();
  testing_support::write_all(base / "a", a);
  testing_support::write_all(base / "b", b);
  const std::string command =
      "diff -U2 '" + (base / "a").string() + "' '" + (base / "b").string() + "'";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
      out.append(buffer.data(), got);
    pclose(pipe);
  }
  for (int i = 0; i < 2 && !out.empty(); ++i) out.erase(0, out.find('\n') + 1);
  return out;
}

}  // namespace

TEST(LineDiff, HunksMatchTheSystemDiff) {
  const std::string base = numbered(1, 30);
  auto replace_line = [](std::string text, int n, const std::string& with) {
    const std::string line = "line " + std::to_string(n) + "\n";
    text.replace(text.find(line), line.size(), with);
    return text;
  };
  const struct {
    const char* what;
    std::string current, next;
  } cases[] = {
      {"one change", base, replace_line(base, 15, "changed 15\n")},
      {"first line", base, replace_line(base, 1, "changed 1\n")},
      {"last line", base, replace_line(base, 30, "changed 30\n")},
      {"two changes four apart (one hunk)", base,
       replace_line(replace_line(base, 10, "x\n"), 15, "y\n")},
      {"two changes five apart (two hunks)", base,
       replace_line(replace_line(base, 10, "x\n"), 16, "y\n")},
      {"two changes far apart", base, replace_line(replace_line(base, 3, "x\n"), 27, "y\n")},
      {"lines added", base, replace_line(base, 12, "line 12\nnew a\nnew b\n")},
      {"lines removed", base, replace_line(replace_line(base, 12, ""), 13, "")},
      {"block replaced by more lines", base,
       replace_line(replace_line(base, 20, "p\nq\nr\n"), 21, "s\n")},
      {"from empty", "", "only\nlines\n"},
      {"to empty", "a\nb\nc\n", ""},
      {"no line feed at the end", "a\nb\nc", "a\nb\nC"},
      {"line feed added at the end", "a\nb\nc", "a\nb\nc\n"},
      {"short texts", "a\n", "b\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desk::line_diff(c.current, c.next), system_diff(c.current, c.next)) << c.what;
  }
}

TEST(LineDiff, EqualTextsGiveNothing) {
  EXPECT_EQ(desk::line_diff("a\nb\n", "a\nb\n"), "");
}

TEST(WrapLongLines, BreaksOnlyLinesOver240Bytes) {
  const std::string short_line = std::string(239, 'a') + "\n";  // 240 with its line feed
  EXPECT_EQ(desk::wrap_long_lines(short_line), short_line);
  EXPECT_EQ(desk::wrap_long_lines("a;b{c}d>e\n"), "a;b{c}d>e\n");

  const std::string plain = std::string(300, 'a') + "\n";
  EXPECT_EQ(desk::wrap_long_lines(plain),
            std::string(160, 'a') + " \u21A9\n" + std::string(140, 'a') + "\n");
}

TEST(WrapLongLines, BreakPoints) {
  // After ";", "{", "}" and ">" (not before a line end), and after a space once 61 characters.
  const std::string code = std::string(250, 'x') + ";\n";
  EXPECT_EQ(desk::wrap_long_lines(code),
            std::string(160, 'x') + " \u21A9\n" + std::string(90, 'x') + ";\n");

  const std::string marks = "a;b{c}d>" + std::string(240, 'e') + "\n";
  EXPECT_EQ(desk::wrap_long_lines(marks), "a; \u21A9\nb{ \u21A9\nc} \u21A9\nd> \u21A9\n" +
                                              std::string(160, 'e') + " \u21A9\n" +
                                              std::string(80, 'e') + "\n");

  std::string words;
  for (int i = 0; i < 30; ++i) words += "word ";  // 150 characters
  words += std::string(100, 'z') + "\n";
  std::string expected = words.substr(0, 65) + " \u21A9\n" + words.substr(65, 65) + " \u21A9\n" +
                         words.substr(130, 20) + std::string(100, 'z') + "\n";
  // The third piece reaches 61 characters only inside the z run: no space there, so it runs to
  // the end (120 characters, under 160).
  EXPECT_EQ(desk::wrap_long_lines(words), expected);
}

TEST(WrapLongLines, CountsCharactersNotBytes) {
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u00E9";  // 400 bytes
  std::string head, tail;
  for (int i = 0; i < 160; ++i) head += "\u00E9";
  for (int i = 0; i < 40; ++i) tail += "\u00E9";
  EXPECT_EQ(desk::wrap_long_lines(wide + "\n"), head + " \u21A9\n" + tail + "\n");
  // A last line without a line feed gets no break after its last character.
  EXPECT_EQ(desk::wrap_long_lines(std::string(320, 'a')),
            std::string(160, 'a') + " \u21A9\n" + std::string(160, 'a'));
}

TEST(LineDiff, RewrittenLargeTextIsOneBlock) {
  // Far beyond what is worth a minimal script: shown as removed whole and added whole.
  std::string a = "same start\n", b = "same start\n";
  for (int i = 0; i < 50'000; ++i) {
    a += "old " + std::to_string(i) + "\n";
    b += "new " + std::to_string(i) + "\n";
  }
  const std::string diff = desk::line_diff(a, b);
  EXPECT_TRUE(diff.starts_with("@@ -1,50001 +1,50001 @@\n same start\n-old 0\n-old 1\n"))
      << diff.substr(0, 80);
  EXPECT_NE(diff.find("-old 49999\n+new 0\n"), std::string::npos);
  EXPECT_TRUE(diff.ends_with("+new 49999\n"));
}
