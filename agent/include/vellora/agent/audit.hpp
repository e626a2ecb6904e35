// The action log: one file of JSON lines, each entry hashed together with the hash of the entry
// before it, so that a changed, removed or re-ordered entry is found when the file is opened.
//
// Thread-safety: the functions keep no state of their own. Its user keeps an ActionLog behind one
// lock and appends one entry at a time. Opening and appending hold an advisory lock (flock) on
// the file, and an append first reads what other writers added since this log last saw the
// file, so two processes writing one log keep one chain. A file that no longer ends where this
// log left it (cut short, or with another entry in the place of its last one) is a broken chain.
// The log is only ever a regular file, opened without blocking, so a named pipe or a device put
// in its place fails at once instead of holding the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace audit {

// One line of the log. Written with its keys in this field order; read in any order.
struct Entry {
  std::uint64_t seq = 0;    // 0 for the first entry, then one more each
  std::uint64_t at_ms = 0;  // milliseconds since 1970-01-01 UTC (0 before that)
  std::string device;
  std::string kind;
  nlohmann::json data;
  std::string prev;  // hash of the entry before, or 64 "0" for the first
  std::string hash;  // SHA-256 of the canonical form of the six fields above, lower-case hex
  bool operator==(const Entry&) const = default;
};

// An open log, held by its user between appends.
struct ActionLog {
  std::filesystem::path path;
  std::string device;  // written into every entry
  std::string last_hash;
  std::uint64_t next_seq = 0;
  // What this log last saw of the file (when opening it or appending), so that an append notices
  // entries of another writer, or a file put in its place, and reads them first.
  std::uint64_t file_device = 0;
  std::uint64_t file_inode = 0;    // 0: no file was there
  std::uint64_t chain_end = 0;     // bytes of the file that hold the chain
  std::uint64_t lines = 0;         // lines up to chain_end, blank ones too
  bool line_open = false;          // the chain's last line has no line feed yet
  std::uint64_t last_line_at = 0;  // where the last entry's line starts
  std::string first_hash{};        // the hash of entry 0, once this log has seen it
};

// The longest entry line (without its line ending) that the log writes, and so the longest it
// reads: a longer line is damage, and no line is ever held in memory past it. An append whose
// line would be longer shortens the longest texts in its data to fit.
inline constexpr std::size_t max_entry_bytes = 4 * 1024 * 1024;

struct ActionLogError {
  enum class Kind : std::uint8_t { file = 0, bad_line = 1, broken_chain = 2 };
  Kind kind = Kind::file;
  std::filesystem::path path;  // file: the log file
  std::string why;             // file: the system's description; bad_line: the reader's
  std::uint64_t line = 0;      // bad_line: counted from 1, blank lines too
  std::uint64_t entry = 0;     // broken_chain: counted from 0 among the valid entries
  bool operator==(const ActionLogError&) const = default;
};

// "audit log at {path}: {why}", "audit log line {line} is not valid: {why}",
// "audit log chain breaks at entry {entry}".
std::string describe_error(const ActionLogError& error);

// 64 "0" characters: the prev of the first entry.
const std::string& zero_hash();

// Reads and checks the whole file. A missing file is a new, empty chain (nothing is created).
// Never repairs anything: the first bad line or broken link is returned. A last line without its
// line feed that is no entry at all is a write cut short: it never joined the chain, so the log
// opens with the entries before it.
std::expected<ActionLog, ActionLogError> open(const std::filesystem::path& path,
                                              std::string device);

// Writes one entry (creating the folders and the file when missing) and flushes it to the disk.
// Entries that another writer added first are read and checked, and the new one continues them;
// a last line without its line feed is ended first, and a write cut short is taken out. On
// failure the log stays where it was, and a line that was only partly written or not flushed is
// taken back out of the file (as far as the file system lets it).
std::expected<Entry, ActionLogError> append(ActionLog& log, std::string_view kind,
                                            nlohmann::json data);

// The SHA-256 of the log file's bytes (64 lower-case hexadecimal characters), read in pieces; the
// file-failure error when it can't be read or is not a regular file. For setting a damaged log
// aside.
std::expected<std::string, ActionLogError> file_sha256(const std::filesystem::path& path);

// The hash of an entry from its other six fields (its own `hash` is not looked at).
std::string entry_hash(const Entry& entry);

// The value with no white space, object keys in byte order at every depth, strings with only
// the escapes the log's format allows. Text that is not valid UTF-8 is written as its bytes.
std::string canonical_json(const nlohmann::json& value);

// The entry as its log line's object (keys in field order), without the line feed.
nlohmann::ordered_json entry_json(const Entry& entry);

}  // namespace audit
