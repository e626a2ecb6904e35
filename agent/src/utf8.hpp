// UTF-8 checks shared by the agent's readers of outside bytes (log lines, command output).
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace desk::utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool valid(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// subpart (the Unicode recommendation), so a lone continuation byte gives one U+FFFD each.
std::string lossy(std::string_view bytes);

}  // namespace desk::utf8
