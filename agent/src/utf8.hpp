// UTF-8 checks shared by the agent's readers of outside bytes (log lines, command output, names
// and file contents), with the small ASCII and line helpers the guards use.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace desk::utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool valid(std::string_view bytes);

// Appends one code point (at most U+10FFFF) as UTF-8.
void append(std::string& out, char32_t cp);

// The bytes with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// subpart (the Unicode recommendation), so a lone continuation byte gives one U+FFFD each.
std::string lossy(std::string_view bytes);

// A-Z become a-z; every other byte is kept.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);

// Calls f(line) for each line: a line ends at a line feed, and a carriage return right before
// it is dropped. No empty line follows a final line feed. Stops when f returns false.
template <class F>
void for_each_line(std::string_view s, F&& f) {
  while (!s.empty()) {
    std::size_t end = s.find('\n');
    std::string_view line = s.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (!f(line)) return;
    if (end == std::string_view::npos) return;
    s.remove_prefix(end + 1);
  }
}

}  // namespace desk::utf8
