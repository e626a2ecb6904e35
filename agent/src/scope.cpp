// Confinement: which granted folder covers a canonical path, at which level, and the checks made
// before a target is touched. Every check reads the file system afresh, so an unplugged drive, a
// moved folder or a changed grant takes effect with the next path.
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "messages.hpp"
#include "vellora/agent/guards.hpp"
#include "vellora/agent/scope.hpp"

namespace desk {

namespace {

constexpr const char* access_off = "The owner hasn't turned on computer access for you.";
constexpr const char* not_opened = "That isn't in a folder you opened to VELL.";
constexpr const char* is_link = "That is a link to somewhere else. Use the real file.";
constexpr const char* lower_part =
    "Part of that folder is set lower, so it can't be moved or deleted as a whole.";

constexpr std::uint64_t setup_cap = 41'943'040;  // 40 MiB

std::size_t component_count(const fs::path& p) {
  std::size_t n = 0;
  for (const auto& c : p)
    if (!c.empty()) ++n;
  return n;
}

// The path with "." and empty components dropped, so its last name is the last real one
// ("/a/b/" and "/a/b/." both end in b).
fs::path without_dots(const fs::path& p) {
  fs::path out;
  for (const auto& c : p)
    if (!c.empty() && c != ".") out /= c;
  return out;
}

bool exists_as_itself(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

DeskResult<fs::path> check_level(const Scope& scope, const fs::path& canonical, Level needed) {
  auto found = scan::resolve(scope, canonical);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->level < needed)
    return fail_said(
        display_name(found->root) + " is set to " + std::string(level_display_name(found->level)) +
        " for that folder. This needs " + std::string(level_display_name(needed)) + ".");
  return found->root;
}

DeskResult<Resolved> resolve_target(const Scope& scope, std::string_view text, Level needed) {
  auto prepared = path_from_text(text);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (needed > Level::look) {
    // "link/" and "link/." make the kernel follow the link, yet the text still names the link.
    std::error_code ec;
    const auto st = fs::symlink_status(without_dots(*prepared), ec);
    if (!ec && st.type() == fs::file_type::symlink) return fail_said(is_link);
  }
  auto canonical = canonical_existing(*prepared);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  auto root = check_level(scope, *canonical, needed);
  if (!root) return std::unexpected(std::move(root.error()));
  return Resolved{std::move(*canonical), std::move(*root)};
}

DeskResult<fs::path> resolve_new_path(const fs::path& prepared) {
  fs::path current = without_dots(prepared);
  std::vector<fs::path> missing;  // last name first
  while (!exists_as_itself(current)) {
    if (!current.has_filename()) return fail(DeskError::Kind::NotFound);
    missing.push_back(current.filename());
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return fail(DeskError::Kind::NotFound);
    current = std::move(parent);
  }
  auto canonical = canonical_existing(current);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  if (missing.empty()) return canonical;
  std::error_code ec;
  if (!fs::is_directory(*canonical, ec)) return fail(DeskError::Kind::NotFolder);
  fs::path out = std::move(*canonical);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
  return out;
}

DeskResult<void> has_lower_part(const Scope& scope, const fs::path& folder, Level needed) {
  auto strictly_inside = [&](const fs::path& inner) {
    return inner != folder && scan::is_inside(inner, folder);
  };
  for (const auto& blocked : scope.blocked) {
    const auto canonical = canonicalize(blocked);
    if (canonical && strictly_inside(*canonical)) return fail_said(lower_part);
  }
  for (const auto& grant : scope.grants) {
    if (grant.level >= needed) continue;
    const auto root = canonical_existing_opt(grant.root);
    if (root && strictly_inside(*root)) return fail_said(lower_part);
  }
  return {};
}

DeskResult<SetupScope> setup_scope(const fs::path& picked) {
  const auto canonical = canonicalize(picked);
  if (!canonical) return fail(DeskError::Kind::NotFound);
  std::error_code ec;
  if (!fs::is_directory(*canonical, ec)) return fail(DeskError::Kind::NotFolder);
  if (scan::is_system_folder(*canonical)) return fail(DeskError::Kind::System);
  SetupScope out;
  out.grants.push_back(ScopeGrant{canonical->string(), *canonical, Level::look});
  out.kinds = {"xlsx", "xlsm", "csv",  "tsv", "pdf",  "docx", "eml",  "txt", "md",
               "text", "jpg",  "jpeg", "png", "webp", "gif",  "heic", "heif"};
  out.cap = setup_cap;
  return out;
}

}  // namespace desk

namespace scan {

desk::DeskResult<desk::RootLevel> resolve(const desk::Scope& scope, const fs::path& canonical) {
  using desk::DeskError;
  if (!scope.limits.level) return desk::fail_said(desk::access_off);
  if (is_system_folder(canonical)) return desk::fail(DeskError::Kind::System);
  for (const auto& blocked : scope.blocked) {
    const fs::path folder = desk::canonicalize(blocked).value_or(blocked);
    if (is_inside(canonical, folder)) return desk::fail(DeskError::Kind::Blocked);
  }

  std::optional<desk::RootLevel> chosen;
  std::size_t chosen_depth = 0;
  auto consider = [&](fs::path root, desk::Level level) {
    if (!is_inside(canonical, root)) return;
    const std::size_t depth = desk::component_count(root);
    if (chosen && depth <= chosen_depth) return;  // equal depth: the earlier one stays
    chosen_depth = depth;
    chosen = desk::RootLevel{std::move(root), level};
  };
  for (const auto& grant : scope.grants)
    if (auto root = desk::canonical_existing_opt(grant.root))
      consider(std::move(*root), grant.level);
  if (!chosen && scope.limits.whole && scope.whole)
    for (auto& root : desk::drive_roots()) consider(std::move(root), *scope.whole);
  if (!chosen) return desk::fail_said(desk::not_opened);

  // Names below the root only: a grant of a folder called "Passwords" is the person's choice.
  std::size_t index = 0;
  for (const auto& part : canonical) {
    if (part.empty()) continue;
    if (index++ < chosen_depth) continue;
    if (is_secret_name(part.string()))
      return desk::fail_said(std::string(desk::messages::secret_file));
  }
  chosen->level = std::min(chosen->level, *scope.limits.level);
  return *chosen;
}

}  // namespace scan
