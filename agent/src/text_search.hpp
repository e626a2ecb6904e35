// Find's search of a file's text, ignoring letter case the way the lower-casing in
// unicode_text.hpp does. Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace desk::text {

// The first line of `text` whose lower-cased form (to_lower_full) holds `query`, which is
// lower-cased already and not empty; the line as it stands in `text`. Lines end at "\n", and a
// "\r" at a line's end is not part of it. `text` must be valid UTF-8 for the answer to hold (the
// caller checks that of a text that gave a line); `scratch` is a buffer kept between calls.
//
// An ASCII query is looked for in the text itself, ignoring ASCII case (no lower-cased copy),
// unless the text holds a character whose lower case brings in one of the query's bytes
// (`ascii_from_above`); any other query is looked for in the lower-cased text.
std::optional<std::string_view> first_line_with(std::string_view text, std::string_view query,
                                                std::string& scratch);

// The same, always by lower-casing the whole text: the way for any query and text.
std::optional<std::string_view> first_line_with_lowered(std::string_view text,
                                                        std::string_view query,
                                                        std::string& lowered);

// Where `needle` (lower-cased ASCII, not empty) first occurs in `hay` at or after `from`,
// ignoring ASCII case; npos when it doesn't.
std::size_t find_ascii_ignoring_case(std::string_view hay, std::string_view needle,
                                     std::size_t from);

}  // namespace desk::text
