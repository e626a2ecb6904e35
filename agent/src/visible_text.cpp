#include "vellora/agent/visible_text.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace desk {

namespace {

// Unicode 15's format characters (category Cf), as ranges of code points.
constexpr std::array<std::pair<char32_t, char32_t>, 21> format_ranges{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

bool is_format(char32_t cp) {
  const auto it = std::ranges::upper_bound(format_ranges, cp, {},
                                           [](const auto& range) { return range.first; });
  return it != format_ranges.begin() && cp <= std::prev(it)->second;
}

// One character of valid UTF-8 at the front of `text`, and its length in bytes.
std::pair<char32_t, std::size_t> decode(std::string_view text) {
  const auto byte = [&](std::size_t i) { return char32_t(static_cast<unsigned char>(text[i])); };
  const char32_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {((lead & 0x1F) << 6) | (byte(1) & 0x3F), 2};
  if (lead < 0xF0) return {((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
  return {
      ((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F),
      4};
}

bool plain_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b < 0x7F) || c == '\t' || c == '\n' || c == '\r';
  });
}

}  // namespace

bool is_invisible(char32_t cp) {
  const bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
  if (control) return cp != '\t' && cp != '\n' && cp != '\r';
  return is_format(cp);
}

std::string mark_invisible(std::string_view utf8) {
  if (plain_ascii(utf8)) return std::string(utf8);
  std::string repaired;
  if (!utf8::valid(utf8)) {
    repaired = utf8::lossy(utf8);
    utf8 = repaired;
  }
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const auto [cp, length] = decode(utf8);
    if (is_invisible(cp)) {
      char mark[16];
      const int n = std::snprintf(mark, sizeof mark, "<U+%04X>", static_cast<unsigned>(cp));
      out.append(mark, std::size_t(n));
    } else {
      out.append(utf8.substr(0, length));
    }
    utf8.remove_prefix(length);
  }
  return out;
}

}  // namespace desk
