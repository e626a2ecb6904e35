// The tables come from scripts/dev/gen_unicode_case.py, so no locale or system library decides
// how names compare: std::towlower depends on the process locale and on the C library's Unicode
// version, and it has no final sigma.
#include "unicode_text.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desk::text {

namespace {

struct LowerRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t step;  // 1: every code point of the run; 2: every other one
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "unicode_case_table.inc"

constexpr char32_t replacement = 0xFFFD;

struct Decoded {
  char32_t cp;
  std::size_t len;  // bytes taken
};

// One code point at s[i]. Ill-formed input is not expected here (callers pass utf8::lossy text or
// only look for white space); a truncated or stray byte reads as U+FFFD and takes one byte.
Decoded decode_one(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 1;
  char32_t cp = b0;
  if (b0 >= 0xF0) {
    len = 4, cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    len = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0x80) {
    return {replacement, 1};
  }
  if (i + len > s.size()) return {replacement, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {replacement, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x9 && cp <= 0xD) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

char32_t simple_lower(char32_t cp) {
  const auto* end = std::end(lower_runs);
  const auto* run = std::upper_bound(std::begin(lower_runs), end, cp,
                                     [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (run == std::begin(lower_runs)) return cp;
  --run;
  if (cp > run->last || (cp - run->first) % run->step != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run->delta);
}

bool in_ranges(std::span<const CodeRange> ranges, char32_t cp) {
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                                   [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != ranges.begin() && cp <= std::prev(it)->last;
}

bool is_cased(char32_t cp) {
  return in_ranges(cased_ranges, cp);
}
bool is_case_ignorable(char32_t cp) {
  return in_ranges(case_ignorable_ranges, cp);
}

// The code point that ends just before byte `at` of valid UTF-8.
char32_t before(std::string_view s, std::size_t& at) {
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const char32_t cp = decode_one(s, start).cp;
  at = start;
  return cp;
}

// The final-sigma condition for the sigma at bytes [at, end) of valid UTF-8: a cased letter
// before it (skipping case-ignorable ones) and none after.
bool ends_word(std::string_view s, std::size_t at, std::size_t end) {
  bool cased_before = false;
  for (std::size_t i = at; i > 0;) {
    const char32_t cp = before(s, i);
    if (is_case_ignorable(cp)) continue;
    cased_before = is_cased(cp);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t i = end; i < s.size();) {
    const Decoded d = decode_one(s, i);
    i += d.len;
    if (is_case_ignorable(d.cp)) continue;
    return !is_cased(d.cp);
  }
  return true;
}

// Lower-cases the run of ASCII at text[i] onto `out` and gives where the run ends. Eight bytes at
// a time while all eight are ASCII: each byte is below 0x80, so adding to it stays inside the byte,
// and the high bit of byte + 0x3F says byte >= 'A', that of byte + 0x25 says byte > 'Z'.
std::size_t append_ascii_lower(std::string_view text, std::size_t i, std::string& out) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t high = 0x80 * ones;
  while (i + 8 <= text.size()) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if ((w & high) != 0) break;
    const std::uint64_t upper = (w + (0x80 - 'A') * ones) & ~(w + (0x80 - 'Z' - 1) * ones) & high;
    w |= upper >> 2;  // 0x80 becomes 0x20 in the same byte
    char chunk[8];
    std::memcpy(chunk, &w, 8);
    out.append(chunk, 8);
    i += 8;
  }
  for (; i < text.size() && static_cast<unsigned char>(text[i]) < 0x80; ++i) {
    const char c = text[i];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  return i;
}

void lower_valid(std::string_view text, std::string& out) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Runs of ASCII, most of any text, are mapped without decoding.
    i = append_ascii_lower(text, i, out);
    if (i == text.size()) break;
    const Decoded d = decode_one(text, i);
    if (d.cp == 0x130) {
      out += "i\xCC\x87";
    } else if (d.cp == 0x3A3) {
      utf8::append(out, ends_word(text, i, i + d.len) ? U'\u03C2' : U'\u03C3');
    } else {
      utf8::append(out, simple_lower(d.cp));
    }
    i += d.len;
  }
}

}  // namespace

void to_lower_full(std::string_view text, std::string& out) {
  out.clear();
  if (utf8::valid(text)) return lower_valid(text, out);
  lower_valid(utf8::lossy(text), out);
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  to_lower_full(text, out);
  return out;
}

std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> words;
  std::size_t word = 0;  // start of the current word
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_one(s, i);
    if (is_white_space(d.cp)) {
      if (i > word) words.emplace_back(s.substr(word, i - word));
      word = i + d.len;
    }
    i += d.len;
  }
  if (s.size() > word) words.emplace_back(s.substr(word));
  return words;
}

std::string_view trim_white_space_end(std::string_view s) {
  // Scan forward so a broken sequence is never split; remember where the last non-space ended.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_one(s, i);
    i += d.len;
    if (!is_white_space(d.cp)) keep = i;
  }
  return s.substr(0, keep);
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const Decoded d = decode_one(s, start);
    if (!is_white_space(d.cp)) break;
    start += d.len;
  }
  return trim_white_space_end(s.substr(start));
}

}  // namespace desk::text
