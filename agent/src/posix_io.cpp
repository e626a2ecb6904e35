/*
 * Gives the rest of the program owned descriptors, whole-file writes, bounded reads and folder
 * listings, with system-call failures returned as error codes read from errno. A new file passes
 * through create_file_at, write_all, a flush and an explicit close, and the first step that fails
 * ends the chain. Both read_dir forms go through DirStream::open and gather the entries into a
 * vector. Since errno is shared by every call on a thread, it has to be read before another call
 * can change it.
 */
#include "posix_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace desk::posix {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// The old descriptor is closed first and any error from that is dropped, so a caller who needs it
// calls close() beforehand. Without the self test, an object assigned to itself would close its
// own descriptor and end up empty.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  (void)close();
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// release() empties fd_ before the system call, so a second close or the destructor does nothing.
// Otherwise it could close a number the system has since given to another file.
std::error_code Fd::close() {
  if (fd_ < 0) return {};
  const int fd = release();
  // Linux frees the descriptor even when close reports an error, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

// The kernel may take fewer bytes than offered: if it takes 4 of 10, the loop goes on with the
// other 6. After an error, the bytes already taken stay written.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code create_file(const std::filesystem::path& path, std::string_view bytes,
                            unsigned mode, bool& created) {
  return create_file_at(AT_FDCWD, path.native(), bytes, mode, created);
}

std::error_code create_file_at(int dir, const std::string& name, std::string_view bytes,
                               unsigned mode, bool& created) {
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  // Set before anything is written, so it stays true when a later step fails and the caller knows
  // there is a file to remove.
  created = static_cast<bool>(fd);
  if (!fd) return last_error();
  if (auto ec = write_all(fd.get(), bytes)) return ec;
  if (::fsync(fd.get()) != 0) return last_error();
  // Closed by hand because the destructor would drop the error.
  return fd.close();
}

// The buffer grows before each read and is cut back to what arrived. Requests double from 64 KiB
// up to 1 MiB. A result of exactly `max` bytes doesn't tell whether more follows.
std::expected<std::string, std::error_code> read_up_to(int fd, std::size_t max) {
  std::string out;
  std::size_t chunk = 64 * 1024;
  while (out.size() < max) {
    const std::size_t want = std::min(chunk, max - out.size());
    const std::size_t at = out.size();
    out.resize(at + want);
    const ssize_t n = ::read(fd, out.data() + at, want);
    if (n < 0) {
      out.resize(at);
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (chunk < 1024 * 1024) chunk *= 2;
  }
  return out;
}

std::expected<DirStream, std::error_code> DirStream::open(int folder) {
  // The stream takes its own descriptor (a reopen of "." below the folder, so its reading
  // position is its own) and closes it.
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::unexpected(last_error());
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    // Saved first, since ::close may change errno. A failed fdopendir leaves the descriptor with
    // us, so it is closed here.
    const auto ec = last_error();
    ::close(own);
    return std::unexpected(ec);
  }
  return DirStream(dir);
}

DirStream::~DirStream() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

bool DirStream::next(DirView& entry) {
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(static_cast<DIR*>(dir_));
    if (e == nullptr) return false;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entry = DirView{name, e->d_type};
    return true;
  }
}

namespace {

std::expected<std::vector<DirEntry>, std::error_code> entries_of(
    std::expected<DirStream, std::error_code> stream) {
  if (!stream) return std::unexpected(stream.error());
  std::vector<DirEntry> entries;
  // Each name is copied because the view ends with the next call to next().
  for (DirView e; stream->next(e);) entries.push_back(DirEntry{std::string(e.name), e.type});
  return entries;
}

}  // namespace

std::expected<std::vector<DirEntry>, std::error_code> read_dir(
    const std::filesystem::path& folder) {
  const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  return entries_of(DirStream::open(fd.get()));
}

std::expected<std::vector<DirEntry>, std::error_code> read_dir(int folder) {
  return entries_of(DirStream::open(folder));
}

std::uint64_t epoch_ms(long long sec, long long nsec) {
  // A negative value would turn into a huge number in the unsigned cast. For other times the
  // fraction is cut: 1 s and 500,000,000 ns give 1500.
  if (sec < 0) return 0;
  return static_cast<std::uint64_t>(sec) * 1000 + static_cast<std::uint64_t>(nsec) / 1000000;
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace desk::posix
