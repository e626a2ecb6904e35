#include "vellora/agent/guards.hpp"

#include <re2/re2.h>

#include <array>
#include <cassert>
#include <cstdlib>
#include <optional>
#include <string>

#include "path_parts.hpp"
#include "secret_rules.hpp"
#include "utf8.hpp"
#include "vellora/agent/known_folders.hpp"
#include "vellora/agent/scope.hpp"

namespace fs = std::filesystem;

namespace secrets {

std::string lower_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return desk::utf8::ascii_lower(name.substr(dot + 1));
}

bool is_code_kind(std::string_view lower_ext) {
  static constexpr std::array<std::string_view, 26> kinds = {
      "ts",  "tsx",    "js",  "jsx", "mjs", "cjs",  "css", "scss",  "html",
      "vue", "svelte", "py",  "rs",  "go",  "java", "kt",  "swift", "c",
      "h",   "cpp",    "hpp", "cs",  "php", "rb",   "sql", "sh"};
  for (std::string_view k : kinds)
    if (k == lower_ext) return true;
  return false;
}

}  // namespace secrets

namespace scan {

namespace {

// Built together on first use; a function-local static is constructed exactly once even when
// several threads get here at the same time.
struct NameExpressions {
  RE2 whole{
      R"((?i)^(?:id_rsa|id_ed25519|id_ecdsa|\.env(?:\..*)?|\.npmrc|\.netrc|credentials|known_hosts)$)"};
  RE2 ending{
      R"((?i)\.(?:kdbx|kdb|1pif|1pux|agilekeychain|opvault|pem|key|p12|pfx|ppk|asc|gpg|keystore|jks|ovpn)$)"};
  RE2 stem{
      R"((?i)\b(?:pass ?words?|passwd|pwds?|passcodes?|logins?|log-?ins|credentials?|secrets?|2fa|recovery codes?|backup codes?|keychain|private keys?|seed phrase)\b)"};
};

const NameExpressions& name_expressions() {
  static const NameExpressions e;
  assert(e.whole.ok() && e.ending.ok() && e.stem.ok());
  return e;
}

// The name without its last extension, each run of "_", "-" and "." made one space.
std::string spaced_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) name = name.substr(0, dot);
  std::string out;
  out.reserve(name.size());
  bool in_run = false;
  for (char c : name) {
    const bool sep = c == '_' || c == '-' || c == '.';
    if (sep && !in_run) out += ' ';
    if (!sep) out += c;
    in_run = sep;
  }
  return out;
}

bool matches_pattern_text(std::string_view name) {
  const NameExpressions& e = name_expressions();
  return RE2::PartialMatch(name, e.whole) || RE2::PartialMatch(name, e.ending) ||
         RE2::PartialMatch(spaced_stem(name), e.stem);
}

// Names that are not valid UTF-8 are tested in their lossy form.
template <class F>
bool on_text(std::string_view name, F&& test) {
  if (desk::utf8::valid(name)) return test(name);
  const std::string lossy = desk::utf8::lossy(name);
  return test(std::string_view(lossy));
}

void add_with_real_place(std::vector<std::string>& folders, const char* folder) {
  folders.emplace_back(folder);
  // A folder reached through a link (/bin on merged-/usr systems) also covers its real place.
  if (auto real = desk::canonicalize(folder); real && real->native() != folder)
    folders.push_back(real->native());
}

bool in_trash_folder(std::string_view path) {
  std::string_view part;
  for (desk::path_parts::Parts parts(path); parts.next(part);)
    if (desk::utf8::ascii_iequals(part, ".trash") || desk::utf8::ascii_iequals(part, ".trashes") ||
        desk::utf8::ascii_iequals(part, "$recycle.bin") ||
        desk::utf8::ascii_istarts_with(part, ".trash-"))
      return true;
  return false;
}

}  // namespace

SystemFolders SystemFolders::current() {
  SystemFolders out;
  static constexpr std::array<const char*, 6> variables = {
      "SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramData", "APPDATA", "LOCALAPPDATA"};
  for (const char* name : variables) {
    const char* value = std::getenv(name);
    // An empty value names no folder; taken as a path it would cover everything.
    if (value == nullptr || *value == '\0') continue;
    const fs::path folder(value);
    out.folders_.push_back(desk::canonicalize(folder).value_or(folder).native());
  }

  std::optional<fs::path> home;
  if (auto set = desk::profile_folder()) home = desk::canonicalize(*set);

  static constexpr std::array<const char*, 18> fixed = {
      "/bin", "/boot", "/dev", "/etc",  "/lib",  "/lib32", "/lib64", "/libx32", "/lost+found",
      "/opt", "/proc", "/run", "/sbin", "/snap", "/srv",   "/sys",   "/usr",    "/var"};
  for (const char* folder : fixed) add_with_real_place(out.folders_, folder);
  // root's own home is where root works; for everyone else it is the system's.
  const bool home_is_root = home && *home == desk::canonicalize("/root").value_or("/root");
  if (!home_is_root) add_with_real_place(out.folders_, "/root");
  // Other disks are mounted in these: each disk may be opened, the folders themselves never go
  // anywhere whole.
  for (const char* folder : {"/mnt", "/media"}) add_with_real_place(out.disk_holders_, folder);

  if (!home) return out;
  out.home_ = home->native();
  out.home_depth_ = desk::path_parts::count(*out.home_);
  // "/" is a single component here, so a home directly below it (as /root) never makes the
  // rest of the computer someone else's profile.
  const fs::path parent = home->parent_path();
  if (*home != parent && desk::path_parts::count(parent.native()) >= 2) {
    out.others_ = parent.native();
    out.others_depth_ = desk::path_parts::count(*out.others_);
  }
  // Wherever the person's own home is, the folders in /home are other people's, and so is every
  // other home the password database names, but never "/" or a folder that holds the person's
  // home (system accounts have homes such as "/").
  std::vector<std::string> home_folders;
  add_with_real_place(home_folders, "/home");
  for (auto& folder : home_folders)
    out.home_folders_.push_back(Depth{folder, desk::path_parts::count(folder)});
  for (const auto& written : desk::other_users_homes()) {
    std::vector<std::string> places;
    add_with_real_place(places, written.c_str());
    for (auto& place : places)
      if (place.starts_with('/') && desk::path_parts::count(place) >= 2 &&
          !desk::path_parts::inside(*out.home_, place))
        out.other_homes_.push_back(std::move(place));
  }
  return out;
}

bool SystemFolders::contains(std::string_view path) const {
  using desk::path_parts::inside;
  if (in_trash_folder(path)) return true;
  for (const auto& folder : folders_)
    if (inside(path, folder)) return true;
  if (!home_) return false;

  const auto shared = [](std::string_view name) {
    return desk::utf8::ascii_iequals(name, "shared") || desk::utf8::ascii_iequals(name, "public");
  };
  std::string_view below;
  if (others_ && inside(path, *others_) && !inside(path, *home_) &&
      desk::path_parts::part_after(path, others_depth_, below) && !shared(below))
    return true;
  // A folder on the way to the person's own home is nobody else's.
  if (!inside(path, *home_) && !inside(*home_, path))
    for (const auto& folder : home_folders_)
      if (inside(path, folder.path) && desk::path_parts::part_after(path, folder.depth, below) &&
          !shared(below))
        return true;
  for (const auto& other : other_homes_)
    if (inside(path, other)) return true;

  return inside(path, *home_) && desk::path_parts::part_after(path, home_depth_, below) &&
         below.starts_with('.');
}

bool SystemFolders::below(std::string_view folder) const {
  using desk::path_parts::inside;
  for (const auto& system : folders_)
    if (system != folder && inside(system, folder)) return true;
  for (const auto& holder : disk_holders_)
    if (inside(holder, folder)) return true;
  if (!home_) return false;
  if (inside(*home_, folder)) return true;
  for (const auto& holder : home_folders_)
    if (inside(holder.path, folder)) return true;
  for (const auto& other : other_homes_)
    if (other != folder && inside(other, folder)) return true;
  return false;
}

bool is_system_folder(const fs::path& path) {
  // Looked up afresh on every call so a changed environment takes effect at once.
  return SystemFolders::current().contains(path.native());
}

bool matches_secret_pattern(std::string_view name) {
  return on_text(name, matches_pattern_text);
}

bool is_secret_name(std::string_view name) {
  return on_text(name, [](std::string_view n) {
    if (secrets::is_code_kind(secrets::lower_extension(n))) return false;
    return matches_pattern_text(n) || desk::utf8::ascii_istarts_with(n, ".env") ||
           desk::utf8::ascii_iequals(n, ".pgpass") || desk::utf8::ascii_iequals(n, ".htpasswd") ||
           desk::utf8::ascii_iequals(n, ".git-credentials");
  });
}

bool is_skipped_folder(std::string_view name) {
  if (name.starts_with('.')) return true;
  for (std::string_view skipped : {"target", "__macosx", "__pycache__", "node_modules",
                                   "$recycle.bin", "system volume information"})
    if (desk::utf8::ascii_iequals(name, skipped)) return true;
  return false;
}

}  // namespace scan
