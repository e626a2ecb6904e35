// The capped read of a regular file without the content test that read_capped adds. Only for
// looking inside a file this process keeps to itself: find's text search reads every candidate
// but runs the content test on a file only when it would report it, which gives the same hits as
// testing every file. Never hand these bytes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "vellora/agent/files.hpp"

namespace desk {

// read_capped's steps up to the content test: regular files only ("Expected a file."), refused
// over `cap` before and while reading, never more than cap + 1 bytes taken.
DeskResult<Bytes> read_capped_untested(const std::filesystem::path& path, std::uint64_t cap);

// The reading part of it, for a caller whose own look at the file (stat, or lstat of a name that
// is no link) already showed a regular file of `reported` bytes, at most `cap`: the opened file is
// checked again, so nothing swapped in since can hold the read or make it take more.
DeskResult<Bytes> read_known_regular(const std::filesystem::path& path, std::uint64_t cap,
                                     std::uint64_t reported);

// The same reading part for a file already opened (by descriptor, the last name not followed).
DeskResult<Bytes> read_open_regular(int fd, std::uint64_t cap, std::uint64_t reported);

// The same into a buffer the caller keeps (a walk reads many files): at most `buffer.size() - 1`
// bytes are taken as the file's, and a file that fills the buffer is refused as too large. Gives
// the number of bytes read.
DeskResult<std::size_t> read_open_regular_into(int fd, std::span<std::uint8_t> buffer);

// read_capped and read_text for a file already opened for reading; `name` is its display name,
// for the content test.
DeskResult<Bytes> read_capped_open(int fd, const std::string& name, std::uint64_t cap,
                                   const std::atomic<bool>* stop = nullptr);
DeskResult<TextFile> read_text_open(int fd, const std::string& name);

}  // namespace desk
