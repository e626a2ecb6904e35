// Path basics for the platform this is built on: preparing call paths, canonical paths,
// containment, drive roots and the words used when the file system refuses.
//
// On Linux a path is absolute when it starts with "/", and "~" or "~/" start from the home
// folder. "~\" is not a home path here: a backslash is an ordinary character in a Linux name, so
// "~\x" is a relative name and refused like any other relative path.
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "unicode_text.hpp"
#include "utf8.hpp"
#include "vellora/agent/known_folders.hpp"
#include "vellora/agent/scope.hpp"

namespace desk {

DeskResult<fs::path> path_from_text(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  std::string path(trimmed);
  if (trimmed == "~" || trimmed.starts_with("~/")) {
    const auto profile = profile_folder();
    if (!profile) return fail(DeskError::Kind::NotFound);
    // Joined as text: "~//etc" must stay below the home folder, not become "/etc".
    path = profile->native();
    if (trimmed.size() > 2) {
      if (path.back() != '/') path += '/';
      path += trimmed.substr(2);
    }
  }
  if (!path.starts_with('/')) return fail(DeskError::Kind::FullPath);
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view name = std::string_view(path).substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail(DeskError::Kind::NotShared);
    if (auto ok = check_windows_name(name); !ok) return std::unexpected(ok.error());
  }
  return fs::path(path);
}

DeskResult<void> check_windows_name(std::string_view name) {
  // Linux names may hold ":", "?", "*" or end with a dot, and "con" is an ordinary name; only
  // control characters are refused, since they make names that cannot be shown or typed safely.
  for (const char ch : name)
    if (static_cast<unsigned char>(ch) < 32) return fail(DeskError::bad_name(std::string(name)));
  return {};
}

std::string io_words(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
    return "not found (is the drive connected?)";
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return "Windows or macOS won't let this app open it";
  return "can't be opened";
}

DeskResult<fs::path> canonical_existing(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (!ec) return out;
  // A name below a file is as missing as a name that isn't there.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
    return fail(DeskError::Kind::NotFound);
  return fail_said(io_words(ec));
}

std::optional<fs::path> canonical_existing_opt(const fs::path& path) {
  auto out = canonical_existing(path);
  if (!out) return std::nullopt;
  return *out;
}

std::optional<fs::path> canonicalize(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

std::vector<fs::path> drive_roots() {
  std::error_code ec;
  if (fs::is_directory("/", ec)) return {fs::path("/")};
  return {};
}

std::string display_name(const fs::path& path) {
  // Shown to people and carried in JSON, so always valid UTF-8.
  fs::path p = path;
  if (!p.empty() && !p.has_filename() && p.has_parent_path() && p != p.root_path())
    p = p.parent_path();  // "/a/b/" names b
  if (p.has_filename() && p.filename() != "." && p.filename() != "..")
    return utf8::lossy(p.filename().native());
  return utf8::lossy(path.native());
}

}  // namespace desk

namespace scan {

bool is_inside(const fs::path& path, const fs::path& folder) {
  // Linux file systems are case-sensitive: components are compared exactly, never folded, so a
  // grant of /x/work never opens /x/Work.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    if (f->empty()) continue;  // trailing separator
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *f) return false;
    ++p;
  }
  return true;
}

}  // namespace scan
