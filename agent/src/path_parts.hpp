// Components of a Linux path text, read the way std::filesystem::path iterates them but without
// building a path object: walks that check every entry of a folder against the grants compare
// paths as text, and making an fs::path splits and allocates its components each time.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace desk::path_parts {

// The non-empty components of a path text: "/" first for an absolute path (however many leading
// slashes), then each name between slashes. "." and ".." are ordinary components here, as they
// are for fs::path.
class Parts {
 public:
  explicit Parts(std::string_view path) : rest_(path) {}

  // The next component, or false at the end.
  bool next(std::string_view& part) {
    if (!root_done_) {
      root_done_ = true;
      if (rest_.starts_with('/')) {
        part = rest_.substr(0, 1);
        return true;
      }
    }
    while (rest_.starts_with('/')) rest_.remove_prefix(1);
    if (rest_.empty()) return false;
    const std::size_t end = rest_.find('/');
    part = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
    return true;
  }

 private:
  std::string_view rest_;
  bool root_done_ = false;
};

inline std::size_t count(std::string_view path) {
  std::size_t n = 0;
  std::string_view part;
  for (Parts parts(path); parts.next(part);) ++n;
  return n;
}

// The path is the folder or lies below it; components compare exactly (Linux names are
// case-sensitive).
inline bool inside(std::string_view path, std::string_view folder) {
  Parts p(path), f(folder);
  std::string_view fp, pp;
  while (f.next(fp))
    if (!p.next(pp) || pp != fp) return false;
  return true;
}

// The first component of `path` after the first `skip` ones; false when there is none.
inline bool part_after(std::string_view path, std::size_t skip, std::string_view& part) {
  Parts parts(path);
  while (parts.next(part))
    if (skip-- == 0) return true;
  return false;
}

}  // namespace desk::path_parts
