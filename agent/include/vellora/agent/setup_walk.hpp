// The search through every open folder for files a company could set itself up from
// (spreadsheets, documents, mail, pictures), and the set-up file kinds and size cap it shares with
// the set-up reads.
// Thread-safety: a plain blocking walk on the caller's thread over its own copy of the scope; it
// keeps no state and changes nothing on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vellora/agent/scope.hpp"

namespace desk {

// The 17 file kinds read for set-up (lower-case extensions without the dot), in their fixed order.
const std::vector<std::string>& setup_kinds();
// Whether a file name's extension, lower-cased, is exactly one of them.
bool is_setup_kind(std::string_view file_name);
// The most one set-up read takes: 40 MiB.
inline constexpr std::uint64_t setup_read_cap = 41'943'040;

struct FoundFile {
  std::string path;           // full path as UTF-8 (invalid sequences replaced)
  std::uint64_t bytes = 0;    // size
  std::uint64_t changed = 0;  // last change, milliseconds since 1970 (0 for earlier times)
  bool shut = false;          // a password or key file name: listed, never read
  bool operator==(const FoundFile&) const = default;
};

struct ScanResult {
  std::vector<FoundFile> files;  // in the order found
  std::uint64_t folders = 0;     // folders whose entries were looked through
  std::uint64_t seen = 0;        // files met (links and hidden names passed over first)
  std::uint64_t closed = 0;      // folders that could not be listed
  std::uint64_t projects = 0;    // folders passed over because they hold a software project
  bool more = false;             // stopped early: time budget or file limit
};

struct ScanLimits {
  std::chrono::nanoseconds budget = std::chrono::seconds(60);
  std::size_t files = 20'000;
};

// The person's Desktop, Documents and Downloads folders (in that order): the XDG user folders
// named in $XDG_CONFIG_HOME/user-dirs.dirs (~/.config when unset) where set, else those names in
// the home folder. Paths as named, not canonical; none without a home folder.
std::vector<std::filesystem::path> home_user_folders();

// Breadth first through `open_roots` of the scope: links never followed, each folder once,
// software projects below a root cut off (not in the home folder itself or its Desktop, Documents
// and Downloads), package, tool and system folders never entered, entries in byte order of their
// names. Never fails: folders that can't be listed are counted `closed`.
ScanResult scan_for_setup(const Scope& scope, ScanLimits limits = {});

}  // namespace desk
