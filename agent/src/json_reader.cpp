/*
 * Reads JSON by recursive descent over one byte position, pos_, that all the methods share and
 * move forward. value() looks at the next byte and hands over to string(), number(), literal() or,
 * for an object, members(), which calls back into value() for each member. A failing method
 * records its message through fail() and returns false, and each caller passes that false up at
 * once. After the outermost value, the caller runs finish() to refuse leftover text.
 */
#include "json_reader.hpp"

#include "utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace desk {

using nlohmann::json;

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

bool JsonReader::fail(std::string_view what) {
  // Lines are counted so that the words also fit a text of several lines.
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  error_ =
      std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
  return false;
}

// Moves pos_ past the white space but leaves the token itself. A 0 can also be a real NUL byte in
// the text, so callers compare pos_ with the size to tell the two apart.
char JsonReader::peek() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool JsonReader::eat(char c) {
  if (peek() != c || pos_ >= text_.size()) return false;
  ++pos_;
  return true;
}

bool JsonReader::finish() {
  if (peek() != '\0' || pos_ < text_.size()) return fail("trailing characters");
  return true;
}

bool JsonReader::unicode_escape(std::string& out) {
  // Reads exactly four hex digits, high digit first, and leaves pos_ behind the last byte read.
  const auto hex4 = [&](std::uint32_t& v) {
    if (pos_ + 4 > text_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  };
  std::uint32_t cp = 0;
  if (!hex4(cp)) return fail("invalid escape");
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    std::uint32_t low = 0;
    if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
      return fail("lone leading surrogate in hex escape");
    pos_ += 2;
    if (!hex4(low)) return fail("invalid escape");
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  utf8::append(out, cp);
  return true;
}

bool JsonReader::string(std::string& out) {
  if (!eat('"')) return fail("expected a string");
  out.clear();
  while (true) {
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      // Unsigned, because where char is signed the bytes of a multi-byte character would be
      // negative and pass for control characters.
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    // Plain bytes are copied as one run; the loop comes back here after each escape.
    out.append(text_.substr(run, pos_ - run));
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    const char c = text_[pos_++];
    if (c == '"') return true;
    if (c != '\\') {
      // Steps back so that the reported column is that of the control character.
      --pos_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    switch (text_[pos_++]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        if (!unicode_escape(out)) return false;
        break;
      default:
        --pos_;
        return fail("invalid escape");
    }
  }
}

// Expects pos_ on the first byte of the number, since white space is not skipped here. The grammar
// is checked by hand first, then from_chars converts the range found.
bool JsonReader::number(json& out) {
  const std::size_t start = pos_;
  const auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ - from;
  };
  const bool negative = pos_ < text_.size() && text_[pos_] == '-';
  if (negative) ++pos_;
  const std::size_t int_start = pos_;
  const std::size_t int_digits = digits();
  if (int_digits == 0) return fail("invalid number");
  if (int_digits > 1 && text_[int_start] == '0') {
    // For "012" the error points at the 1, the first digit that may not follow the zero.
    pos_ = int_start + 1;
    return fail("invalid number");
  }
  bool integer = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    integer = false;
    if (digits() == 0) return fail("invalid number");
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    integer = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return fail("invalid number");
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (integer) {
    if (negative) {
      std::int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        out = v;
        return true;
      }
    } else {
      // Non-negative integers are stored unsigned, so 18446744073709551615 stays exact, while one
      // more falls through to the double below.
      std::uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        out = v;
        return true;
      }
    }
  }
  // Fractions, exponents and integers too large for 64 bits are read as doubles.
  double v = 0;
  const auto parsed = std::from_chars(first, last, v);
  if (parsed.ec != std::errc() || !std::isfinite(v)) {
    // Back to the first byte, so that for 1e400 the column shows where the number begins.
    pos_ = start;
    return fail("number out of range");
  }
  out = v;
  return true;
}

// Compares just the prefix: "truex" passes here, and the x then fails at the caller's next eat()
// or finish().
bool JsonReader::literal(std::string_view word, json meaning, json& out) {
  if (!text_.substr(pos_).starts_with(word)) return fail("expected ident");
  pos_ += word.size();
  out = std::move(meaning);
  return true;
}

bool JsonReader::value(json& out) {
  switch (peek()) {
    case '\0':
      if (at_end()) return fail("EOF while parsing a value");
      return fail("expected value");
    case '"': {
      std::string s;
      if (!string(s)) return false;
      out = std::move(s);
      return true;
    }
    case '{': {
      out = json::object();
      // Points into `out`, so `out` must not be assigned again while members() runs.
      auto& members_of = out.get_ref<json::object_t&>();
      return members([&](std::string&& key) {
        json member;
        if (!value(member)) return false;
        // A repeated key keeps its last value.
        members_of.insert_or_assign(std::move(key), std::move(member));
        return true;
      });
    }
    case '[': {
      // Arrays and objects share depth_, so mixed nesting counts together and the 129th open level
      // fails. The count is lowered on success alone; after a failure the reader is not fit for
      // further reading.
      if (++depth_ > max_depth) return fail("recursion limit exceeded");
      ++pos_;
      out = json::array();
      auto& elements = out.get_ref<json::array_t&>();
      if (!eat(']')) {
        do {
          // The element is parsed in place. After a comma a value must follow, so "[1,]" fails
          // with "expected value" at the bracket.
          elements.emplace_back();
          if (!value(elements.back())) return false;
        } while (eat(','));
        if (!eat(']')) return fail(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
      }
      --depth_;
      return true;
    }
    case 't':
      return literal("true", true, out);
    case 'f':
      return literal("false", false, out);
    case 'n':
      return literal("null", nullptr, out);
    default:
      // Indexing is in range, as peek() returned a non-zero byte at pos_.
      if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) return number(out);
      return fail("expected value");
  }
}

}  // namespace desk
