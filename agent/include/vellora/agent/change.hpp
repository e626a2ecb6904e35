// The safe ways the executor changes files: an earlier version of every replaced file, the
// replacement of a file through a temporary file beside it, and the copy of a file or folder.
// Thread-safety: each function works only on the paths it is given and may run on several threads
// at once for different paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "vellora/agent/desk_error.hpp"
#include "vellora/agent/scope.hpp"

namespace desk {

// Keeps `old_bytes` as a new file in `versions`, named by the time in milliseconds, a hyphen and
// the file's display name (numbered when taken). Creates `versions` when missing. Gives the path of
// the kept copy; never overwrites anything.
DeskResult<fs::path> make_earlier_version(const fs::path& versions, const fs::path& file,
                                          std::string_view old_bytes);

// Replaces the file's content with `bytes` through a temporary file in the same folder, flushed to
// the disk and renamed over the file, keeping the file's permissions. On any failure the file keeps
// its old content and no temporary file is left behind.
DeskResult<void> replace_file(const fs::path& file, std::string_view bytes);

struct CopyCounts {
  std::uint64_t files = 0;     // files copied
  std::uint64_t left_out = 0;  // links, places outside the scope and files holding secrets
};

// Copies `source` (a file or a folder with everything in it) to `destination`, which must not
// exist. Links, entries the scope refuses and files whose content holds passwords or keys are not
// copied but counted in `counts.left_out`. Stops with a refusal after 5000 files; what was copied
// before a refusal stays. Walks iteratively, so the depth of the tree is not bounded by the stack.
DeskResult<void> copy_tree(const Scope& scope, const fs::path& source, const fs::path& destination,
                           CopyCounts& counts);

}  // namespace desk
