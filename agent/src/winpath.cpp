// Windows path syntax: drive letters, shares and extended-length prefixes, the reserved names and
// the case-insensitive comparison of components.
#include "vellora/agent/winpath.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "unicode_text.hpp"

namespace winpath {

namespace {

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct Split {
  std::string prefix;  // "" when there is none
  bool root = false;
  std::vector<std::string_view> names;  // "." already dropped
};

// Rest of `s` from `at`, split at the separators; `slash` says whether "/" separates too.
void split_names(std::string_view s, std::size_t at, bool slash, Split& out) {
  std::size_t start = at;
  for (std::size_t i = at; i <= s.size(); ++i) {
    const bool sep = i == s.size() || s[i] == '\\' || (slash && s[i] == '/');
    if (!sep) continue;
    const std::string_view name = s.substr(start, i - start);
    if (!name.empty() && name != ".") out.names.push_back(name);
    start = i + 1;
  }
}

// Length of one component of `s` starting at `at` (up to the next separator).
std::size_t name_length(std::string_view s, std::size_t at, bool slash) {
  std::size_t i = at;
  while (i < s.size() && s[i] != '\\' && !(slash && s[i] == '/')) ++i;
  return i - at;
}

std::string with_backslashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

Split split(std::string_view s) {
  Split out;
  auto is_sep = [&](std::size_t i, bool slash) {
    return i < s.size() && (s[i] == '\\' || (slash && s[i] == '/'));
  };
  std::size_t at = 0;
  bool slash = true;
  if (s.starts_with("\\\\?\\") || s.starts_with("\\\\.\\")) {
    // Extended-length and device paths: taken literally, "\" is the only separator.
    slash = false;
    at = 4;
    if (s[2] == '?' && s.substr(4).starts_with("UNC\\")) {
      at = 8;
      at += name_length(s, at, slash);                                 // server
      if (is_sep(at, slash)) at += 1 + name_length(s, at + 1, slash);  // share
    } else if (s[2] == '?' && s.size() >= 6 && is_ascii_letter(s[4]) && s[5] == ':') {
      at = 6;
    } else {
      at += name_length(s, at, slash);
    }
    out.prefix = std::string(s.substr(0, at));
    out.root = true;
  } else if (s.starts_with("\\\\")) {
    const std::size_t server = name_length(s, 2, slash);
    if (server == 0) return out;
    at = 2 + server;
    if (!is_sep(at, slash)) return out;
    const std::size_t share = name_length(s, at + 1, slash);
    if (share == 0) return out;
    at += 1 + share;
    out.prefix = with_backslashes(s.substr(0, at));
    out.root = true;
  } else if (s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':') {
    out.prefix = std::string(s.substr(0, 2));
    at = 2;
    out.root = is_sep(at, slash);
  } else {
    out.root = is_sep(0, slash);
  }
  split_names(s, at, slash, out);
  return out;
}

}  // namespace

desk::DeskResult<std::string> path_from_text(std::string_view text,
                                             std::optional<std::string_view> profile) {
  const std::string_view trimmed = desk::text::trim_white_space(text);
  std::string path(trimmed);
  if (trimmed == "~" || trimmed.starts_with("~\\") || trimmed.starts_with("~/")) {
    if (!profile || profile->empty()) return desk::fail(desk::DeskError::Kind::NotFound);
    // Joined as text: a rest that is itself absolute must not replace the profile folder.
    const std::string_view rest = trimmed.size() > 2 ? trimmed.substr(2) : std::string_view{};
    path = std::string(*profile);
    if (!rest.empty()) {
      if (path.back() != '\\' && path.back() != '/') path += '\\';
      path += rest;
    }
  }
  const Split parts = split(path);
  if (parts.prefix.empty() || !parts.root) return desk::fail(desk::DeskError::Kind::FullPath);
  for (const auto name : parts.names) {
    if (name == "..") return desk::fail(desk::DeskError::Kind::NotShared);
    if (auto ok = check_windows_name(name); !ok) return std::unexpected(ok.error());
  }
  return path;
}

desk::DeskResult<void> check_windows_name(std::string_view name) {
  auto refuse = [&] { return desk::fail(desk::DeskError::bad_name(std::string(name))); };
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 || std::string_view("\"*:<>?|").find(ch) != std::string_view::npos) return refuse();
  }
  if (!name.empty() && (name.back() == ' ' || name.back() == '.')) return refuse();
  const std::string_view stem = desk::text::trim_white_space_end(name.substr(0, name.find('.')));
  if (!stem.empty()) {
    std::string upper(stem);
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    static constexpr std::array<std::string_view, 6> devices = {"CON", "PRN",    "AUX",
                                                                "NUL", "CONIN$", "CONOUT$"};
    if (std::find(devices.begin(), devices.end(), upper) != devices.end()) return refuse();
    if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
        upper[3] >= '0' && upper[3] <= '9')
      return refuse();
  }
  return {};
}

std::vector<std::string> components(std::string_view path) {
  const Split parts = split(path);
  std::vector<std::string> out;
  if (!parts.prefix.empty()) out.push_back(parts.prefix);
  if (parts.root) out.emplace_back("\\");
  for (const auto name : parts.names) out.emplace_back(name);
  return out;
}

bool is_inside(std::string_view path, std::string_view folder) {
  const std::vector<std::string> p = components(path);
  const std::vector<std::string> f = components(folder);
  if (p.size() < f.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i)
    if (desk::text::to_lower_full(p[i]) != desk::text::to_lower_full(f[i])) return false;
  return true;
}

}  // namespace winpath
