// Decoders and encoders of the shared records. The error sentences follow the wording that the
// workspace and its tools already know from other JSON readers, with each record's own name in
// them, so a refused call reads the same whichever side reports it.
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vellora/agent/decode.hpp"
#include "vellora/agent/decode_record.hpp"

namespace desk {

namespace {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // As a signed char, a byte from 0x80 up would be negative and pass the `c < 0x20` test.
    // Unsigned, the bytes of a multi-byte UTF-8 character reach the output unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double d) {
  std::array<char, 64> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  std::string s = ec == std::errc{} ? std::string(buf.data(), end) : std::string("NaN");
  // Text made only of digits and a minus sign would read like an integer, so 3.0, which to_chars
  // writes as "3", becomes "3.0". Forms with an exponent, and "inf" or "nan", contain letters and
  // are left alone.
  if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
  // Drops the plus sign of a positive exponent: "1e+30" becomes "1e30". A negative exponent keeps
  // its sign.
  if (const auto plus = s.find("e+"); plus != std::string::npos) s.erase(plus + 1, 1);
  return s;
}

}  // namespace

namespace decoding {

std::unexpected<std::string> error(std::string text) {
  return std::unexpected(std::move(text));
}

// Describes a value for the "invalid type" and "invalid value" sentences. Scalars are shown with
// their value, arrays and objects only by kind, so a large structure never ends up in a message.
// The visitor needs an overload for each alternative of the variant, or the visit doesn't compile.
std::string found_text(const JsonValue& v) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(std::int64_t i) const { return "integer `" + std::to_string(i) + "`"; }
    std::string operator()(std::uint64_t u) const { return "integer `" + std::to_string(u) + "`"; }
    std::string operator()(double d) const { return "floating point `" + float_text(d) + "`"; }
    std::string operator()(const std::string& s) const { return "string " + debug_quoted(s); }
    std::string operator()(const JsonValue::Array&) const { return "sequence"; }
    std::string operator()(const JsonValue::Object&) const { return "map"; }
  };
  return std::visit(Visitor{}, v.data);
}

std::unexpected<std::string> invalid_type(const JsonValue& v, std::string_view expected) {
  return error("invalid type: " + found_text(v) + ", expected " + std::string(expected));
}

// Like the other readers here, it writes `out` only on success, so a refused value leaves the
// field as it was.
Status read_string(const JsonValue& v, std::string& out) {
  const auto* s = std::get_if<std::string>(&v.data);
  if (s == nullptr) return invalid_type(v, "a string");
  out = *s;
  return {};
}

Status read_path(const JsonValue& v, fs::path& out) {
  std::string text;
  if (auto s = read_string(v, text); !s) return s;
  // Going through u8string tells the path that the bytes are UTF-8. path_utf8 is the way back.
  out = fs::path(std::u8string(text.begin(), text.end()));
  return {};
}

// An explicit null is accepted and clears whatever `out` held. Anything else must be a string, and
// the error then says "expected a string" without mentioning null.
Status read_optional_string(const JsonValue& v, std::optional<std::string>& out) {
  if (std::holds_alternative<std::nullptr_t>(v.data)) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto s = read_string(v, text); !s) return s;
  out = std::move(text);
  return {};
}

Status read_bool(const JsonValue& v, bool& out) {
  const auto* b = std::get_if<bool>(&v.data);
  if (b == nullptr) return invalid_type(v, "a boolean");
  out = *b;
  return {};
}

// A non-negative integer may be held as either signed or unsigned, so both alternatives are tried.
// The signed 7 is accepted as 7, while -3 gives "invalid value: integer `-3`, expected u64". A
// float is refused even when it is whole: 2.0 gives "invalid type: floating point `2.0`, expected
// u64".
Status read_u64(const JsonValue& v, std::uint64_t& out) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
    out = *u;
    return {};
  }
  if (const auto* i = std::get_if<std::int64_t>(&v.data)) {
    if (*i >= 0) {
      out = static_cast<std::uint64_t>(*i);
      return {};
    }
    return error("invalid value: " + found_text(v) + ", expected u64");
  }
  return invalid_type(v, "u64");
}

Status read_path_list(const JsonValue& v, std::vector<fs::path>& out) {
  const auto* items = std::get_if<JsonValue::Array>(&v.data);
  if (items == nullptr) return invalid_type(v, "a sequence");
  // The list is built aside and moved over at the end, so one bad item leaves `out` untouched
  // instead of half filled. The first bad item ends the reading, and its error is the one
  // reported.
  std::vector<fs::path> list;
  for (const auto& item : *items) {
    fs::path p;
    if (auto s = read_path(item, p); !s) return s;
    list.push_back(std::move(p));
  }
  out = std::move(list);
  return {};
}

}  // namespace decoding

namespace {

using namespace decoding;

// Joins the names for the "unknown variant" sentence, for example `look`, `change`, `full`. The
// order is that of the table passed in.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  for (const auto name : names) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(name) + "`";
  }
  return out;
}

// A string naming one of `names`; gives its index.
DecodeResult<std::size_t> variant_index(std::string_view name,
                                        std::span<const std::string_view> names) {
  // The position found is used as a number by the callers: unit_enum casts it to an enumerator and
  // decode<Call> switches on it. Reordering a name table therefore changes what a name decodes to.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return error("unknown variant `" + std::string(name) + "`, expected one of " + one_of(names));
}

// The field count stands in the template argument, in the second sentence and in the number of
// rows. All three have to change together when a field is added, or the error text gives a wrong
// count.
constexpr Shape<FolderGrant, 2> folder_grant_shape{
    "struct FolderGrant",
    "struct FolderGrant with 2 elements",
    {{{"root", true, [](const JsonValue& v, FolderGrant& o) { return read_path(v, o.root); }},
      {"level", true,
       [](const JsonValue& v, FolderGrant& o) { return read_with_decode(v, o.level); }}}}};

constexpr Shape<Always, 3> always_shape{
    "struct Always",
    "struct Always with 3 elements",
    {{{"root", true, [](const JsonValue& v, Always& o) { return read_path(v, o.root); }},
      {"kind", true, [](const JsonValue& v, Always& o) { return read_with_decode(v, o.kind); }},
      {"command", false,
       [](const JsonValue& v, Always& o) { return read_optional_string(v, o.command); }}}}};

constexpr Shape<Limits, 3> limits_shape{
    "struct Limits",
    "struct Limits with 3 elements",
    {{{"level", false, [](const JsonValue& v, Limits& o) { return read_with_decode(v, o.level); }},
      {"may_skip", false, [](const JsonValue& v, Limits& o) { return read_bool(v, o.may_skip); }},
      {"whole", false, [](const JsonValue& v, Limits& o) { return read_bool(v, o.whole); }}}}};

constexpr Shape<Rules, 5> rules_shape{
    "struct Rules",
    "struct Rules with 5 elements",
    {{{"folders", false, [](const JsonValue& v, Rules& o) { return read_list(v, o.folders); }},
      {"whole", false, [](const JsonValue& v, Rules& o) { return read_with_decode(v, o.whole); }},
      {"never", false, [](const JsonValue& v, Rules& o) { return read_path_list(v, o.never); }},
      {"skip", false, [](const JsonValue& v, Rules& o) { return read_bool(v, o.skip); }},
      {"always", false, [](const JsonValue& v, Rules& o) { return read_list(v, o.always); }}}}};

constexpr Shape<Scope, 8> scope_shape{
    "struct Scope",
    "struct Scope with 8 elements",
    {{{"grants", false, [](const JsonValue& v, Scope& o) { return read_list(v, o.grants); }},
      {"blocked", false, [](const JsonValue& v, Scope& o) { return read_path_list(v, o.blocked); }},
      {"always", false, [](const JsonValue& v, Scope& o) { return read_list(v, o.always); }},
      {"skip", false, [](const JsonValue& v, Scope& o) { return read_bool(v, o.skip); }},
      {"whole", false, [](const JsonValue& v, Scope& o) { return read_with_decode(v, o.whole); }},
      {"versions", false, [](const JsonValue& v, Scope& o) { return read_path(v, o.versions); }},
      {"scratch", false, [](const JsonValue& v, Scope& o) { return read_path(v, o.scratch); }},
      {"limits", false,
       [](const JsonValue& v, Scope& o) { return read_with_decode(v, o.limits); }}}}};

// ---- the call's variants ----

constexpr std::array<std::string_view, 10> call_tags = {"list",   "find", "read", "write",  "edit",
                                                        "folder", "copy", "move", "delete", "run"};

// The paths of a call are kept as strings, the text as it was sent, whereas the roots and path
// lists of the records above become fs::path. The tag `tool` is not a row in this or any other
// call shape, since decode<Call> has dealt with it before a shape is used.
constexpr Shape<Call::List, 1> list_shape{
    "struct variant Call::List",
    "struct variant Call::List with 1 element",
    {{{"path", true, [](const JsonValue& v, Call::List& o) { return read_string(v, o.path); }}}}};

constexpr Shape<Call::Find, 3> find_shape{
    "struct variant Call::Find",
    "struct variant Call::Find with 3 elements",
    {{{"path", true, [](const JsonValue& v, Call::Find& o) { return read_string(v, o.path); }},
      {"name", false, [](const JsonValue& v, Call::Find& o) { return read_string(v, o.name); }},
      {"text", false, [](const JsonValue& v, Call::Find& o) { return read_string(v, o.text); }}}}};

constexpr Shape<Call::Read, 2> read_shape{
    "struct variant Call::Read",
    "struct variant Call::Read with 2 elements",
    {{{"path", true, [](const JsonValue& v, Call::Read& o) { return read_string(v, o.path); }},
      {"from", false, [](const JsonValue& v, Call::Read& o) { return read_u64(v, o.from); }}}}};

constexpr Shape<Call::Write, 3> write_shape{
    "struct variant Call::Write",
    "struct variant Call::Write with 3 elements",
    {{{"path", true, [](const JsonValue& v, Call::Write& o) { return read_string(v, o.path); }},
      {"content", true,
       [](const JsonValue& v, Call::Write& o) { return read_string(v, o.content); }},
      {"replace", false,
       [](const JsonValue& v, Call::Write& o) { return read_bool(v, o.replace); }}}}};

// The JSON key is "new", but the member is `new_` because `new` is a C++ keyword. The encoder
// below makes the same translation.
constexpr Shape<Call::Edit, 3> edit_shape{
    "struct variant Call::Edit",
    "struct variant Call::Edit with 3 elements",
    {{{"path", true, [](const JsonValue& v, Call::Edit& o) { return read_string(v, o.path); }},
      {"old", true, [](const JsonValue& v, Call::Edit& o) { return read_string(v, o.old); }},
      {"new", true, [](const JsonValue& v, Call::Edit& o) { return read_string(v, o.new_); }}}}};

constexpr Shape<Call::Folder, 1> folder_shape{
    "struct variant Call::Folder",
    "struct variant Call::Folder with 1 element",
    {{{"path", true, [](const JsonValue& v, Call::Folder& o) { return read_string(v, o.path); }}}}};

constexpr Shape<Call::Copy, 2> copy_shape{
    "struct variant Call::Copy",
    "struct variant Call::Copy with 2 elements",
    {{{"from", true, [](const JsonValue& v, Call::Copy& o) { return read_string(v, o.from); }},
      {"to", true, [](const JsonValue& v, Call::Copy& o) { return read_string(v, o.to); }}}}};

constexpr Shape<Call::Move, 2> move_shape{
    "struct variant Call::Move",
    "struct variant Call::Move with 2 elements",
    {{{"from", true, [](const JsonValue& v, Call::Move& o) { return read_string(v, o.from); }},
      {"to", true, [](const JsonValue& v, Call::Move& o) { return read_string(v, o.to); }}}}};

constexpr Shape<Call::Delete, 1> delete_shape{
    "struct variant Call::Delete",
    "struct variant Call::Delete with 1 element",
    {{{"path", true, [](const JsonValue& v, Call::Delete& o) { return read_string(v, o.path); }}}}};

constexpr Shape<Call::Run, 3> run_shape{
    "struct variant Call::Run",
    "struct variant Call::Run with 3 elements",
    {{{"folder", true, [](const JsonValue& v, Call::Run& o) { return read_string(v, o.folder); }},
      {"command", true, [](const JsonValue& v, Call::Run& o) { return read_string(v, o.command); }},
      {"seconds", false,
       [](const JsonValue& v, Call::Run& o) { return read_u64(v, o.seconds); }}}}};

// The variant's content: the object's other members, or the array's elements after the tag.
template <class V, std::size_t N>
DecodeResult<Call> call_content(const Shape<V, N>& shape, const JsonValue& v) {
  // Relies on decode<Call> having found a tag: the value is then an object or a non-empty array,
  // so the std::get cannot throw and subspan(1) stays in range. For ["read", "a.txt", 5] the
  // elements passed on are "a.txt" and 5, which leaves the row order of the shape to tell `path`
  // from `from`. The object form passes the tag's key along, as that member belongs to no row.
  DecodeResult<V> content =
      std::holds_alternative<JsonValue::Object>(v.data)
          ? from_members(shape, std::get<JsonValue::Object>(v.data), "tool")
          : from_elements(
                shape, std::span<const JsonValue>(std::get<JsonValue::Array>(v.data)).subspan(1));
  if (!content) return std::unexpected(std::move(content.error()));
  return Call{std::move(*content)};
}

// Unit-variant enums: a name, or a one-key object whose value is null.
template <class E, std::size_t N>
DecodeResult<E> unit_enum(const JsonValue& v, const std::array<std::string_view, N>& names) {
  // A view into `v`, not a copy. It stays valid because `v` outlives the call and is not changed.
  std::string_view name;
  if (const auto* s = std::get_if<std::string>(&v.data)) {
    name = *s;
  } else if (const auto* members = std::get_if<JsonValue::Object>(&v.data)) {
    // Refuses an empty object as well as one with several keys, so `front()` is sound here and
    // again below.
    if (members->size() != 1) return error("invalid value: map, expected map with a single key");
    name = members->front().key;
  } else {
    return invalid_type(v, "string or map");
  }
  // The name is checked before the content, so {"other": 1} is reported as an unknown variant, and
  // only a known name such as {"look": 1} gets as far as the complaint about its content.
  auto index = variant_index(name, names);
  if (!index) return std::unexpected(std::move(index.error()));
  if (const auto* members = std::get_if<JsonValue::Object>(&v.data)) {
    const JsonValue& content = members->front().value;
    if (!std::holds_alternative<std::nullptr_t>(content.data)) return invalid_type(content, "unit");
  }
  // Correct only while the names are listed in the order of the enumerators, with values counting
  // up from 0. Both "change" and {"change": null} have index 1 in level_names and give the
  // enumerator with value 1.
  return static_cast<E>(*index);
}

constexpr std::array<std::string_view, 3> level_names = {"look", "change", "full"};
// Not a longer version of level_names: index 2 is "full" there and "delete" here, so the two
// tables can't stand in for each other.
constexpr std::array<std::string_view, 4> action_kind_names = {"look", "change", "delete", "run"};

// u8string gives char8_t, which the JSON library's plain strings don't take, so the bytes are
// copied one by one into a std::string without being changed.
std::string path_utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

nlohmann::json optional_level(const std::optional<Level>& level) {
  return level ? nlohmann::json(*level) : nlohmann::json(nullptr);
}

nlohmann::json path_list(const std::vector<fs::path>& paths) {
  // Starting from an explicit array makes an empty list come out as [] and not as null, which
  // read_path_list would refuse.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : paths) out.push_back(path_utf8(p));
  return out;
}

}  // namespace

template <>
DecodeResult<Level> decode<Level>(const JsonValue& value) {
  return unit_enum<Level>(value, level_names);
}

// Null has to be caught before decode<Level> sees it, as that takes only a string or a one-key
// object and would refuse null. The empty result is a success, not an error.
template <>
DecodeResult<std::optional<Level>> decode<std::optional<Level>>(const JsonValue& value) {
  if (std::holds_alternative<std::nullptr_t>(value.data)) return std::optional<Level>{};
  auto level = decode<Level>(value);
  if (!level) return std::unexpected(std::move(level.error()));
  return std::optional<Level>{*level};
}

template <>
DecodeResult<ActionKind> decode<ActionKind>(const JsonValue& value) {
  return unit_enum<ActionKind>(value, action_kind_names);
}

template <>
DecodeResult<FolderGrant> decode<FolderGrant>(const JsonValue& value) {
  return from_value(folder_grant_shape, value);
}

template <>
DecodeResult<Always> decode<Always>(const JsonValue& value) {
  return from_value(always_shape, value);
}

template <>
DecodeResult<Rules> decode<Rules>(const JsonValue& value) {
  return from_value(rules_shape, value);
}

template <>
DecodeResult<Limits> decode<Limits>(const JsonValue& value) {
  return from_value(limits_shape, value);
}

template <>
DecodeResult<Scope> decode<Scope>(const JsonValue& value) {
  return from_value(scope_shape, value);
}

// Decodes a call from an object whose member `tool` names the variant, or from an array whose
// first element does. The tag is looked up first and its index picks the shape for the rest:
// {"path": "a", "tool": "list"} has index 0 and is read with list_shape. Errors about the tag are
// therefore reported before errors about the fields.
template <>
DecodeResult<Call> decode<Call>(const JsonValue& value) {
  const JsonValue* tag = nullptr;
  if (const auto* members = std::get_if<JsonValue::Object>(&value.data)) {
    // The tag may stand anywhere among the members, and the loop goes on after finding it so that
    // a second `tool` is refused instead of one silently winning.
    for (const auto& m : *members) {
      if (m.key != "tool") continue;
      if (tag != nullptr) return error("duplicate field `tool`");
      tag = &m.value;
    }
  } else if (const auto* elements = std::get_if<JsonValue::Array>(&value.data)) {
    // An empty array leaves `tag` null and ends in the same "missing field" error as an object
    // without the tag.
    if (!elements->empty()) tag = &elements->front();
  } else {
    return invalid_type(value, "internally tagged enum Call");
  }
  if (tag == nullptr) return error("missing field `tool`");
  const auto* name = std::get_if<std::string>(&tag->data);
  // A tag of another type is refused with its own value shown: a `tool` of 3 gives "invalid type:
  // integer `3`, expected variant identifier".
  if (name == nullptr) return invalid_type(*tag, "variant identifier");
  auto index = variant_index(*name, call_tags);
  if (!index) return std::unexpected(std::move(index.error()));
  // The case numbers are positions in call_tags, so the table and this switch have to be changed
  // together.
  switch (*index) {
    case 0:
      return call_content(list_shape, value);
    case 1:
      return call_content(find_shape, value);
    case 2:
      return call_content(read_shape, value);
    case 3:
      return call_content(write_shape, value);
    case 4:
      return call_content(edit_shape, value);
    case 5:
      return call_content(folder_shape, value);
    case 6:
      return call_content(copy_shape, value);
    case 7:
      return call_content(move_shape, value);
    case 8:
      return call_content(delete_shape, value);
    // Only index 9, "run", gets here, because variant_index gives nothing beyond the ten tags. A
    // new tag added without its own case would be read as a run call.
    default:
      return call_content(run_shape, value);
  }
}

// For the result to decode again, level_name has to give the same words as level_names. The same
// goes for action_kind_name and action_kind_names below.
void to_json(nlohmann::json& out, Level level) {
  out = std::string(level_name(level));
}

void to_json(nlohmann::json& out, ActionKind kind) {
  out = std::string(action_kind_name(kind));
}

void to_json(nlohmann::json& out, const FolderGrant& grant) {
  out = {{"root", path_utf8(grant.root)}, {"level", grant.level}};
}

// The level key is written even when no level is set, as null, which decode<std::optional<Level>>
// turns back into an empty optional.
void to_json(nlohmann::json& out, const Limits& limits) {
  out = {{"level", optional_level(limits.level)},
         {"may_skip", limits.may_skip},
         {"whole", limits.whole}};
}

void to_json(nlohmann::json& out, const Always& always) {
  // `kind` is encoded through the ActionKind overload above and so comes out as its name. An
  // absent command is written as null, which read_optional_string accepts.
  out = {{"root", path_utf8(always.root)},
         {"kind", always.kind},
         {"command", always.command ? nlohmann::json(*always.command) : nlohmann::json(nullptr)}};
}

void to_json(nlohmann::json& out, const Rules& rules) {
  // The two lists of records are converted element by element through the overloads for
  // FolderGrant and Always, while the paths in `never` need path_list to come out as UTF-8
  // strings.
  out = {{"folders", rules.folders},
         {"whole", optional_level(rules.whole)},
         {"never", path_list(rules.never)},
         {"skip", rules.skip},
         {"always", rules.always}};
}

void to_json(nlohmann::json& out, const Call& call) {
  // One overload per variant, each giving an object with all of its fields, those left at their
  // defaults included. The keys have to match the rows of the variant's shape above, or the output
  // could not be decoded again. The JSON library makes an object of a braced list when each entry
  // is a pair that starts with a string, so even the single-field variants come out as objects.
  struct Fields {
    nlohmann::json operator()(const Call::List& c) const { return {{"path", c.path}}; }
    nlohmann::json operator()(const Call::Find& c) const {
      return {{"path", c.path}, {"name", c.name}, {"text", c.text}};
    }
    nlohmann::json operator()(const Call::Read& c) const {
      return {{"path", c.path}, {"from", c.from}};
    }
    nlohmann::json operator()(const Call::Write& c) const {
      return {{"path", c.path}, {"content", c.content}, {"replace", c.replace}};
    }
    nlohmann::json operator()(const Call::Edit& c) const {
      return {{"path", c.path}, {"old", c.old}, {"new", c.new_}};
    }
    nlohmann::json operator()(const Call::Folder& c) const { return {{"path", c.path}}; }
    nlohmann::json operator()(const Call::Copy& c) const {
      return {{"from", c.from}, {"to", c.to}};
    }
    nlohmann::json operator()(const Call::Move& c) const {
      return {{"from", c.from}, {"to", c.to}};
    }
    nlohmann::json operator()(const Call::Delete& c) const { return {{"path", c.path}}; }
    nlohmann::json operator()(const Call::Run& c) const {
      return {{"folder", c.folder}, {"command", c.command}, {"seconds", c.seconds}};
    }
  };
  out = std::visit(Fields{}, call.value);
  // Added after the visit, because the assignment before it replaces the whole of `out`. The word
  // comes from call.tool(), which has to agree with call_tags for decode<Call> to recognise it.
  out["tool"] = std::string(call.tool());
}

}  // namespace desk
