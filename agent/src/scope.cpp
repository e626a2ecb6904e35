// Confinement: which granted folder covers a canonical path, at which level, and the checks made
// before a target is touched. Every check reads the file system afresh (a walk's ResolveContext
// once per call), so an unplugged drive, a moved folder or a changed grant takes effect with the
// next call.
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "messages.hpp"
#include "path_parts.hpp"
#include "vellora/agent/guards.hpp"
#include "vellora/agent/scope.hpp"
#include "vellora/agent/setup_walk.hpp"

namespace desk {

namespace {

constexpr const char* access_off = "The owner hasn't turned on computer access for you.";
constexpr const char* not_opened = "That isn't in a folder you opened to VELL.";
constexpr const char* is_link = "That is a link to somewhere else. Use the real file.";
constexpr const char* lower_part =
    "Part of that folder is set lower, so it can't be moved or deleted as a whole.";

// The path with "." and empty components dropped, so its last name is the last real one
// ("/a/b/" and "/a/b/." both end in b).
fs::path without_dots(const fs::path& p) {
  // A trailing slash shows up in the iteration as an empty last component. The root "/" is a
  // component of its own and is kept, so an absolute path stays absolute.
  fs::path out;
  for (const auto& c : p)
    if (!c.empty() && c != ".") out /= c;
  return out;
}

// The last name isn't followed, so a link whose target is gone still counts as existing. A path
// that can't be examined counts as missing.
bool exists_as_itself(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

// Builds a whole context for one answer. Code that checks many paths should build one context and
// use the overload below.
DeskResult<fs::path> check_level(const Scope& scope, const fs::path& canonical, Level needed) {
  return check_level(scan::ResolveContext(scope), canonical, needed);
}

DeskResult<fs::path> check_level(const scan::ResolveContext& context, const fs::path& canonical,
                                 Level needed) {
  auto found = context.resolve(canonical.native());
  if (!found) return std::unexpected(std::move(found.error()));
  // The level found is already lowered to the scope's limit, so the text names the level that
  // really applies, which may be below the one granted.
  if (found->level < needed)
    return fail_said(
        display_name(found->root) + " is set to " + std::string(level_display_name(found->level)) +
        " for that folder. This needs " + std::string(level_display_name(needed)) + ".");
  return found->root;
}

DeskResult<Resolved> resolve_target(const Scope& scope, std::string_view text, Level needed) {
  auto prepared = path_from_text(text);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Asked of the path as given, because a canonical path no longer shows that its last name was a
  // link. For looking alone, a link is accepted and judged by the place it leads to.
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

// Climbs to the nearest ancestor that exists, makes that canonical and puts the missing names back
// on. For /a/b/new/x.txt with only /a/b present, `missing` becomes x.txt, new, and the result is
// the canonical /a/b followed by new/x.txt. No grant is checked here.
DeskResult<fs::path> resolve_new_path(const fs::path& prepared) {
  fs::path current = without_dots(prepared);
  std::vector<fs::path> missing;  // last name first
  while (!exists_as_itself(current)) {
    if (!current.has_filename()) return fail(DeskError::Kind::NotFound);
    missing.push_back(current.filename());
    fs::path parent = current.parent_path();
    // The root is its own parent and a relative path runs out to an empty one; without this test
    // the climb would not end.
    if (parent.empty() || parent == current) return fail(DeskError::Kind::NotFound);
    current = std::move(parent);
  }
  auto canonical = canonical_existing(current);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  if (missing.empty()) return canonical;
  std::error_code ec;
  // Catches a file used as a folder, such as /a/file.txt/new.
  if (!fs::is_directory(*canonical, ec)) return fail(DeskError::Kind::NotFolder);
  fs::path out = std::move(*canonical);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
  return out;
}

// Success means that nothing inside is set lower. Only places strictly inside count, so `folder`
// itself has to be checked separately, as check_level does. `folder` must be canonical, because it
// is compared with canonical paths. With /work as the folder, a block on /work/pay refuses
// whatever level is needed, while a grant there refuses only when its level is below `needed`.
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

// Success means that no guarded folder was found. Unlike has_lower_part, grants play no part here,
// and the refusal is an error kind instead of a text.
DeskResult<void> holds_guarded_folder(const Scope& scope, const fs::path& folder) {
  if (scan::SystemFolders::current().below(folder.native())) return fail(DeskError::Kind::System);
  for (const auto& blocked : scope.blocked) {
    const auto canonical = canonicalize(blocked);
    if (canonical && *canonical != folder && scan::is_inside(*canonical, folder))
      return fail(DeskError::Kind::Blocked);
  }
  return {};
}

// Builds a scope from the one picked folder, granted for looking only. A path that can't be made
// canonical, a non-folder and a system folder are refused in that order.
DeskResult<SetupScope> setup_scope(const fs::path& picked) {
  const auto canonical = canonicalize(picked);
  if (!canonical) return fail(DeskError::Kind::NotFound);
  std::error_code ec;
  if (!fs::is_directory(*canonical, ec)) return fail(DeskError::Kind::NotFolder);
  if (scan::is_system_folder(*canonical)) return fail(DeskError::Kind::System);
  SetupScope out;
  out.grants.push_back(ScopeGrant{canonical->string(), *canonical, Level::look});
  out.kinds = setup_kinds();
  out.cap = setup_read_cap;
  return out;
}

}  // namespace desk

namespace scan {

ResolveContext::ResolveContext(const desk::Scope& scope) : cap_(scope.limits.level) {
  if (!cap_) return;  // every path is refused before anything is looked up
  system_ = SystemFolders::current();
  // A blocked folder that has no canonical path now is kept as written, so the block still stands.
  // A grant in the same state is left out below and opens nothing.
  for (const auto& blocked : scope.blocked)
    blocked_.push_back(desk::canonicalize(blocked).value_or(blocked).native());
  for (const auto& grant : scope.grants)
    if (auto root = desk::canonical_existing_opt(grant.root))
      grants_.push_back(Root{root->native(), desk::path_parts::count(root->native()), grant.level});
  // Whole-drive access needs both the limit and the scope's own setting.
  if (scope.limits.whole && scope.whole)
    for (const auto& root : desk::drive_roots())
      drives_.push_back(Root{root.native(), desk::path_parts::count(root.native()), *scope.whole});
}

// The order matters: system and blocked folders refuse before any grant is looked at, so a grant
// inside a blocked folder doesn't open it. Paths are compared by their parts, so `canonical` must
// really be canonical.
ResolveContext::Outcome ResolveContext::check(std::string_view canonical) const {
  using desk::path_parts::inside;
  if (!cap_) return {Refusal::access_off};
  if (system_.contains(canonical)) return {Refusal::system};
  for (const auto& folder : blocked_)
    if (inside(canonical, folder)) return {Refusal::blocked};

  // The deepest root wins; between equally deep ones the earlier.
  const Root* chosen = nullptr;
  auto consider = [&](const std::vector<Root>& roots) {
    for (const auto& root : roots)
      if ((chosen == nullptr || root.depth > chosen->depth) && inside(canonical, root.path))
        chosen = &root;
  };
  consider(grants_);
  // Drives count only when no grant covers the path, so a grant with a lower level than the whole
  // drive still holds for its folder.
  if (chosen == nullptr) consider(drives_);
  if (chosen == nullptr) return {Refusal::not_opened};

  // Names below the root only: a grant of a folder called "Passwords" is the person's choice.
  std::size_t index = 0;
  std::string_view part;
  // Parts that belong to the root are counted but not tested. Under a grant of /data/Passwords
  // only the names after it are tested; under a grant of /data, "Passwords" is tested too.
  for (desk::path_parts::Parts parts(canonical); parts.next(part);)
    if (index++ >= chosen->depth && is_secret_name(part)) return {Refusal::secret_name};
  return {Refusal::none, chosen};
}

desk::DeskResult<desk::RootLevel> ResolveContext::resolve(std::string_view canonical) const {
  using desk::DeskError;
  const Outcome found = check(canonical);
  switch (found.refusal) {
    case Refusal::none:
      break;
    case Refusal::access_off:
      return desk::fail_said(desk::access_off);
    case Refusal::system:
      return desk::fail(DeskError::Kind::System);
    case Refusal::blocked:
      return desk::fail(DeskError::Kind::Blocked);
    case Refusal::not_opened:
      return desk::fail_said(desk::not_opened);
    case Refusal::secret_name:
      return desk::fail_said(std::string(desk::messages::secret_file));
  }
  // cap_ has a value here, since an empty one was refused as access_off. The path is built anew
  // from the root, so the answer can outlive a temporary context.
  return desk::RootLevel{fs::path(found.root->path), std::min(found.root->level, *cap_)};
}

// Uses the same check as resolve, so the two can't disagree. It tells only whether the path is
// open at all, not at which level.
bool ResolveContext::admits(std::string_view canonical) const {
  return check(canonical).refusal == Refusal::none;
}

desk::DeskResult<desk::RootLevel> resolve(const desk::Scope& scope, const fs::path& canonical) {
  return ResolveContext(scope).resolve(canonical.native());
}

}  // namespace scan
