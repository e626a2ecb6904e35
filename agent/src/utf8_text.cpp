#include "utf8_text.hpp"

#include "utf8.hpp"

#include <clocale>
#include <cstdint>
#include <cwctype>

#include <locale.h>

namespace desk::utf8 {

namespace {

constexpr char32_t replacement = 0xFFFD;

// Decodes one character at `i`; on an ill-formed sequence gives U+FFFD and skips its maximal
// subpart (the longest prefix that could still have begun a valid sequence), as the Unicode
// standard recommends.
char32_t next(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return replacement;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 1; k < len; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return replacement;
    }
    const auto b = static_cast<std::uint8_t>(s[j]);
    if (b < lo || b > hi) {
      i = j;
      return replacement;
    }
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  i = j;
  return c;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The C.UTF-8 locale carries the Unicode case tables; it is made once and only read after.
locale_t unicode_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t lower_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const locale_t loc = unicode_locale();
  if (loc == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    append(out, lower_char(next(text, i)));
  }
  return out;
}

std::vector<std::string> split_white(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next(text, i);
    if (is_white(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string_view trim_white(std::string_view text) {
  std::size_t begin = 0, end = 0, i = 0;
  bool seen = false;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next(text, i);
    if (is_white(c)) continue;
    if (!seen) begin = start;
    seen = true;
    end = i;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char ch : text)
    if ((static_cast<std::uint8_t>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

std::size_t char_offset(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return i;
      ++seen;
    }
  }
  return text.size();
}

}  // namespace desk::utf8
