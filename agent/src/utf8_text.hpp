// UTF-8 helpers for names and texts the executor shows: Unicode lower-casing, splitting at
// Unicode white space and counting characters (lossy decoding is in utf8.hpp).
// Thread-safety: all functions may run on several threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "utf8.hpp"

namespace desk::utf8 {

// The text lower-cased by the Unicode simple lower-case mapping; invalid sequences are replaced.
std::string lower(std::string_view text);

// The non-empty pieces of the text between runs of Unicode white space.
std::vector<std::string> split_white(std::string_view text);

// The text with Unicode white space removed from both ends.
std::string_view trim_white(std::string_view text);

// Number of characters (scalar values) in valid UTF-8.
std::size_t count_chars(std::string_view text);

// Byte offset of character `n` in valid UTF-8 (the size when the text is shorter).
std::size_t char_offset(std::string_view text, std::size_t n);

}  // namespace desk::utf8
