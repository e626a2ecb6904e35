// Unicode helpers for path texts: lower-casing for comparing components without regard to letter
// case (the way Windows file systems compare names), and white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace desk::text {

// Full Unicode lower-case mapping of UTF-8 text: the simple mapping of every code point, plus the
// two special cases that do not depend on language: U+0130 (capital I with dot above) becomes "i"
// followed by a combining dot above, and a capital sigma at the end of a word becomes the final
// sigma. Invalid UTF-8 is read as U+FFFD. Pure; safe on any thread.
std::string to_lower_full(std::string_view text);

// Removes Unicode white space (the White_Space property) from both ends, or from the end only.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

}  // namespace desk::text
