// Thin POSIX helpers for the executor: an owning descriptor, whole writes and bounded reads that
// survive interrupted system calls, and a folder's names with the types the directory reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace desk::posix {

// The error of the last failed system call.
std::error_code last_error();

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  // Closes now and reports a failure of close itself (delayed write errors show up there).
  std::error_code close();

 private:
  int fd_ = -1;
};

std::error_code write_all(int fd, std::string_view bytes);

// Creates a file that must not exist yet (a link at the path counts as existing), writes all of
// `bytes` and flushes it to the disk. A failure after the file was made leaves it there: whether a
// part-written file stays is the caller's choice; `created` tells whether it was made.
std::error_code create_file(const std::filesystem::path& path, std::string_view bytes,
                            unsigned mode, bool& created);

// The same, made as `name` in the folder `dir` (a descriptor), the name never followed.
std::error_code create_file_at(int dir, const std::string& name, std::string_view bytes,
                               unsigned mode, bool& created);

// Reads until end of file or until `max` bytes have been read, whichever comes first.
std::expected<std::string, std::error_code> read_up_to(int fd, std::size_t max);

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_* as the directory reports it; DT_UNKNOWN when it doesn't
};

// One entry as a folder stream gives it: `name` is zero-terminated and lasts until the stream's
// next call.
struct DirView {
  std::string_view name;
  unsigned char type;  // DT_* as the directory reports it; DT_UNKNOWN when it doesn't
};

// A folder's entries one at a time, other than "." and "..", in the order the file system gives
// them, holding no more than the system's buffer of them: a folder of millions of names costs no
// more memory than one of ten.
class DirStream {
 public:
  // For a folder opened for reading or as a path; `folder` stays open and unmoved (the stream
  // reads through a descriptor of its own).
  static std::expected<DirStream, std::error_code> open(int folder);
  DirStream(DirStream&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  DirStream& operator=(DirStream&&) = delete;
  DirStream(const DirStream&) = delete;
  ~DirStream();

  // The next entry; false at the end or at an entry that can't be read (what came so far stays).
  bool next(DirView& entry);

 private:
  explicit DirStream(void* dir) : dir_(dir) {}
  void* dir_;  // DIR*
};

// The folder's entries other than "." and "..", in the order the file system gives them.
std::expected<std::vector<DirEntry>, std::error_code> read_dir(const std::filesystem::path& folder);
// The same for a folder opened for reading; `folder` stays open and unmoved.
std::expected<std::vector<DirEntry>, std::error_code> read_dir(int folder);

// Milliseconds since 1970 of a file time; 0 for earlier times.
std::uint64_t epoch_ms(long long sec, long long nsec);

// The time now in milliseconds since 1970; 0 if the clock is earlier.
std::uint64_t now_ms();

}  // namespace desk::posix
