// A strict, fast reader of one JSON text into nlohmann::json, for hot paths that read many small
// texts (the action log's lines). Unlike nlohmann's parser it lets the caller walk the outermost
// object key by key (to refuse a repeated field), nests at most `max_depth` levels without
// recursion limits of the stack being at stake, and words its failures with the position
// ("expected value at line 1 column 5").
// Thread-safety: a reader belongs to one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace desk {

class JsonReader {
 public:
  static constexpr std::size_t max_depth = 128;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // The next token's first byte after white space, or 0 at the end.
  char peek();
  // Consumes `c` (after white space) when it is next.
  bool eat(char c);
  // One whole value; false with error() set on failure.
  bool value(nlohmann::json& out);
  // An object (its "{" is next), member by member: `on_member(key)` reads the member's value
  // with value() (or refuses it through fail()) and returns whether to go on.
  template <class OnMember>
  bool members(OnMember&& on_member) {
    if (!eat('{')) return fail("expected `{`");
    if (++depth_ > max_depth) return fail("recursion limit exceeded");
    if (!eat('}')) {
      std::string key;
      do {
        if (peek() != '"')
          return fail(at_end() ? "EOF while parsing an object" : "key must be a string");
        if (!string(key)) return false;
        if (!eat(':')) return fail(at_end() ? "EOF while parsing an object" : "expected `:`");
        if (!on_member(std::move(key))) return false;
        key = std::string();
      } while (eat(','));
      if (!eat('}')) return fail(at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
    }
    --depth_;
    return true;
  }
  // One string (the opening quote is next).
  bool string(std::string& out);
  // After the last value: only white space may follow.
  bool finish();
  // Sets the failure text for an unexpected byte here: "{what} at line 1 column N".
  bool fail(std::string_view what);

  const std::string& error() const { return error_; }

 private:
  bool at_end() { return peek() == '\0' && pos_ >= text_.size(); }
  bool number(nlohmann::json& out);
  bool literal(std::string_view word, nlohmann::json meaning, nlohmann::json& out);
  bool unicode_escape(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace desk
