// What is open for one computer call, and the confinement of every path a call names.
// Thread-safety: every function is a pure function of its arguments and the file system and may
// run on several threads at once. Nothing is cached between calls: a walk over many paths of one
// call may look the scope's folders up once (scan::ResolveContext), never longer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellora/agent/desk_error.hpp"
#include "vellora/agent/guards.hpp"
#include "vellora/agent/model.hpp"

namespace scan {
class ResolveContext;
}

namespace desk {

namespace fs = std::filesystem;

struct Scope {
  std::vector<FolderGrant> grants;  // roots as saved, not yet canonical
  std::vector<fs::path> blocked;    // never-folders, then the app's data and configuration folders
  std::vector<Always> always;       // read by the link only
  bool skip = false;                // read by the link only
  std::optional<Level> whole;
  fs::path versions;
  fs::path scratch;
  Limits limits;
};

struct ScopeGrant {
  std::string name;  // the folder's full path as text, shown to people
  fs::path path;     // canonical
  Level level = Level::look;
};

struct SetupScope {
  std::vector<ScopeGrant> grants;
  std::vector<fs::path> blocked;
  std::vector<std::string> kinds;  // lower-case extensions that may be read
  std::uint64_t cap = 0;           // bytes
};

struct Resolved {
  fs::path path;  // canonical target
  fs::path root;  // canonical granted folder (or drive root) covering it
  bool operator==(const Resolved&) const = default;
};

struct RootLevel {
  fs::path root;
  Level level = Level::look;
  bool operator==(const RootLevel&) const = default;
};

// Call path text to a prepared (absolute, not yet canonical) path: trims, expands "~",
// refuses relative paths, ".." and names the platform does not allow.
DeskResult<fs::path> path_from_text(std::string_view text);

// One path component against the platform's name rules.
DeskResult<void> check_windows_name(std::string_view name);

// Absolute, every link followed; NotFound when missing, Said(io_words) otherwise.
DeskResult<fs::path> canonical_existing(const fs::path& path);
// The two small forms used by the executor: nothing on failure.
std::optional<fs::path> canonicalize(const fs::path& path);
std::optional<fs::path> canonical_existing_opt(const fs::path& path);

// "not found (is the drive connected?)", "Windows or macOS won't let this app open it",
// "can't be opened".
std::string io_words(const std::error_code& ec);

// The existing drive roots (on Linux: "/").
std::vector<fs::path> drive_roots();

DeskResult<fs::path> check_level(const Scope& scope, const fs::path& canonical, Level needed);
DeskResult<fs::path> check_level(const scan::ResolveContext& context, const fs::path& canonical,
                                 Level needed);
DeskResult<Resolved> resolve_target(const Scope& scope, std::string_view text, Level needed);
DeskResult<fs::path> resolve_new_path(const fs::path& prepared);
DeskResult<void> has_lower_part(const Scope& scope, const fs::path& folder, Level needed);
// Before a folder is moved, deleted or copied as a whole: refused as a system folder when one lies
// below it (scan::SystemFolders::below), else as a blocked folder when one of `scope.blocked`
// does, so that no guarded folder leaves its guard by going along with a folder above it.
DeskResult<void> holds_guarded_folder(const Scope& scope, const fs::path& folder);
DeskResult<SetupScope> setup_scope(const fs::path& picked);

// The path's last name; the whole path as text when it has none (a drive root).
std::string display_name(const fs::path& path);

}  // namespace desk

namespace scan {

namespace fs = std::filesystem;

// True when the path is the folder or lies below it (components compared exactly on Linux).
bool is_inside(const fs::path& path, const fs::path& folder);

// The granted root that covers a canonical path and the level that applies there, or the refusal.
// Looks every grant root, blocked folder and system folder up afresh.
desk::DeskResult<desk::RootLevel> resolve(const desk::Scope& scope, const fs::path& canonical);

// What resolve looks up in the file system, taken once for one call: the canonical grant roots,
// the canonical blocked folders, the drive roots and the system folders. A walk that checks many
// paths (find, list, copy) makes one at its start and asks it about each path, which saves a few
// dozen link lookups per path; it is dropped when the call ends, so a changed grant, a moved
// folder or an unplugged drive counts from the next call on. Its answers, refusals and their order
// included, are those resolve gives at the moment it was made. It keeps no reference to the scope.
class ResolveContext {
 public:
  explicit ResolveContext(const desk::Scope& scope);

  // `canonical` is a canonical path's native text.
  desk::DeskResult<desk::RootLevel> resolve(std::string_view canonical) const;
  // Whether resolve would give a root, without building the result or the refusal.
  bool admits(std::string_view canonical) const;

 private:
  struct Root {
    std::string path;
    std::size_t depth = 0;  // components, "/" included
    desk::Level level = desk::Level::look;
  };
  enum class Refusal { none, access_off, system, blocked, not_opened, secret_name };
  struct Outcome {
    Refusal refusal = Refusal::none;
    const Root* root = nullptr;
  };
  Outcome check(std::string_view canonical) const;

  std::optional<desk::Level> cap_;
  SystemFolders system_;
  std::vector<std::string> blocked_;
  std::vector<Root> grants_;  // roots that could be canonicalised, in grant order
  std::vector<Root> drives_;  // only when the whole computer is open
};

}  // namespace scan
