#include "text_search.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "unicode_text.hpp"
#include "utf8.hpp"

namespace {

using desk::text::first_line_with;
using desk::text::first_line_with_lowered;

std::optional<std::string> fast(std::string_view text, std::string_view query) {
  std::string scratch;
  auto line = first_line_with(text, query, scratch);
  return line ? std::optional<std::string>(std::string(*line)) : std::nullopt;
}

TEST(TextSearch, FindsTheLineAsTheLowerCasedTextDoes) {
  const struct {
    std::string text;
    std::string query;
    std::optional<std::string> line;
  } cases[] = {
      {"first\nthe Blue HARBOUR invoice\r\nblue harbour\n", "blue harbour",
       "the Blue HARBOUR invoice"},
      {"[report]\n{REPORT}\n", "[report]", "[report]"},
      {"@A\n`a\n", "`a", "`a"},  // '@' and '`' differ by the case bit but are not letters
      {"one\r\ntwo\r\n", "one\r", std::nullopt},
      {"a\rb\n", "a\rb", "a\rb"},
      {"no match here", "needle", std::nullopt},
      {"short", "longer than the text", std::nullopt},
      // The Kelvin sign lower-cases to "k", capital I with dot above to "i" and a dot.
      {"first\n\xE2\x84\xAA"
       "elvin scale\n",
       "kelvin",
       "\xE2\x84\xAA"
       "elvin scale"},
      {"\xC4\xB0stanbul\n", "i\xCC\x87stanbul", "\xC4\xB0stanbul"},
      {"\xC4\xB0stanbul\n", "stanbul", "\xC4\xB0stanbul"},
      {"\xC4\xB0stanbul\n", "istanbul", std::nullopt},
      {"\xC3\x84rger \xC3\xBC"
       "ber\nx\n",
       "\xC3\xA4rger",
       "\xC3\x84rger \xC3\xBC"
       "ber"},
      {"\xC3\x84rger\nARGER\n", "arger", "ARGER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(fast(c.text, c.query), c.line);
    std::string lowered;
    const auto slow = first_line_with_lowered(c.text, c.query, lowered);
    EXPECT_EQ(slow ? std::optional<std::string>(std::string(*slow)) : std::nullopt, c.line);
  }
}

// The fast search relies on this list being whole: a new Unicode table that maps another
// character into ASCII must add it there.
TEST(TextSearch, OnlyTheListedCharactersLowerCaseIntoAscii) {
  std::vector<std::string> found;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string one;
    desk::utf8::append(one, cp);
    const std::string lower = desk::text::to_lower_full(one);
    for (const char c : lower)
      if (static_cast<unsigned char>(c) < 0x80) {
        found.push_back(one + "->" + c);
        break;
      }
  }
  std::vector<std::string> listed;
  for (const auto& from : desk::text::ascii_from_above)
    listed.push_back(std::string(from.utf8) + "->" + from.lower);
  EXPECT_EQ(found, listed);
}

// Texts of pieces that trip a search ignoring case (the characters that lower-case into ASCII,
// letters of both cases, line ends) at every alignment the vector loop meets: the fast search and
// the search of the lower-cased text agree on every one.
TEST(TextSearch, AgreesWithTheLowerCasedSearchOnRandomTexts) {
  const std::vector<std::string> pieces = {
      "a",        "A",        "b",        "B",  "k",  "K",  "i", "I", "\xE2\x84\xAA",
      "\xC4\xB0", "\xCC\x87", "\r",       "\n", " ",  "@",  "`", "[", "{",
      "\xC3\xA9", "\xC3\x89", "\xCE\xA3", "ab", "AB", "kab"};
  const std::vector<std::string> queries = {
      "a",   "ab", "kab", "bak", "ia", "i\xCC\x87", "a\r", "k a", "@", "`", "abababababababababab",
      "b\rk"};
  std::mt19937 random(14);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 80);
    for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    ASSERT_TRUE(desk::utf8::valid(text));
    for (const auto& query : queries) {
      std::string a, b;
      const auto got = first_line_with(text, query, a);
      const auto want = first_line_with_lowered(text, query, b);
      ASSERT_EQ(got.has_value(), want.has_value()) << text << " / " << query;
      if (got) {
        ASSERT_EQ(*got, *want) << text << " / " << query;
        ASSERT_EQ(got->data(), want->data()) << "the same line of the text";
      }
    }
  }
}

}  // namespace
