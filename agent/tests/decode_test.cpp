#include <gtest/gtest.h>

#include <string>

#include "vellora/agent/decode.hpp"

using desk::Call;
using desk::decode_text;
using desk::Level;

namespace {

// Decoded call, or its error text prefixed with "error: ".
std::string call_outcome(const char* json) {
  auto r = decode_text<Call>(json);
  if (!r) return "error: " + r.error();
  return nlohmann::json(*r).dump();
}

}  // namespace

TEST(DecodeCall, ObjectAndArrayForms) {
  const struct {
    const char* json;
    const char* outcome;
  } cases[] = {
      // defaults fill in; `tool` may come anywhere; unknown members are skipped
      {R"({"tool":"read","path":"/a"})", R"({"from":0,"path":"/a","tool":"read"})"},
      {R"({"path":"/a","extra":{"x":[1,2]},"tool":"list"})", R"({"path":"/a","tool":"list"})"},
      {R"({"tool":"find","path":"everywhere"})",
       R"({"name":"","path":"everywhere","text":"","tool":"find"})"},
      {R"({"tool":"write","path":"/a","content":"hi"})",
       R"({"content":"hi","path":"/a","replace":false,"tool":"write"})"},
      {R"({"tool":"edit","path":"/a","old":"x","new":"y"})",
       R"({"new":"y","old":"x","path":"/a","tool":"edit"})"},
      {R"(["run","/w","make"])", R"({"command":"make","folder":"/w","seconds":0,"tool":"run"})"},
      {R"(["read","/a",7])", R"({"from":7,"path":"/a","tool":"read"})"},
      {R"(["copy","/a","/b"])", R"({"from":"/a","to":"/b","tool":"copy"})"},
      {R"({"tool":"read","path":"/a","from":-0})", R"({"from":0,"path":"/a","tool":"read"})"},
      // errors
      {R"({"tool":"read","path":"/a","from":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"tool":"read","path":"/a","from":2.5})",
       "error: invalid type: floating point `2.5`, expected u64"},
      {R"({"tool":"read","path":"/a","from":"3"})",
       "error: invalid type: string \"3\", expected u64"},
      {R"({"tool":"read","path":"/a","from":1e3})",
       "error: invalid type: floating point `1000.0`, expected u64"},
      {R"(["run","/w"])",
       "error: invalid length 1, expected struct variant Call::Run with 3 elements"},
      {R"(["list"])", "error: invalid length 0, expected struct variant Call::List with 1 element"},
      {R"(["list","/a","/b"])", "error: invalid length 2, expected fewer elements in array"},
      {R"(["run","/w","make",1,2])", "error: invalid length 4, expected fewer elements in array"},
      {R"([])", "error: missing field `tool`"},
      {R"({"path":"/a"})", "error: missing field `tool`"},
      {R"({"tool":"list","tool":"list","path":"/a"})", "error: duplicate field `tool`"},
      {R"({"tool":"list","path":"/a","path":"/b"})", "error: duplicate field `path`"},
      {R"({"tool":"write","path":"/a"})", "error: missing field `content`"},
      {R"({"tool":"write","path":"/a","content":"x","replace":1})",
       "error: invalid type: integer `1`, expected a boolean"},
      {R"({"tool":"list","path":null})", "error: invalid type: null, expected a string"},
      {R"({"tool":"rename","path":"/a"})",
       "error: unknown variant `rename`, expected one of `list`, `find`, `read`, `write`, `edit`, "
       "`folder`, `copy`, `move`, `delete`, `run`"},
      {R"({"tool":3,"path":"/a"})",
       "error: invalid type: integer `3`, expected variant identifier"},
      {R"("x")", "error: invalid type: string \"x\", expected internally tagged enum Call"},
      {R"(true)", "error: invalid type: boolean `true`, expected internally tagged enum Call"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_outcome(c.json), c.outcome) << c.json;
}

TEST(DecodeCall, SyntaxErrors) {
  auto trailing = decode_text<Call>(R"({"tool":"list","path":"/a"} x)");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error(), "trailing characters at line 1 column 29");

  auto broken = decode_text<Call>(R"({"tool":"list",})");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("parse error at line 1, column 16: syntax error", 0), 0u)
      << broken.error();

  EXPECT_FALSE(decode_text<Call>(""));
  EXPECT_FALSE(decode_text<Call>("{\"tool\":\"list\",\"path\":\"\xff\"}"));  // not UTF-8
}

TEST(ParseJson, KeepsDuplicatesAndRefusesDeepNesting) {
  auto v = desk::parse_json(R"({"a":1,"a":2,"b":{"c":[null,true,-3,4,0.5,"s"]}})");
  ASSERT_TRUE(v);
  const auto& members = std::get<desk::JsonValue::Object>(v->data);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(std::get<std::uint64_t>(v->member("a")->data), 1u);  // the first one
  const auto& c = std::get<desk::JsonValue::Array>(v->member("b")->member("c")->data);
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(std::get<std::int64_t>(c[2].data), -3);
  EXPECT_EQ(std::get<std::uint64_t>(c[3].data), 4u);
  EXPECT_EQ(v->member("missing"), nullptr);

  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(desk::parse_json(deep_ok));
  const std::string too_deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = desk::parse_json(too_deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded");
}

TEST(DecodeLevel, NamesAndOneKeyObjects) {
  const struct {
    const char* json;
    const char* outcome;
  } cases[] = {
      {R"("look")", "look"},
      {R"("full")", "full"},
      {R"({"change":null})", "change"},
      {R"({"change":1})", "error: invalid type: integer `1`, expected unit"},
      {R"({"change":null,"full":null})",
       "error: invalid value: map, expected map with a single key"},
      {R"({})", "error: invalid value: map, expected map with a single key"},
      {R"("Look")", "error: unknown variant `Look`, expected one of `look`, `change`, `full`"},
      {R"({"all":null})", "error: unknown variant `all`, expected one of `look`, `change`, `full`"},
      {R"(2)", "error: invalid type: integer `2`, expected string or map"},
      {R"(null)", "error: invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = decode_text<Level>(c.json);
    EXPECT_EQ(r ? std::string(desk::level_name(*r)) : "error: " + r.error(), c.outcome) << c.json;
  }
  auto none = decode_text<std::optional<Level>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto full = decode_text<std::optional<Level>>(R"({"full":null})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, std::optional<Level>(Level::full));

  EXPECT_EQ(decode_text<desk::ActionKind>(R"("delete")"), desk::ActionKind::remove);
  auto bad = decode_text<desk::ActionKind>(R"("write")");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "unknown variant `write`, expected one of `look`, `change`, `delete`, `run`");
}

TEST(DecodeRecords, LimitsRulesGrantsAlways) {
  EXPECT_EQ(desk::read_limits(*desk::parse_json("{}")), desk::Limits{});
  EXPECT_EQ(decode_text<desk::Limits>(R"({"level":"full","whole":true})"),
            (desk::Limits{Level::full, false, true}));
  EXPECT_EQ(decode_text<desk::Limits>(R"(["change",true])"),
            (desk::Limits{Level::change, true, false}));
  EXPECT_EQ(decode_text<desk::Limits>("5").error(),
            "invalid type: integer `5`, expected struct Limits");

  auto always = decode_text<desk::Always>(R"({"root":"/w","kind":"run"})");
  ASSERT_TRUE(always);
  EXPECT_EQ(always->kind, desk::ActionKind::run);
  EXPECT_FALSE(always->command);
  EXPECT_EQ(decode_text<desk::Always>(R"({"root":"/w"})").error(), "missing field `kind`");
  EXPECT_EQ(decode_text<desk::Always>(R"(["/w"])").error(),
            "invalid length 1, expected struct Always with 3 elements");

  EXPECT_EQ(decode_text<desk::FolderGrant>(R"({"root":"/w"})").error(), "missing field `level`");
  EXPECT_EQ(decode_text<desk::FolderGrant>(R"("x")").error(),
            "invalid type: string \"x\", expected struct FolderGrant");

  const char* rules_json =
      R"({"folders":[{"root":"/w","level":"change"},["/x",{"look":null}]],"whole":"look",)"
      R"("never":["/w/private"],"skip":true,"always":[{"root":"/w","kind":"change","command":null}]})";
  auto rules = decode_text<desk::Rules>(rules_json);
  ASSERT_TRUE(rules) << rules.error();
  ASSERT_EQ(rules->folders.size(), 2u);
  EXPECT_EQ(rules->folders[1], (desk::FolderGrant{"/x", Level::look}));
  EXPECT_EQ(rules->whole, Level::look);
  // Encoding and decoding again gives the same record.
  EXPECT_EQ(decode_text<desk::Rules>(nlohmann::json(*rules).dump()), *rules);
  EXPECT_EQ(decode_text<desk::Rules>(R"({"folders":{}})").error(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(decode_text<desk::Rules>(R"({"folders":[{"root":"/w","level":"all"}]})").error(),
            "unknown variant `all`, expected one of `look`, `change`, `full`");
}

TEST(DecodeRecords, ScopeForTheHarness) {
  auto scope = decode_text<desk::Scope>(
      R"({"grants":[{"root":"/w","level":"full"}],"blocked":["/cfg"],"whole":null,)"
      R"("versions":"/v","scratch":"/s","limits":{"level":"change"}})");
  ASSERT_TRUE(scope) << scope.error();
  EXPECT_EQ(scope->grants.size(), 1u);
  EXPECT_EQ(scope->blocked, std::vector<desk::fs::path>{"/cfg"});
  EXPECT_EQ(scope->versions, "/v");
  EXPECT_EQ(scope->limits.level, Level::change);
  EXPECT_FALSE(scope->whole);
}

TEST(EncodeCall, EveryVariantRoundTrips) {
  const Call calls[] = {
      {Call::List{"/a"}},           {Call::Find{"/a", "n", "t"}},
      {Call::Read{"/a", 9}},        {Call::Write{"/a", "c", true}},
      {Call::Edit{"/a", "o", "n"}}, {Call::Folder{"/a"}},
      {Call::Copy{"/a", "/b"}},     {Call::Move{"/a", "/b"}},
      {Call::Delete{"/a"}},         {Call::Run{"/w", "ls", 5}},
  };
  for (const auto& call : calls) {
    const nlohmann::json j = call;
    EXPECT_EQ(j.at("tool"), call.tool());
    EXPECT_EQ(decode_text<Call>(j.dump()), call) << j.dump();
  }
}
