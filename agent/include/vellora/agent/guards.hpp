// Guards for system folders, password files and secret text. Pure tests: no changes, no messages.
// Thread-safety: all may run on several threads at once; the regular expressions are compiled once,
// on first use, and shared read-only afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scan {

// The path is a system folder or lies in one (read afresh from the environment on every call).
bool is_system_folder(const std::filesystem::path& path);

// The folders is_system_folder compares with, looked up once: the environment folders and the
// profile folder as the environment names them now, and the fixed system folders with the places
// their links lead to. A computer call that checks many paths takes one at its start and asks it
// about each of them; it is never kept past that call, so a changed environment or a moved folder
// counts from the next call on. Asking it gives the same answers as is_system_folder would at the
// moment it was taken.
class SystemFolders {
 public:
  static SystemFolders current();

  // `path` is a path's native text (normally canonical).
  bool contains(std::string_view path) const;
  // Whether moving, deleting or copying `folder` (a canonical folder's native text) as a whole
  // would take a guarded folder along: a system folder lies below it, it is or holds a folder
  // where other disks are mounted (/mnt, /media), or it is the person's home or holds it (and so
  // its hidden folders), or holds other people's homes. Compares with the known folders only;
  // nothing is read from the disk.
  bool below(std::string_view folder) const;

 private:
  struct Depth {
    std::string path;
    std::size_t depth = 0;
  };
  std::vector<std::string> folders_;       // environment and fixed folders, as set and canonical
  std::vector<std::string> disk_holders_;  // where other disks are mounted, as written and real
  std::optional<std::string> home_;        // the canonical profile folder
  std::optional<std::string> others_;      // the folder of all profiles, when that rule applies
  std::size_t home_depth_ = 0;
  std::size_t others_depth_ = 0;
  std::vector<Depth> home_folders_;       // /home, as written and real: each folder in it a home
  std::vector<std::string> other_homes_;  // other users' homes, as written and real
};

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
