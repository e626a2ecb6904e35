#include "utf8.hpp"

#include <cstdint>

namespace utf8 {

namespace {

// Length of the well-formed sequence starting at s[i]; 0 when there is none, with `bad` set to
// the length of the maximal subpart that has to be replaced.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t follow = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    follow = 1;
  } else if (c == 0xE0) {
    follow = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    follow = 2;
  } else if (c == 0xED) {
    follow = 2, hi = 0x9F;
  } else if (c == 0xF0) {
    follow = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    follow = 3;
  } else if (c == 0xF4) {
    follow = 3, hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t j = 1; j <= follow; ++j) {
    if (i + j >= s.size()) {
      bad = j;
      return 0;
    }
    const auto d = static_cast<unsigned char>(s[i + j]);
    const bool ok = j == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
    if (!ok) {
      bad = j;
      return 0;
    }
  }
  return follow + 1;
}

std::uint32_t decode(std::string_view seq) {
  const auto b0 = static_cast<unsigned char>(seq[0]);
  if (seq.size() == 1) return b0;
  std::uint32_t cp = b0 & (0x7F >> seq.size());
  for (std::size_t k = 1; k < seq.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
  return cp;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_space(std::string_view s) {
  std::size_t bad = 0;
  while (!s.empty()) {
    const std::size_t n = sequence_at(s, 0, bad);
    if (n == 0 || !is_white_space(decode(s.substr(0, n)))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const std::size_t n = sequence_at(s, start, bad);
    if (n != s.size() - start || !is_white_space(decode(s.substr(start, n)))) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace utf8
