// The tables come from scripts/dev/gen_unicode_case.py, so no locale or system library decides
// how names compare: std::towlower depends on the process locale and on the C library's Unicode
// version, and it has no final sigma.
#include "unicode_text.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <cstdint>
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

std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_one(s, i);
    out.push_back(d.cp);
    i += d.len;
  }
  return out;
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

// The final-sigma condition: a cased letter before (skipping case-ignorable ones) and none after.
bool ends_word(const std::vector<char32_t>& cps, std::size_t at) {
  bool before = false;
  for (std::size_t i = at; i-- > 0;) {
    if (is_case_ignorable(cps[i])) continue;
    before = is_cased(cps[i]);
    break;
  }
  if (!before) return false;
  for (std::size_t i = at + 1; i < cps.size(); ++i) {
    if (is_case_ignorable(cps[i])) continue;
    return !is_cased(cps[i]);
  }
  return true;
}

}  // namespace

std::string to_lower_full(std::string_view text) {
  const std::vector<char32_t> cps = decode_utf8(utf8::lossy(text));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp == 0x130) {
      out += "i\xCC\x87";
    } else if (cp == 0x3A3) {
      utf8::append(out, ends_word(cps, i) ? U'\u03C2' : U'\u03C3');
    } else {
      utf8::append(out, simple_lower(cp));
    }
  }
  return out;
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
