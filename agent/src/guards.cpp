#include "vellora/agent/guards.hpp"

#include <re2/re2.h>

#include <array>
#include <cassert>
#include <cstdlib>
#include <optional>
#include <string>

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

std::size_t component_count(const fs::path& p) {
  std::size_t n = 0;
  for (const auto& c : p)
    if (!c.empty()) ++n;
  return n;
}

// The first component of `path` below `folder`, which it lies inside; nothing for the folder
// itself.
std::optional<std::string> first_below(const fs::path& path, const fs::path& folder) {
  std::size_t skip = component_count(folder);
  for (const auto& c : path) {
    if (c.empty()) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    return c.string();
  }
  return std::nullopt;
}

bool inside_as_set(const fs::path& path, const fs::path& folder) {
  if (scan::is_inside(path, folder)) return true;
  // A folder reached through a link (/bin on merged-/usr systems) also covers its real place.
  auto real = desk::canonicalize(folder);
  return real && scan::is_inside(path, *real);
}

bool in_environment_folder(const fs::path& path) {
  static constexpr std::array<const char*, 6> variables = {
      "SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramData", "APPDATA", "LOCALAPPDATA"};
  for (const char* name : variables) {
    const char* value = std::getenv(name);
    // An empty value names no folder; taken as a path it would cover everything.
    if (value == nullptr || *value == '\0') continue;
    const fs::path folder(value);
    if (scan::is_inside(path, desk::canonicalize(folder).value_or(folder))) return true;
  }
  return false;
}

bool in_linux_system_folder(const fs::path& path, const std::optional<fs::path>& home) {
  static constexpr std::array<const char*, 15> folders = {
      "/bin",  "/boot", "/dev",  "/etc",  "/lib", "/lib32", "/lib64", "/libx32",
      "/proc", "/run",  "/sbin", "/snap", "/sys", "/usr",   "/var"};
  for (const char* folder : folders)
    if (inside_as_set(path, folder)) return true;
  // root's own home is where root works; for everyone else it is the system's.
  const bool home_is_root = home && *home == desk::canonicalize("/root").value_or("/root");
  return !home_is_root && inside_as_set(path, "/root");
}

}  // namespace

bool is_system_folder(const fs::path& path) {
  for (const auto& c : path) {
    const std::string name = desk::utf8::ascii_lower(c.string());
    if (name == ".trash" || name == ".trashes" || name == "$recycle.bin" ||
        name.starts_with(".trash-"))
      return true;
  }

  // Read afresh on every call so a changed environment takes effect at once.
  std::optional<fs::path> home;
  if (auto set = desk::profile_folder()) home = desk::canonicalize(*set);

  if (in_environment_folder(path) || in_linux_system_folder(path, home)) return true;
  if (!home) return false;

  // "/" is a single component here, so a home directly below it (as /root) never makes the
  // rest of the computer someone else's profile.
  const fs::path parent = home->parent_path();
  if (*home != parent && component_count(parent) >= 2 && is_inside(path, parent) &&
      !is_inside(path, *home)) {
    const auto below = first_below(path, parent);
    if (below && !desk::utf8::ascii_iequals(*below, "shared") &&
        !desk::utf8::ascii_iequals(*below, "public"))
      return true;
  }

  if (is_inside(path, *home)) {
    const auto below = first_below(path, *home);
    if (below && below->starts_with('.')) return true;
  }
  return false;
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
