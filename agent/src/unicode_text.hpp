// Unicode helpers for path texts: lower-casing for comparing components without regard to letter
// case (the way Windows file systems compare names), and white-space trimming.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace desk::text {

// Full Unicode lower-case mapping of UTF-8 text: the simple mapping of every code point, plus the
// two special cases that do not depend on language: U+0130 (capital I with dot above) becomes "i"
// followed by a combining dot above, and a capital sigma at the end of a word becomes the final
// sigma. Invalid UTF-8 is read as U+FFFD. Pure; safe on any thread.
std::string to_lower_full(std::string_view text);
// The same into `out` (its old content replaced), so a walk over many names reuses one buffer.
void to_lower_full(std::string_view text, std::string& out);

// The characters above ASCII whose lower case holds an ASCII byte, as UTF-8, with that byte:
// U+0130 (capital I with dot above, "i" and a combining dot) and U+212A (Kelvin sign, "k").
// Lower-casing maps every other character above ASCII to characters above ASCII, and ASCII to
// ASCII, so an ASCII search ignoring letter case finds what a search of the lower-cased text finds
// unless one of these is in the text and its byte in the query.
struct AsciiFromAbove {
  std::string_view utf8;
  char lower;
};
inline constexpr AsciiFromAbove ascii_from_above[] = {{"\xC4\xB0", 'i'}, {"\xE2\x84\xAA", 'k'}};

// Removes Unicode white space (the White_Space property) from both ends, or from the end only.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

// The words of the text: the non-empty runs between Unicode white space.
std::vector<std::string> split_white_space(std::string_view s);

}  // namespace desk::text
