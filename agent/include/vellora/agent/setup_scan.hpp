// Reading for workspace set-up from one folder the person picked: the path check, the read of one
// file named relative to the folder, and the listing of the folder's files.
// Thread-safety: plain blocking operations on the caller's thread; they share nothing, keep no
// state and change nothing on disk, so several may run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vellora/agent/desk_error.hpp"
#include "vellora/agent/files.hpp"
#include "vellora/agent/model.hpp"
#include "vellora/agent/scope.hpp"

namespace desk {

struct SetupTarget {
  fs::path path;           // canonical
  std::string grant_name;  // display name of the grant that holds it
  Level level = Level::look;
  bool operator==(const SetupTarget&) const = default;
};

struct SetupFile {
  std::string rel;     // the relative path exactly as it was given
  Bytes bytes;         // the whole file
  std::string sha256;  // of `bytes`, lower-case hexadecimal
};

struct ListedFile {
  std::string rel;  // components joined with "/", each as UTF-8 (invalid sequences replaced)
  std::uint64_t bytes = 0;
  bool operator==(const ListedFile&) const = default;
};

struct FolderListing {
  std::string name;               // the folder's last name (the whole path when it has none)
  std::string root;               // the folder's canonical path
  std::vector<ListedFile> files;  // in walk order
  bool truncated = false;         // a file beyond the limit of 5,000 was met
};

// Confines `path` to the scope: with `want_file` an existing regular file of an allowed kind within
// the cap, else an existing folder.
DeskResult<SetupTarget> setup_resolve(const SetupScope& scope, const fs::path& path,
                                      bool want_file);

// The file `rel` ("/"-separated) below the scope's first grant, at most `cap` bytes.
DeskResult<SetupFile> setup_read(const SetupScope& scope, std::string_view rel);

// The files below the scope's first grant: a folder's own files (by byte order of their names)
// before its sub-folders' contents; hidden entries, links and system or tool folders left out.
DeskResult<FolderListing> folder_scan(const SetupScope& scope);

}  // namespace desk
