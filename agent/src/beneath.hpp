// Descriptors confined below a folder: how the executor reaches what a plan names so that another
// program that swaps a folder for a link (or moves folders about) between the plan and the act
// can't take the act outside the grant. A call opens its grant root once; every target, parent
// and walked folder is then opened from that descriptor with openat2 and RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, and the act itself goes through descriptors
// (fstatat, openat, mkdirat, renameat2, unlinkat with the last name never followed). A link met on
// the way fails the open (ELOOP) instead of being followed.
//
// Kernels before Linux 5.6 have no openat2 (ENOSYS): opens then fall back to a walk of one name at
// a time with O_NOFOLLOW, which confines as well for canonical paths; the arms that change things
// still refuse there (`require`), so nothing is changed on a kernel that the confinement was not
// made on.
//
// Thread-safety: a Root is used by one call on one thread; the functions keep no state but the
// answer of whether the kernel has openat2.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "posix_io.hpp"
#include "vellora/agent/desk_error.hpp"

namespace desk::beneath {

namespace fs = std::filesystem;

template <class T>
using Result = std::expected<T, std::error_code>;

// Opens `relative` (names separated by "/", no "." or "..", empty for the folder itself) below the
// folder `at`, following no link anywhere, the last name included. `flags` get O_CLOEXEC and
// O_NOFOLLOW added.
Result<posix::Fd> open_below(int at, std::string_view relative, int flags, unsigned mode = 0);

// Whether this kernel confines opens itself (openat2, Linux 5.6 and later).
bool kernel_confines();

// Nothing on a kernel that confines opens, else the refusal that changes get there.
DeskResult<void> require();

// A failure of a confined open or act as the call's refusal: a link or a moved folder met on the
// way refuses the place as not shared (it no longer is the planned place inside the grant);
// anything else is worded as file-system failures are.
DeskError refusal(const std::error_code& ec);

// A granted folder (or the earlier-versions folder) held open for one call.
class Root {
 public:
  // Opens the canonical folder `path`; no link is followed on the way, so a folder that turned
  // into a link since it was resolved is refused.
  static Result<Root> open(const fs::path& path);

  const fs::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // The names of `inside` after the root's own, "/"-separated; empty for the root itself; nothing
  // when `inside` is not at or below the root.
  std::optional<std::string> relative(const fs::path& inside) const;

  // Opens `inside` (a path at or below the root) through the root's descriptor.
  Result<posix::Fd> open(const fs::path& inside, int flags, unsigned mode = 0) const;

  struct Parent {
    posix::Fd folder;  // O_PATH: a place to act in with the *at calls
    std::string name;  // the last name of `inside`
  };
  // The folder that holds `inside` (which is below the root, not the root itself), and its name.
  Result<Parent> parent(const fs::path& inside) const;

  // Makes the folder `inside` and any missing folders above it below the root, a name at a time;
  // a folder that is there already is no failure. Gives the folder (O_PATH).
  Result<posix::Fd> make_folders(const fs::path& inside) const;

 private:
  Root(posix::Fd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  posix::Fd fd_;
  fs::path path_;
};

}  // namespace desk::beneath
