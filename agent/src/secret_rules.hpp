// The pieces of the secret tests that the document-text test reuses on its own terms.
// Thread-safety: pure functions; their expressions are compiled once and shared read-only.
#pragma once

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace secrets {

// The part after the last dot, ASCII lower-cased; empty when the name has no dot.
std::string lower_extension(std::string_view name);

// Source-code extensions whose files are never password files and never read for password lines.
bool is_code_kind(std::string_view lower_ext);

// A key or token anywhere in the text (case-sensitive).
bool has_token(std::string_view text);

// One table cell, as written: trimmed, its double quotes stripped, then matched whole against
// the password-column headings.
bool is_header_cell(std::string_view cell);

// Two lines with a password mark, or one together with a user word anywhere in the text.
bool has_password_lines(std::string_view text);

// Markup tags, "<" to the next ">".
const re2::RE2& tag_expression();

}  // namespace secrets
