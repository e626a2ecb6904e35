// The Windows path rules as pure functions on UTF-8 texts, so the Windows build inherits rules that
// are tested on every platform. Separators are "\" and, outside extended-length ("\\?\") paths,
// "/". Thread-safety: pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellora/agent/desk_error.hpp"

namespace winpath {

// Call path text to a prepared Windows path (not yet canonical): trims white space; "~", "~\" and
// "~/" start from `profile` (NotFound when there is none); then the path must have a drive or share
// prefix and a root (FullPath otherwise), ".." is refused (NotShared) and every name must pass
// check_windows_name (BadName).
desk::DeskResult<std::string> path_from_text(std::string_view text,
                                             std::optional<std::string_view> profile);

// One name against the three Windows rules: no control character or any of " * : < > ? |; no
// trailing space or dot; no reserved device stem (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9,
// LPT0-9, whatever follows the first dot).
desk::DeskResult<void> check_windows_name(std::string_view name);

// The path's components: the drive or share prefix as written (separators as "\"), the root as
// "\", then the names ("." dropped, ".." kept). A relative path has no prefix or no root.
std::vector<std::string> components(std::string_view path);

// The path is the folder or lies below it, components compared after full Unicode lower-casing.
bool is_inside(std::string_view path, std::string_view folder);

}  // namespace winpath
