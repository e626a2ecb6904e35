// Guards for system folders, password files and secret text. Pure tests: no changes, no messages.
// Thread-safety: all may run on several threads at once; the regular expressions are compiled once,
// on first use, and shared read-only afterwards.
#pragma once

#include <filesystem>
#include <string_view>

namespace scan {

// The path is a system folder or lies in one (read afresh from the environment on every call).
bool is_system_folder(const std::filesystem::path& path);

// A file or folder name (one component) that marks a file of passwords or keys.
bool is_secret_name(std::string_view name);

// Rules a, b and c of is_secret_name alone (no code-kind exemption); used by the set-up read.
bool matches_secret_pattern(std::string_view name);

// A folder name that walks over many folders do not enter.
bool is_skipped_folder(std::string_view name);

}  // namespace scan

namespace secrets {

// The text holds a key, a token or password lines; `name` gives the file's extension.
bool has_secret_text(std::string_view name, std::string_view text);

}  // namespace secrets
