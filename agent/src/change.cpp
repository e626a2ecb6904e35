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

void sync_folder(const fs::path& folder) {
  posix::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
}

std::string copy_limit_text() {
  return "Stopped after " + std::to_string(max_copied_files) + " files. Copy a smaller folder.";
}

// Copies one regular file with its permissions and times. A file small enough to test is tested
// for secrets on the very bytes that are then written, so what is checked is what is copied.
// Gives false when the file was left out for its content.
DeskResult<bool> copy_one_file(const fs::path& source, const fs::path& destination) {
  // O_NONBLOCK: a named pipe swapped in since the entry was looked at must not hang the copy.
  posix::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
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
              display_name(source),
              std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())))
        return false;
    }
  }

  posix::Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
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
    ::unlink(destination.c_str());
    return fail(io_error_text(ec));
  }
  return true;
}

}  // namespace

DeskResult<fs::path> make_earlier_version(const fs::path& versions, const fs::path& file,
                                          std::string_view old_bytes) {
  std::error_code ec;
  fs::create_directories(versions, ec);
  if (ec) return fail(io_error_text(ec));
  auto path = free_name(versions / (std::to_string(posix::now_ms()) + "-" + display_name(file)));
  if (!path) return fail(path.error());
  // Earlier versions sit in the app's own folder and may hold anything: only the user reads them.
  bool created = false;
  if (auto failed = posix::create_file(*path, old_bytes, 0600, created)) {
    // A part-written copy of what the file held is of no use to anyone.
    if (created) ::unlink(path->c_str());
    return fail(io_error_text(failed));
  }
  return *path;
}

DeskResult<void> replace_file(const fs::path& file, std::string_view bytes) {
  if (auto parent = check_parent(file); !parent) return fail(parent.error());
  const fs::path temp = file.parent_path() /
                        (".cv-" + std::to_string(::getpid()) + "-" + display_name(file) + ".tmp");
  // O_EXCL: a temporary name that is taken belongs to someone else and is never touched.
  posix::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_error());

  std::error_code ec = posix::write_all(fd.get(), bytes);
  if (!ec && ::fsync(fd.get()) != 0) ec = posix::last_error();
  struct stat st {};
  if (!ec && ::stat(file.c_str(), &st) != 0) ec = posix::last_error();
  if (!ec && ::fchmod(fd.get(), st.st_mode & 07777) != 0) ec = posix::last_error();
  // Keep the owner too where the system lets us (it does for root, rarely otherwise).
  if (!ec && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
    (void)::fchown(fd.get(), st.st_uid, st.st_gid);
  if (!ec) ec = fd.close();
  if (!ec && ::rename(temp.c_str(), file.c_str()) != 0) ec = posix::last_error();
  if (ec) {
    (void)fd.close();
    ::unlink(temp.c_str());
    return fail(io_error_text(ec));
  }
  sync_folder(file.parent_path());
  return {};
}

DeskResult<void> copy_tree(const Scope& scope, const fs::path& source, const fs::path& destination,
                           CopyCounts& counts) {
  // Pending entries, the next one last: a folder's entries are pushed in reverse so the walk
  // takes them in listing order, depth first, exactly as a recursive copy would.
  std::vector<std::pair<fs::path, fs::path>> pending;
  pending.emplace_back(source, destination);
  while (!pending.empty()) {
    auto [from, to] = std::move(pending.back());
    pending.pop_back();

    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return fail(errno_error());
    // Named pipes, sockets and devices have no content to copy, and opening one could block.
    if (S_ISLNK(st.st_mode) || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) ||
        !scan::resolve(scope, from)) {
      ++counts.left_out;
      continue;
    }

    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(to.c_str(), 0777) != 0) return fail(errno_error());
      auto entries = posix::read_dir(from);
      if (!entries) return fail(io_error_text(entries.error()));
      for (auto it = entries->rbegin(); it != entries->rend(); ++it)
        pending.emplace_back(from / it->name, to / it->name);
      continue;
    }

    if (counts.files >= max_copied_files) return fail_said(copy_limit_text());
    auto copied = copy_one_file(from, to);
    if (!copied) return fail(copied.error());
    if (*copied)
      ++counts.files;
    else
      ++counts.left_out;
  }
  return {};
}

}  // namespace desk
