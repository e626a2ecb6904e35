#include "vellora/agent/audit.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "json_reader.hpp"
#include "utf8.hpp"
#include "vellora/agent/files.hpp"

namespace audit {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t read_buffer = 8192;
constexpr std::array<std::string_view, 7> field_names = {"seq",  "at_ms", "device", "kind",
                                                         "data", "prev",  "hash"};

ActionLogError file_error(const fs::path& path, std::string why) {
  return ActionLogError{ActionLogError::Kind::file, path, std::move(why), 0, 0};
}

ActionLogError errno_error(const fs::path& path, int err) {
  return file_error(path, std::generic_category().message(err));
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
  }
  out.append(s.substr(plain));
  out += '"';
}

void write_canonical(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      // nlohmann::json keeps its members in a std::map<std::string, ...>, whose order is the
      // byte order (char_traits<char> compares as unsigned char).
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write_canonical(out, member);
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        write_canonical(out, element);
      }
      out += ']';
      break;
    }
    case json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      break;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_float:
      // The JSON writer's shortest form that reads back to the same value.
      out += v.dump();
      break;
    case json::value_t::null:
    case json::value_t::binary:
    case json::value_t::discarded:
      out += "null";
      break;
  }
}

// Replaces ill-formed UTF-8 in every string and key, so that the line written and the bytes
// hashed are the same and the entry verifies when read back.
void make_valid(json& v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (!desk::utf8::valid(s)) s = desk::utf8::lossy(s);
  } else if (v.is_array()) {
    for (auto& element : v) make_valid(element);
  } else if (v.is_object()) {
    bool keys_ok = true;
    for (auto& [key, member] : v.items()) {
      keys_ok = keys_ok && desk::utf8::valid(key);
      make_valid(member);
    }
    if (!keys_ok) {
      json fixed = json::object();
      for (auto& [key, member] : v.items()) fixed[desk::utf8::lossy(key)] = std::move(member);
      v = std::move(fixed);
    }
  }
}

std::string describe_value(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "null";
  }
}

std::expected<std::uint64_t, std::string> take_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::unexpected("invalid type: " + describe_value(v) + ", expected u64");
}

std::expected<std::string, std::string> take_string(json& v) {
  if (v.is_string()) return std::move(v.get_ref<std::string&>());
  return std::unexpected("invalid type: " + describe_value(v) + ", expected a string");
}

// Fills the fields from their JSON values (in field order, any of them may be null).
std::expected<Entry, std::string> entry_from(const std::array<json*, 7>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!fields[i]) return std::unexpected("missing field `" + std::string(field_names[i]) + "`");
  auto seq = take_u64(*fields[0]);
  auto at_ms = take_u64(*fields[1]);
  auto device = take_string(*fields[2]);
  auto kind = take_string(*fields[3]);
  auto prev = take_string(*fields[5]);
  auto hash = take_string(*fields[6]);
  for (const std::string* err : {seq ? nullptr : &seq.error(), at_ms ? nullptr : &at_ms.error(),
                                 device ? nullptr : &device.error(), kind ? nullptr : &kind.error(),
                                 prev ? nullptr : &prev.error(), hash ? nullptr : &hash.error()})
    if (err) return std::unexpected(*err);
  return Entry{*seq,
               *at_ms,
               std::move(*device),
               std::move(*kind),
               std::move(*fields[4]),
               std::move(*prev),
               std::move(*hash)};
}

// One line as an Entry: an object with the seven fields in any order (others ignored, none of
// the seven twice) or an array of the seven values in field order.
std::expected<Entry, std::string> read_entry(std::string_view line) {
  desk::JsonReader reader(line);
  std::array<json, 7> values;
  std::array<json*, 7> fields{};
  if (reader.peek() == '{') {
    json ignored;
    const bool read = reader.members([&](std::string&& key) {
      for (std::size_t i = 0; i < field_names.size(); ++i) {
        if (key != field_names[i]) continue;
        if (fields[i]) return reader.fail("duplicate field `" + key + "`");
        fields[i] = &values[i];
        return reader.value(values[i]);
      }
      return reader.value(ignored);
    });
    if (!read || !reader.finish()) return std::unexpected(reader.error());
    return entry_from(fields);
  }
  json whole;
  if (!reader.value(whole) || !reader.finish()) return std::unexpected(reader.error());
  if (!whole.is_array())
    return std::unexpected("invalid type: " + describe_value(whole) + ", expected struct Entry");
  if (whole.size() != field_names.size())
    return std::unexpected("invalid length " + std::to_string(whole.size()) +
                           ", expected struct Entry with 7 elements");
  for (std::size_t i = 0; i < field_names.size(); ++i) fields[i] = &whole[i];
  return entry_from(fields);
}

// Lines as this log writes them are already in the canonical form, field by field: compact,
// the keys inside `data` in byte order, strings with exactly the canonical escapes, plain
// integers. Such a line is checked by scanning it in place, and its canonical text is put
// together from its own slices, with no JSON values built: that is most of the cost of opening a
// long log. A line in any other form (keys in another order, spaces, other escapes, fractions,
// an array) is read in full instead. The scan accepts only texts that the full reading gives
// back byte for byte in canonical form, so both ways hash the same bytes.
class CanonicalScan {
 public:
  explicit CanonicalScan(std::string_view text) : s_(text) {}

  bool take(std::string_view literal) {
    if (s_.substr(i_, literal.size()) != literal) return false;
    i_ += literal.size();
    return true;
  }
  bool at_end() const { return i_ == s_.size(); }
  std::size_t pos() const { return i_; }
  std::string_view since(std::size_t from) const { return s_.substr(from, i_ - from); }

  // A string whose escapes are the canonical ones; `escaped` tells whether it held any.
  bool string(bool& escaped) {
    escaped = false;
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size()) {
      // Runs of plain bytes, eight at a time: no quote, backslash or control byte among them.
      while (i_ + 8 <= s_.size()) {
        std::uint64_t w;
        std::memcpy(&w, s_.data() + i_, 8);
        if (has_special(w)) break;
        i_ += 8;
      }
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      escaped = true;
      if (i_ + 1 >= s_.size()) return false;
      switch (s_[i_ + 1]) {
        case '"':
        case '\\':
        case 'b':
        case 't':
        case 'n':
        case 'f':
        case 'r':
          i_ += 2;
          continue;
        case 'u': {
          // Only control characters without a short escape, in lower-case hexadecimal.
          if (i_ + 6 > s_.size() || s_[i_ + 2] != '0' || s_[i_ + 3] != '0') return false;
          const char hi = s_[i_ + 4], lo = s_[i_ + 5];
          if (hi != '0' && hi != '1') return false;
          int v = (hi - '0') << 4;
          if (lo >= '0' && lo <= '9')
            v |= lo - '0';
          else if (lo >= 'a' && lo <= 'f')
            v |= lo - 'a' + 10;
          else
            return false;
          if (v == '\b' || v == '\t' || v == '\n' || v == '\f' || v == '\r') return false;
          i_ += 6;
          continue;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // An integer as the canonical form writes it: no sign for zero and up, no leading zero, no
  // fraction or exponent, inside the 64-bit range the reader keeps as an integer.
  bool integer(bool allow_negative, std::uint64_t* value = nullptr) {
    const std::size_t start = i_;
    const bool negative = i_ < s_.size() && s_[i_] == '-';
    if (negative) {
      if (!allow_negative) return false;
      ++i_;
    }
    const std::size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == digits) return false;
    if (s_[digits] == '0' && (i_ - digits > 1 || negative)) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (negative) {
      std::int64_t v = 0;
      const auto parsed = std::from_chars(first, last, v);
      return parsed.ec == std::errc() && parsed.ptr == last;
    }
    std::uint64_t v = 0;
    const auto parsed = std::from_chars(first, last, v);
    if (parsed.ec != std::errc() || parsed.ptr != last) return false;
    if (value) *value = v;
    return true;
  }

  bool value(int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case '{': {
        if (depth == 0) return false;
        ++i_;
        if (take("}")) return true;
        std::string_view last;
        for (bool first = true;; first = false) {
          const std::size_t key_at = i_;
          bool escaped = false;
          // Keys with escapes are left to the full reading, which compares them decoded.
          if (!string(escaped) || escaped) return false;
          const std::string_view key = s_.substr(key_at + 1, i_ - key_at - 2);
          // Strictly rising byte order (char_traits<char> compares as unsigned char, as the
          // reader's std::map does): a repeated key is left to the full reading too.
          if (!first && !(last < key)) return false;
          last = key;
          if (!take(":") || !value(depth - 1)) return false;
          if (take("}")) return true;
          if (!take(",")) return false;
        }
      }
      case '[': {
        if (depth == 0) return false;
        ++i_;
        if (take("]")) return true;
        while (true) {
          if (!value(depth - 1)) return false;
          if (take("]")) return true;
          if (!take(",")) return false;
        }
      }
      case 't':
        return take("true");
      case 'f':
        return take("false");
      case 'n':
        return take("null");
      default:
        return integer(true);
    }
  }

 private:
  // Whether any of the eight bytes is a quote, a backslash or below 0x20.
  static bool has_special(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t high = 0x8080808080808080ull;
    const auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & high; };
    // A byte below 0x20 (high bit clear) has bit 7 set after adding 0x60 only when >= 0x20.
    const std::uint64_t control = ~(((w & ~high) + 0x60 * ones) | w) & high;
    return (zero_byte(w ^ ('"' * ones)) | zero_byte(w ^ ('\\' * ones)) | control) != 0;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Deep enough for every entry the program writes; deeper data takes the full reading.
constexpr int fast_depth = 32;

// A line in the form this log writes, as its chain fields and the canonical text of its other
// six; false when the line is in another form (it may still be a valid entry).
struct FastLine {
  std::uint64_t seq = 0;
  std::string_view prev;
  std::string_view hash;
};
bool read_written_line(std::string_view line, FastLine& out, std::string& canonical) {
  CanonicalScan scan(line);
  bool escaped = false;
  if (!scan.take("{\"seq\":")) return false;
  std::size_t at = scan.pos();
  if (!scan.integer(false, &out.seq)) return false;
  const std::string_view seq = scan.since(at);
  if (!scan.take(",\"at_ms\":")) return false;
  at = scan.pos();
  if (!scan.integer(false)) return false;
  const std::string_view at_ms = scan.since(at);
  if (!scan.take(",\"device\":")) return false;
  at = scan.pos();
  if (!scan.string(escaped)) return false;
  const std::string_view device = scan.since(at);
  if (!scan.take(",\"kind\":")) return false;
  at = scan.pos();
  if (!scan.string(escaped)) return false;
  const std::string_view kind = scan.since(at);
  if (!scan.take(",\"data\":")) return false;
  at = scan.pos();
  if (!scan.value(fast_depth)) return false;
  const std::string_view data = scan.since(at);
  if (!scan.take(",\"prev\":")) return false;
  at = scan.pos();
  // The two hashes are compared as text, so they must hold no escape.
  if (!scan.string(escaped) || escaped) return false;
  const std::string_view prev = scan.since(at);
  if (!scan.take(",\"hash\":")) return false;
  at = scan.pos();
  if (!scan.string(escaped) || escaped) return false;
  const std::string_view hash = scan.since(at);
  if (!scan.take("}") || !scan.at_end()) return false;

  out.prev = prev.substr(1, prev.size() - 2);
  out.hash = hash.substr(1, hash.size() - 2);
  canonical.clear();
  canonical += "{\"at_ms\":";
  canonical += at_ms;
  canonical += ",\"data\":";
  canonical += data;
  canonical += ",\"device\":";
  canonical += device;
  canonical += ",\"kind\":";
  canonical += kind;
  canonical += ",\"prev\":";
  canonical += prev;
  canonical += ",\"seq\":";
  canonical += seq;
  canonical += '}';
  return true;
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

const std::string& zero_hash() {
  static const std::string zeros(64, '0');
  return zeros;
}

std::string describe_error(const ActionLogError& error) {
  switch (error.kind) {
    case ActionLogError::Kind::file:
      return "audit log at " + error.path.string() + ": " + error.why;
    case ActionLogError::Kind::bad_line:
      return "audit log line " + std::to_string(error.line) + " is not valid: " + error.why;
    case ActionLogError::Kind::broken_chain:
      return "audit log chain breaks at entry " + std::to_string(error.entry);
  }
  return error.why;
}

std::string canonical_json(const json& value) {
  std::string out;
  write_canonical(out, value);
  return out;
}

std::string entry_hash(const Entry& entry) {
  // Opening hashes every entry: one buffer per thread saves an allocation each time.
  thread_local std::string out;
  out.clear();
  out += "{\"at_ms\":";
  out += std::to_string(entry.at_ms);
  out += ",\"data\":";
  write_canonical(out, entry.data);
  out += ",\"device\":";
  write_string(out, entry.device);
  out += ",\"kind\":";
  write_string(out, entry.kind);
  out += ",\"prev\":";
  write_string(out, entry.prev);
  out += ",\"seq\":";
  out += std::to_string(entry.seq);
  out += '}';
  return desk::sha256_hex(out);
}

nlohmann::ordered_json entry_json(const Entry& entry) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["seq"] = entry.seq;
  line["at_ms"] = entry.at_ms;
  line["device"] = entry.device;
  line["kind"] = entry.kind;
  line["data"] = nlohmann::ordered_json(entry.data);
  line["prev"] = entry.prev;
  line["hash"] = entry.hash;
  return line;
}

namespace {

int lock_file(int fd, int how) {
  int rc;
  while ((rc = ::flock(fd, how)) != 0 && errno == EINTR) {
  }
  return rc;
}

// Reads the lines of `file` from its position on, checking them against the chain in `log`,
// which moves on with each entry accepted. A last line without its line feed that is no entry is
// a write cut short: it ends the chain without being part of it.
std::optional<ActionLogError> read_chain(std::FILE* file, ActionLog& log) {
  std::setvbuf(file, nullptr, _IOFBF, read_buffer);
  char* raw = nullptr;
  std::size_t capacity = 0;
  std::optional<ActionLogError> failure;
  FastLine fast;
  std::string canonical;
  while (true) {
    errno = 0;
    const ssize_t got = ::getline(&raw, &capacity, file);
    if (got < 0) {
      if (std::ferror(file)) failure = errno_error(log.path, errno ? errno : EIO);
      break;
    }
    std::string_view line(raw, static_cast<std::size_t>(got));
    const bool ended = line.ends_with('\n');
    if (!desk::utf8::valid(line)) {
      if (!ended) break;  // cut inside a character
      failure = file_error(log.path, "stream did not contain valid UTF-8");
      break;
    }
    if (ended) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (blank(line)) {
      ++log.lines;
      log.chain_end += static_cast<std::uint64_t>(got);
      log.line_open = !ended;
      continue;
    }
    if (read_written_line(line, fast, canonical)) {
      if (fast.seq != log.next_seq || fast.prev != log.last_hash ||
          desk::sha256_hex(canonical) != fast.hash) {
        failure = ActionLogError{ActionLogError::Kind::broken_chain, {}, {}, 0, log.next_seq};
        break;
      }
      log.last_hash = fast.hash;
      ++log.next_seq;
      ++log.lines;
      log.chain_end += static_cast<std::uint64_t>(got);
      log.line_open = !ended;
      continue;
    }
    auto entry = read_entry(line);
    if (!entry) {
      if (!ended) break;
      failure = ActionLogError{ActionLogError::Kind::bad_line, {}, entry.error(), log.lines + 1, 0};
      break;
    }
    if (entry->seq != log.next_seq || entry->prev != log.last_hash ||
        entry_hash(*entry) != entry->hash) {
      failure = ActionLogError{ActionLogError::Kind::broken_chain, {}, {}, 0, log.next_seq};
      break;
    }
    log.last_hash = std::move(entry->hash);
    ++log.next_seq;
    ++log.lines;
    log.chain_end += static_cast<std::uint64_t>(got);
    log.line_open = !ended;
  }
  std::free(raw);
  return failure;
}

// The chain of the file open on `fd` (at least shared-locked), read from where `log` last saw
// it when it is the same file and has only grown, else from the start. `log` is left alone on
// failure.
std::optional<ActionLogError> catch_up(int fd, const struct stat& st, ActionLog& log) {
  const bool same_file =
      log.file_inode != 0 && log.file_inode == st.st_ino && log.file_device == st.st_dev;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (same_file && size == log.chain_end) return std::nullopt;
  if (!same_file && log.file_inode == 0 && size == 0) {
    // The file this log expected to make, still empty: nothing to read.
    log.file_device = st.st_dev;
    log.file_inode = st.st_ino;
    return std::nullopt;
  }
  ActionLog read{log.path, log.device, zero_hash(), 0};
  if (same_file && size > log.chain_end && !log.line_open) read = log;
  read.file_device = st.st_dev;
  read.file_inode = st.st_ino;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno_error(log.path, errno);
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(copy, "rb"));
  if (!file) {
    const int err = errno;
    ::close(copy);
    return errno_error(log.path, err);
  }
  if (::fseeko(file.get(), static_cast<off_t>(read.chain_end), SEEK_SET) != 0)
    return errno_error(log.path, errno);
  if (auto failure = read_chain(file.get(), read)) return failure;
  log = std::move(read);
  return std::nullopt;
}

}  // namespace

std::expected<ActionLog, ActionLogError> open(const fs::path& path, std::string device) {
  ActionLog log{path, std::move(device), zero_hash(), 0};
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only a file that is not there yet is a new chain; any other failure could hide a log that
    // the first append would then fork.
    if (errno == ENOENT || errno == ENOTDIR) return log;
    return std::unexpected(errno_error(path, errno));
  }
  // Shared: readers may open together, but never while a writer is halfway through a line.
  if (lock_file(fd.get(), LOCK_SH) != 0) return std::unexpected(errno_error(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error(path, errno));
  if (auto failure = catch_up(fd.get(), st, log)) return std::unexpected(std::move(*failure));
  return log;
}

std::expected<Entry, ActionLogError> append(ActionLog& log, std::string_view kind, json data) {
  std::error_code ec;
  if (log.path.has_parent_path()) {
    fs::create_directories(log.path.parent_path(), ec);
    if (ec) return std::unexpected(file_error(log.path, ec.message()));
  }
  // The file is opened, then locked: another writer may set it aside and begin a new log in
  // between, and an entry written to the file set aside would be missing from the log kept. So
  // the locked file must still be the one the path names, else the path is opened afresh.
  std::optional<Fd> opened;
  struct stat st {};
  for (int attempt = 0;; ++attempt) {
    opened.emplace(::open(log.path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (opened->get() < 0) return std::unexpected(errno_error(log.path, errno));
    if (lock_file(opened->get(), LOCK_EX) != 0)
      return std::unexpected(errno_error(log.path, errno));
    if (::fstat(opened->get(), &st) != 0) return std::unexpected(errno_error(log.path, errno));
    struct stat named {};
    if (::stat(log.path.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino)
      break;
    if (attempt == 100)
      return std::unexpected(file_error(log.path, "the file keeps being replaced"));
  }
  const Fd& fd = *opened;
  // Another writer's entries are read first, so that this one continues them; the log moves on
  // only once the new entry is on the disk.
  ActionLog at = log;
  if (auto failure = catch_up(fd.get(), st, at)) return std::unexpected(std::move(*failure));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > at.chain_end) {
    // A write cut short, past the last entry: it never joined the chain.
    if (::ftruncate(fd.get(), static_cast<off_t>(at.chain_end)) != 0)
      return std::unexpected(errno_error(log.path, errno));
  }
  const off_t before = static_cast<off_t>(at.chain_end);

  Entry entry;
  entry.seq = at.next_seq;
  entry.at_ms = now_ms();
  entry.device = desk::utf8::lossy(log.device);
  entry.kind = desk::utf8::lossy(kind);
  make_valid(data);
  entry.data = std::move(data);
  entry.prev = at.last_hash;
  entry.hash = entry_hash(entry);
  // A last line without its line feed is ended first, or the new entry would be glued to it.
  const std::string line =
      (at.line_open ? "\n" : "") +
      entry_json(entry).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
      "\n";

  // A line that is only partly written, or not on the disk, is taken back out: the file then
  // matches the log in memory, which does not move on, and the next append cannot fork the chain.
  const auto undo = [&](int err) {
    if (::ftruncate(fd.get(), before) == 0) ::fsync(fd.get());
    return std::unexpected(errno_error(log.path, err));
  };
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = ::write(fd.get(), line.data() + done, line.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return undo(errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::fsync(fd.get()) != 0) return undo(errno);

  at.next_seq = entry.seq + 1;
  at.last_hash = entry.hash;
  at.chain_end += line.size();
  at.lines += 1;
  at.line_open = false;
  log = std::move(at);
  return entry;
}

}  // namespace audit
