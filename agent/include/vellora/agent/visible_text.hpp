// Texts that name a path, a file or a command for a person (question titles and details, the
// computer access page's rows, company-log lines) must read as what will be done. A right-to-left
// override turns "invoice<U+202E>fdp.sh" into what looks like "invoicehs.pdf", and a zero-width
// space hides between letters, so such characters are written out as their code point instead.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace desk {

// The characters `mark_invisible` writes out: every format character (Unicode category Cf, which
// holds the bidirectional controls U+200E, U+200F, U+202A-U+202E, U+2066-U+2069 and U+061C, the
// zero-width characters, U+2060-U+2064, U+FEFF, the soft hyphen and the tags), and the control
// characters (category Cc) except tab, line feed and carriage return, which lay text out visibly.
bool is_invisible(char32_t cp);

// The UTF-8 text with each character of `is_invisible` replaced by "<U+" and its code point in
// upper-case hexadecimal, at least four digits, and ">" (U+202E gives "<U+202E>"); bytes that are
// not UTF-8 become U+FFFD. Every other character, right-to-left letters included, stays as it is.
// Marking a marked text changes nothing.
std::string mark_invisible(std::string_view utf8);

}  // namespace desk
