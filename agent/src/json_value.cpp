// Reading JSON text into a tree that keeps duplicate keys. nlohmann's DOM would keep only the last
// of two equal keys, which would let a hostile call hide a second `path` behind the first; the SAX
// interface hands every member over, so the decoders can refuse duplicates.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellora/agent/decode.hpp"

namespace desk {

namespace {

// The same limit as common JSON readers: deep enough for any real record, shallow enough that
// recursive decoding and destruction stay far from the stack's end.
constexpr std::size_t max_depth = 128;

class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(std::string_view text) : m_text(text) {}

  bool null() override { return put(JsonValue{nullptr}); }
  bool boolean(bool val) override { return put(JsonValue{val}); }
  bool number_integer(number_integer_t val) override {
    if (val >= 0) return put(JsonValue{static_cast<std::uint64_t>(val)});
    return put(JsonValue{static_cast<std::int64_t>(val)});
  }
  bool number_unsigned(number_unsigned_t val) override {
    return put(JsonValue{static_cast<std::uint64_t>(val)});
  }
  bool number_float(number_float_t val, const string_t&) override {
    return put(JsonValue{static_cast<double>(val)});
  }
  bool string(string_t& val) override { return put(JsonValue{std::move(val)}); }
  bool binary(binary_t&) override { return false; }  // never produced by the JSON reader

  bool start_object(std::size_t) override { return open(JsonValue{JsonValue::Object{}}); }
  bool key(string_t& val) override {
    auto& members = std::get<JsonValue::Object>(m_stack.back()->data);
    members.push_back(JsonMember{std::move(val), JsonValue{}});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue{JsonValue::Array{}}); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (m_done) {
      m_error = "trailing characters at " + where(position);
      return false;
    }
    std::string words = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the sentence is the message.
    if (!words.empty() && words.front() == '[') {
      const auto close_at = words.find("] ");
      if (close_at != std::string::npos) words.erase(0, close_at + 2);
    }
    m_error = std::move(words);
    return false;
  }

  JsonValue take_root() { return std::move(m_root); }
  const std::string& error() const { return m_error; }

 private:
  // Where the value goes: the root, the open array, or the member whose key came last.
  JsonValue* slot() {
    if (m_stack.empty()) return &m_root;
    JsonValue* top = m_stack.back();
    if (auto* array = std::get_if<JsonValue::Array>(&top->data)) {
      array->emplace_back();
      return &array->back();
    }
    return &std::get<JsonValue::Object>(top->data).back().value;
  }

  bool put(JsonValue value) {
    *slot() = std::move(value);
    if (m_stack.empty()) m_done = true;
    return true;
  }

  bool open(JsonValue container) {
    if (m_stack.size() >= max_depth) {
      m_error = "recursion limit exceeded";
      return false;
    }
    JsonValue* at = slot();
    *at = std::move(container);
    m_stack.push_back(at);
    return true;
  }

  bool close() {
    m_stack.pop_back();
    if (m_stack.empty()) m_done = true;
    return true;
  }

  // "line L column C" of the byte the reader stopped at (position counts the bytes read).
  std::string where(std::size_t position) const {
    const std::size_t upto = position == 0 ? 0 : std::min(position - 1, m_text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < upto; ++i) {
      if (m_text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(upto - line_start + 1);
  }

  std::string_view m_text;
  JsonValue m_root;
  std::vector<JsonValue*> m_stack;  // open containers; each lives inside its parent or the root
  bool m_done = false;              // the top-level value is complete
  std::string m_error;
};

}  // namespace

bool JsonValue::operator==(const JsonValue&) const = default;

const JsonValue* JsonValue::member(std::string_view key) const {
  const auto* members = std::get_if<Object>(&data);
  if (members == nullptr) return nullptr;
  for (const auto& m : *members)
    if (m.key == key) return &m.value;
  return nullptr;
}

DecodeResult<JsonValue> parse_json(std::string_view text) {
  TreeBuilder builder(text);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
  if (!ok) {
    if (builder.error().empty()) return std::unexpected(std::string("unreadable JSON"));
    return std::unexpected(builder.error());
  }
  return builder.take_root();
}

}  // namespace desk
