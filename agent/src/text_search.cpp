#include "text_search.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "unicode_text.hpp"

namespace desk::text {

namespace {

constexpr auto npos = std::string_view::npos;

bool is_lower_letter(unsigned char c) {
  return c >= 'a' && c <= 'z';
}

// The bit that tells a letter's cases apart: a text byte t equals the lower-case letter c but for
// case exactly when (t | 0x20) == c, since only c and c - 0x20 give c then.
unsigned char case_bit(unsigned char c) {
  return is_lower_letter(c) ? 0x20 : 0;
}

bool matches_at(const unsigned char* at, std::string_view needle) {
  for (std::size_t j = 0; j < needle.size(); ++j) {
    const auto c = static_cast<unsigned char>(needle[j]);
    if ((at[j] | case_bit(c)) != c) return false;
  }
  return true;
}

// Where `needle` (not empty) first occurs in `hay` at or after `from`. glibc's memmem is much
// faster than a search by first character when that character is common, as letters are.
std::size_t find_exact(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return npos;
  const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(at) - hay.data());
}

// The line around a match at `at` of `size` bytes; nothing when the match runs into the line's
// closing "\r".
std::optional<std::pair<std::size_t, std::size_t>> line_around(std::string_view text,
                                                               std::size_t at, std::size_t size) {
  const std::size_t start = text.rfind('\n', at) + 1;  // npos + 1 is 0
  std::size_t end = std::min(text.find('\n', at), text.size());
  if (end > start && text[end - 1] == '\r') --end;
  if (at + size > end) return std::nullopt;
  return std::pair{start, end};
}

// Whether lower-casing `text` could bring in one of the ASCII bytes of `query`.
bool lowering_adds_query_bytes(std::string_view text, std::string_view query) {
  for (const auto& from : ascii_from_above) {
    if (query.find(from.lower) == npos) continue;
    // Led by a byte that is rare in most text, so a memchr walk is quick.
    const auto lead = static_cast<unsigned char>(from.utf8[0]);
    for (const char* p = text.data(); p != nullptr;) {
      const std::size_t left = static_cast<std::size_t>(text.data() + text.size() - p);
      p = static_cast<const char*>(std::memchr(p, lead, left));
      if (p == nullptr) break;
      if (std::string_view(p, static_cast<std::size_t>(text.data() + text.size() - p))
              .starts_with(from.utf8))
        return true;
      ++p;
    }
  }
  return false;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::size_t find_ascii_ignoring_case(std::string_view hay, std::string_view needle,
                                     std::size_t from) {
  const std::size_t m = needle.size(), n = hay.size();
  if (m > n || from > n - m) return npos;
  const auto* h = reinterpret_cast<const unsigned char*>(hay.data());
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen places at a time: a place is looked at closely only when the needle's first and last
  // bytes both match there (ignoring case), which is rare in text.
  const auto first = static_cast<unsigned char>(needle.front());
  const auto last = static_cast<unsigned char>(needle.back());
  const __m128i want_first = _mm_set1_epi8(static_cast<char>(first));
  const __m128i want_last = _mm_set1_epi8(static_cast<char>(last));
  const __m128i fold_first = _mm_set1_epi8(static_cast<char>(case_bit(first)));
  const __m128i fold_last = _mm_set1_epi8(static_cast<char>(case_bit(last)));
  for (; i + 16 + m - 1 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
    const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fold_first), want_first),
                                       _mm_cmpeq_epi8(_mm_or_si128(b, fold_last), want_last));
    for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(both)); bits != 0; bits &= bits - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(bits));
      if (matches_at(h + at, needle)) return at;
    }
  }
#endif
  for (; i + m <= n; ++i)
    if (matches_at(h + i, needle)) return i;
  return npos;
}

std::optional<std::string_view> first_line_with(std::string_view text, std::string_view query,
                                                std::string& scratch) {
  if (query.find('\n') != npos) return std::nullopt;  // no line holds one
  if (!is_ascii(query) || lowering_adds_query_bytes(text, query))
    return first_line_with_lowered(text, query, scratch);
  // Lower-casing maps ASCII to the same ASCII and everything else (here) to bytes above ASCII,
  // and it never makes or removes a line feed: the lower-cased text holds the query on line k
  // exactly when the text holds it there ignoring ASCII case.
  for (std::size_t at = find_ascii_ignoring_case(text, query, 0); at != npos;
       at = find_ascii_ignoring_case(text, query, at + 1)) {
    if (const auto line = line_around(text, at, query.size()))
      return text.substr(line->first, line->second - line->first);
  }
  return std::nullopt;
}

// The whole text is lower-cased once into `lowered` instead of line by line: lower-casing never
// makes or removes a line feed, and neither a line feed nor a carriage return is a cased or
// case-ignorable character, so no letter's lower case depends on anything across a line end and
// line k of `lowered` is line k lower-cased.
std::optional<std::string_view> first_line_with_lowered(std::string_view text,
                                                        std::string_view query,
                                                        std::string& lowered) {
  if (query.find('\n') != npos) return std::nullopt;
  to_lower_full(text, lowered);
  const std::string_view low = lowered;
  for (std::size_t at = find_exact(low, query, 0); at != npos;
       at = find_exact(low, query, at + 1)) {
    const auto line = line_around(low, at, query.size());
    if (!line) continue;
    // The same line of the text itself.
    std::size_t line_start = 0;
    for (auto n =
             std::count(low.begin(), low.begin() + static_cast<std::ptrdiff_t>(line->first), '\n');
         n > 0; --n)
      line_start = text.find('\n', line_start) + 1;
    std::string_view line_text = text.substr(line_start, text.find('\n', line_start) - line_start);
    if (line_text.ends_with('\r')) line_text.remove_suffix(1);
    return line_text;
  }
  return std::nullopt;
}

}  // namespace desk::text
