// Earlier versions, safe replacement and copying: the routines every changing arm relies on so
// that nothing the person had is lost or written where it wasn't planned.
#include "vellora/agent/change.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "beneath.hpp"
#include "change_at.hpp"
#include "posix_io.hpp"
#include "vellora/agent/files.hpp"
#include "vellora/agent/secrets.hpp"

namespace desk {

namespace {

constexpr std::uint64_t max_copied_files = 5000;
constexpr std::size_t secret_test_cap = 20 * 1024 * 1024;

DeskError errno_error() {
  return io_error_text(posix::last_error());
}

void sync_folder(int folder) {
  posix::Fd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
}

std::string copy_limit_text() {
  return "Stopped after " + std::to_string(max_copied_files) + " files. Copy a smaller folder.";
}

// Copies one regular file with its permissions and times. A file small enough to test is tested
// for secrets on the very bytes that are then written, so what is checked is what is copied.
// Gives false when the file was left out for its content.
// Both files are given as a folder descriptor and a name in it, neither name followed.
DeskResult<bool> copy_one_file(int from_dir, const std::string& from, const std::string& shown,
                               int to_dir, const std::string& to) {
  // O_NONBLOCK: a named pipe swapped in since the entry was looked at must not hang the copy.
  posix::Fd in(::openat(from_dir, from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) return fail(errno_error());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(errno_error());
  if (!S_ISREG(st.st_mode)) return false;
  const int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);

  std::string head;
  bool whole = false;
  if (static_cast<std::uint64_t>(st.st_size) <= secret_test_cap) {
    auto read = posix::read_up_to(in.get(), secret_test_cap + 1);
    if (read) {
      head = std::move(*read);
      whole = head.size() <= secret_test_cap;
    } else if (::lseek(in.get(), 0, SEEK_SET) != 0) {
      return fail(io_error_text(read.error()));
    }
    if (whole) {
      const std::string_view bytes = head;
      if (secrets::content_has_secret(
              shown, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())))
        return false;
    }
  }

  posix::Fd out(
      ::openat(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return fail(errno_error());
  std::error_code ec = posix::write_all(out.get(), head);
  while (!ec && !whole) {
    auto chunk = posix::read_up_to(in.get(), 1024 * 1024);
    if (!chunk) {
      ec = chunk.error();
    } else if (chunk->empty()) {
      break;
    } else {
      ec = posix::write_all(out.get(), *chunk);
    }
  }
  if (!ec && ::fchmod(out.get(), st.st_mode & 07777) != 0) ec = posix::last_error();
  if (!ec) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) ec = posix::last_error();
  }
  if (!ec) ec = out.close();
  if (ec) {
    (void)out.close();
    ::unlinkat(to_dir, to.c_str(), 0);
    return fail(io_error_text(ec));
  }
  return true;
}

// The granted folder that covers `path` held open, for acting on `path` by descriptor: the root
// itself, or its parent when `path` is the root (whose name is then acted on in that parent).
DeskResult<beneath::Root> covering_root(const scan::ResolveContext& context, const fs::path& path) {
  auto covering = context.resolve(path.native());
  if (!covering) return fail(covering.error());
  const fs::path& root = covering->root;
  auto opened = beneath::Root::open(root == path ? root.parent_path() : root);
  if (!opened) return fail(beneath::refusal(opened.error()));
  return std::move(*opened);
}

}  // namespace

DeskResult<fs::path> make_earlier_version(const fs::path& versions, const fs::path& file,
                                          std::string_view old_bytes) {
  std::error_code ec;
  fs::create_directories(versions, ec);
  if (ec) return fail(io_error_text(ec));
  // The app's own folder, held open so the copy lands in it whatever its path names meanwhile.
  posix::Fd folder(::open(versions.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(errno_error());
  // "<ms>-<name>", its stem shortened where that would pass the name limit.
  const std::string shown = display_name(file);
  const std::size_t dot = shown.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem =
      std::to_string(posix::now_ms()) + "-" + shown.substr(0, has_ext ? dot : shown.size());
  auto path = free_name(versions / fit_name(stem, "", has_ext ? shown.substr(dot) : std::string()));
  if (!path) return fail(path.error());
  const std::string name = path->filename().native();
  // Earlier versions sit in the app's own folder and may hold anything: only the user reads them.
  bool created = false;
  if (auto failed = posix::create_file_at(folder.get(), name, old_bytes, 0600, created)) {
    // A part-written copy of what the file held is of no use to anyone.
    if (created) ::unlinkat(folder.get(), name.c_str(), 0);
    return fail(io_error_text(failed));
  }
  return *path;
}

DeskResult<void> replace_file(const fs::path& file, std::string_view bytes) {
  if (auto parent = check_parent(file); !parent) return fail(parent.error());
  posix::Fd folder(::open(file.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(errno_error());
  return replace_file_at(folder.get(), file.filename().native(), bytes);
}

DeskResult<void> replace_file_at(int folder, const std::string& name, std::string_view bytes) {
  // ".cv-<pid>-<name>.tmp"; where that would pass the name limit, a hash of the name stands in.
  std::string temp = ".cv-" + std::to_string(::getpid()) + "-" + name + ".tmp";
  if (temp.size() > name_limit)
    temp = ".cv-" + std::to_string(::getpid()) + "-" + sha256_hex(name).substr(0, 16) + ".tmp";
  // O_EXCL: a temporary name that is taken belongs to someone else and is never touched.
  posix::Fd fd(
      ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(beneath::refusal(posix::last_error()));

  std::error_code ec = posix::write_all(fd.get(), bytes);
  if (!ec && ::fsync(fd.get()) != 0) ec = posix::last_error();
  struct stat st {};
  if (!ec && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    ec = posix::last_error();
  // A link where the file was: it came since the plan (which refuses links), so nothing is done.
  if (!ec && S_ISLNK(st.st_mode))
    ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  if (!ec && ::fchmod(fd.get(), st.st_mode & 07777) != 0) ec = posix::last_error();
  // Keep the owner too where the system lets us (it does for root, rarely otherwise).
  if (!ec && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
    (void)::fchown(fd.get(), st.st_uid, st.st_gid);
  if (!ec) ec = fd.close();
  if (!ec && ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) ec = posix::last_error();
  if (ec) {
    (void)fd.close();
    ::unlinkat(folder, temp.c_str(), 0);
    return fail(beneath::refusal(ec));
  }
  sync_folder(folder);
  return {};
}

DeskResult<void> copy_tree(const Scope& scope, const fs::path& source, const fs::path& destination,
                           CopyCounts& counts) {
  // The grants, blocked folders and system folders, looked up once for this copy.
  const scan::ResolveContext context(scope);
  if (!context.admits(source.native())) {
    ++counts.left_out;
    return {};
  }
  // Both sides are reached below their granted folders, a name at a time with no link followed:
  // a folder swapped for a link while the copy runs fails the copy instead of leading it outside.
  auto from_root = covering_root(context, source);
  if (!from_root) return fail(from_root.error());
  auto to_root = covering_root(context, destination);
  if (!to_root) return fail(to_root.error());

  // Pending entries, the next one last: a folder's entries are pushed in reverse so the walk
  // takes them in listing order, depth first, exactly as a recursive copy would.
  std::vector<std::pair<fs::path, fs::path>> pending;
  pending.emplace_back(source, destination);
  while (!pending.empty()) {
    auto [from, to] = std::move(pending.back());
    pending.pop_back();

    auto from_at = from_root->parent(from);
    if (!from_at) return fail(beneath::refusal(from_at.error()));
    struct stat st {};
    if (::fstatat(from_at->folder.get(), from_at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(errno_error());
    // Named pipes, sockets and devices have no content to copy, and opening one could block.
    if (S_ISLNK(st.st_mode) || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) ||
        !context.admits(from.native())) {
      ++counts.left_out;
      continue;
    }
    auto to_at = to_root->parent(to);
    if (!to_at) return fail(beneath::refusal(to_at.error()));

    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(to_at->folder.get(), to_at->name.c_str(), 0777) != 0)
        return fail(errno_error());
      auto folder = beneath::open_below(from_at->folder.get(), from_at->name, O_PATH | O_DIRECTORY);
      if (!folder) return fail(beneath::refusal(folder.error()));
      auto entries = posix::read_dir(folder->get());
      if (!entries) return fail(io_error_text(entries.error()));
      for (auto it = entries->rbegin(); it != entries->rend(); ++it)
        pending.emplace_back(from / it->name, to / it->name);
      continue;
    }

    if (counts.files >= max_copied_files) return fail_said(copy_limit_text());
    auto copied = copy_one_file(from_at->folder.get(), from_at->name, display_name(from),
                                to_at->folder.get(), to_at->name);
    if (!copied) return fail(copied.error());
    if (*copied)
      ++counts.files;
    else
      ++counts.left_out;
  }
  return {};
}

}  // namespace desk
