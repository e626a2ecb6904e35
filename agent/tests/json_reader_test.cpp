#include "json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

json read(const std::string& text, std::string* error = nullptr) {
  desk::JsonReader reader(text);
  json out;
  if (!reader.value(out) || !reader.finish()) {
    if (error) *error = reader.error();
    return json::value_t::discarded;
  }
  return out;
}

TEST(JsonReader, ReadsWhatNlohmannReads) {
  const char* texts[] = {
      R"({"b":[1,-2,3.5,1e3,-0,true,false,null],"a":{"x":""}})",
      R"( { "k" : "q\" \\ \/ \b\f\n\r\t \u00e9 \ud83d\ude00 \u0001" } )",
      R"([18446744073709551615, -9223372036854775808, 18446744073709551616])",
      R"("caf\u00e9 — ok")",
      R"([[],{},[{}]])",
      "0",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_EQ(read(text, &error), json::parse(text)) << error;
  }
  EXPECT_EQ(read(R"({"a":1,"a":2})"), json({{"a", 2}}));  // the last of a repeated key
}

TEST(JsonReader, RefusesWithThePosition) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 1"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"tru", "expected ident at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {std::string(129, '[') + std::string(129, ']'),
       "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_TRUE(read(c.text, &error).is_discarded());
    EXPECT_EQ(error, c.error);
  }
  EXPECT_FALSE(read(std::string(128, '[') + std::string(128, ']')).is_discarded());
}

}  // namespace
