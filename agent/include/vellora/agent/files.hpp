// Small file routines shared by the planner, the executor and the link's set-up reads: the capped
// read, hashing, plain-text reads, failure wording, display shortening, open roots, free names and
// the receiving-folder check. They keep no state and run on whatever thread calls them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vellora/agent/desk_error.hpp"
#include "vellora/agent/scope.hpp"

namespace desk {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// A regular file's bytes, at most `cap` of them; never reads more than cap + 1 bytes. Refuses
// folders and anything that is not a regular file with "Expected a file.", files over the cap,
// and content that holds passwords or keys. Once `stop` is set, a document still being checked is
// refused as one that can't be checked.
DeskResult<Bytes> read_capped(const fs::path& path, std::uint64_t cap,
                              const std::atomic<bool>* stop = nullptr);

// As read_capped, for a target resolved earlier: opened through its covering folder with no link
// followed anywhere on the way, so that a folder swapped for a link since the check can't lead
// the read outside the open folders (refused as not shared).
DeskResult<Bytes> read_capped_in(const Resolved& target, std::uint64_t cap,
                                 const std::atomic<bool>* stop = nullptr);

// 64 lower-case hexadecimal characters.
std::string hex_lower(std::span<const std::uint8_t> digest);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes given in pieces, for what is too large to hold at once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal characters; the hasher is spent afterwards.
  std::string hex();

 private:
  void* context_;
};

struct TextFile {
  std::string text;
  std::string digest;  // sha256_hex of the bytes
};

// A plain UTF-8 text file of at most 2 MiB, with its digest.
DeskResult<TextFile> read_text(const fs::path& path);

// A file-system failure as a refusal sentence.
DeskError io_error_text(const std::error_code& ec);

// At most n bytes, cut at a character start, with "\n… and {rest} more characters".
std::string shorten_text(std::string_view text, std::size_t n);

// The canonical roots open for looking: grants, then the drive roots when the whole computer is
// open, keeping those that pass the look check.
std::vector<fs::path> open_roots(const Scope& scope);

// Owned UTF-8 (invalid sequences replaced by U+FFFD).
std::string path_text(const fs::path& path);

// Blank, "everywhere", "/" or "\" after trimming.
bool is_everywhere(std::string_view text);

// The longest file name, in bytes, that the file systems here take.
inline constexpr std::size_t name_limit = 255;

// `stem`, `marker` and `ext` joined, with `stem` cut at a character start so that the name stays
// within name_limit; `ext` is cut from its end only when nothing of `stem` is left.
std::string fit_name(std::string_view stem, std::string_view marker, std::string_view ext);

// The path itself when nothing is there, else "stem (N).ext" for the first free N in 2..999 (the
// stem shortened where the name would pass name_limit).
DeskResult<fs::path> free_name(const fs::path& path);

// The receiving folder of `path` still exists and is still canonical (not swapped for a link).
DeskResult<void> check_parent(const fs::path& path);

}  // namespace desk
