#include "beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "messages.hpp"
#include "vellora/agent/files.hpp"

namespace desk::beneath {

namespace {

// -1: not known yet; 0: no openat2; 1: openat2 works.
std::atomic<int> has_openat2{-1};

int openat2_call(int at, const char* path, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // glibc 2.36 has no wrapper.
  return static_cast<int>(::syscall(SYS_openat2, at, path, &how, sizeof how));
}

// One name at a time, none followed: what openat2 does for a canonical relative path, for kernels
// without it. The names never hold "." or "..", so each step stays below the one before.
Result<posix::Fd> walk_names(int at, std::string_view relative, int flags, unsigned mode) {
  posix::Fd current;
  int from = at;
  while (true) {
    const std::size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    const bool last = slash == std::string_view::npos;
    if (name == "." || name == "..")
      return std::unexpected(std::make_error_code(std::errc::cross_device_link));
    const int fd =
        last ? ::openat(from, name.c_str(), flags, mode)
             : ::openat(from, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(posix::last_error());
    current = posix::Fd(fd);
    from = current.get();
    if (last) return current;
    relative.remove_prefix(slash + 1);
  }
}

std::vector<std::string> names_of(const fs::path& path) {
  std::vector<std::string> names;
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (!name.empty() && name != "/" && name != ".") names.push_back(name);
  }
  return names;
}

}  // namespace

Result<posix::Fd> open_below(int at, std::string_view relative, int flags, unsigned mode) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  if (has_openat2.load(std::memory_order_relaxed) != 0) {
    int fd;
    do fd = openat2_call(at, path.c_str(), flags, mode);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      has_openat2.store(1, std::memory_order_relaxed);
      return posix::Fd(fd);
    }
    // Some sandboxes answer a system call they don't know with EPERM instead of ENOSYS: taken as
    // no openat2 only while openat2 has never worked in this process.
    const bool missing =
        errno == ENOSYS || (errno == EPERM && has_openat2.load(std::memory_order_relaxed) < 0);
    if (!missing) return std::unexpected(posix::last_error());
    has_openat2.store(0, std::memory_order_relaxed);
  }
  if (relative.empty()) {
    const int fd = ::openat(at, ".", flags, mode);
    if (fd < 0) return std::unexpected(posix::last_error());
    return posix::Fd(fd);
  }
  return walk_names(at, relative, flags, mode);
}

bool kernel_confines() {
  // Asked afresh for every change (an open of "/" and one below it): the answer must hold for
  // this very call, whatever an earlier open in this process found.
  const posix::Fd slash(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!slash) return false;
  const int fd = openat2_call(slash.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

DeskResult<void> require() {
  if (kernel_confines()) return {};
  return fail_said(std::string(messages::old_kernel));
}

DeskError refusal(const std::error_code& ec) {
  // ELOOP: a link where a folder or the file was; EXDEV: a step out from below the root; EAGAIN:
  // the kernel saw a folder move while it looked. The place is no longer the one in the grant,
  // as when a receiving folder is found swapped for a link.
  // ENOTDIR: something else where a folder that was planned stood.
  if (ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::cross_device_link ||
      ec == std::errc::resource_unavailable_try_again || ec == std::errc::not_a_directory)
    return DeskError::of(DeskError::Kind::NotShared);
  return io_error_text(ec);
}

Result<Root> Root::open(const fs::path& path) {
  // From "/" down, so a canonical root that turned into a link since it was resolved is refused.
  posix::Fd slash(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!slash) return std::unexpected(posix::last_error());
  std::string relative;
  for (const auto& name : names_of(path)) {
    if (!relative.empty()) relative += '/';
    relative += name;
  }
  auto fd = open_below(slash.get(), relative, O_PATH | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return Root(std::move(*fd), path);
}

std::optional<std::string> Root::relative(const fs::path& inside) const {
  auto root = path_.begin();
  auto it = inside.begin();
  auto skip = [](fs::path::iterator& i, const fs::path& p) {
    while (i != p.end() && (i->empty() || i->native() == "." || i->native() == "/")) ++i;
  };
  while (true) {
    skip(root, path_);
    skip(it, inside);
    if (root == path_.end()) break;
    if (it == inside.end() || *root != *it) return std::nullopt;
    ++root, ++it;
  }
  std::string out;
  for (; it != inside.end(); ++it) {
    const std::string& name = it->native();
    if (name.empty() || name == "." || name == "/") continue;
    if (name == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

Result<posix::Fd> Root::open(const fs::path& inside, int flags, unsigned mode) const {
  const auto rel = relative(inside);
  if (!rel) return std::unexpected(std::make_error_code(std::errc::cross_device_link));
  return open_below(fd(), *rel, flags, mode);
}

Result<Root::Parent> Root::parent(const fs::path& inside) const {
  const auto rel = relative(inside);
  if (!rel || rel->empty())
    return std::unexpected(std::make_error_code(std::errc::cross_device_link));
  const std::size_t slash = rel->rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : rel->substr(0, slash);
  auto fd = open_below(fd_.get(), folder, O_PATH | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return Parent{std::move(*fd), slash == std::string::npos ? *rel : rel->substr(slash + 1)};
}

Result<posix::Fd> Root::make_folders(const fs::path& inside) const {
  const auto rel = relative(inside);
  if (!rel) return std::unexpected(std::make_error_code(std::errc::cross_device_link));
  auto current = open_below(fd_.get(), "", O_PATH | O_DIRECTORY);
  if (!current) return current;
  std::string_view rest = *rel;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (::mkdirat(current->get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(posix::last_error());
    // Whatever is there now is opened without following it: a link put in place since is refused.
    auto next = open_below(current->get(), name, O_PATH | O_DIRECTORY);
    if (!next) return next;
    current = std::move(next);
  }
  return current;
}

}  // namespace desk::beneath
