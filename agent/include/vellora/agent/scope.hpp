// What is open for one computer call, and the confinement of every path a call names.
// Thread-safety: every function is a pure function of its arguments and the file system and may
// run on several threads at once. Nothing is cached between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellora/agent/desk_error.hpp"
#include "vellora/agent/model.hpp"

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
DeskResult<Resolved> resolve_target(const Scope& scope, std::string_view text, Level needed);
DeskResult<fs::path> resolve_new_path(const fs::path& prepared);
DeskResult<void> has_lower_part(const Scope& scope, const fs::path& folder, Level needed);
DeskResult<SetupScope> setup_scope(const fs::path& picked);

// The path's last name; the whole path as text when it has none (a drive root).
std::string display_name(const fs::path& path);

}  // namespace desk

namespace scan {

namespace fs = std::filesystem;

// True when the path is the folder or lies below it (components compared exactly on Linux).
bool is_inside(const fs::path& path, const fs::path& folder);

desk::DeskResult<desk::RootLevel> resolve(const desk::Scope& scope, const fs::path& canonical);

}  // namespace scan
