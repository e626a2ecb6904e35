#include "vellora/agent/audit.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "json_reader.hpp"
#include "posix_io.hpp"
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

using desk::posix::Fd;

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

// The lines of an open file from an offset on, read through a buffer of `read_buffer` bytes. A
// line is held in memory only up to the longest entry line the log writes (and its line ending):
// past that the reading stops, whatever the rest of the line holds.
class LineReader {
 public:
  enum class Got : std::uint8_t { line, end, too_long, failed };

  LineReader(int fd, std::uint64_t offset) : fd_(fd), offset_(static_cast<off_t>(offset)) {}

  // The next line with its line feed (when it has one); `err` is set on failure.
  Got next(std::string_view& line, int& err) {
    constexpr std::size_t held_max = max_entry_bytes + 2;  // "\r\n"
    long_.clear();
    bool in_long = false;
    while (true) {
      if (begin_ < end_) {
        const char* from = buffer_.data() + begin_;
        const std::size_t have = end_ - begin_;
        const auto* feed = static_cast<const char*>(std::memchr(from, '\n', have));
        const std::size_t take = feed ? static_cast<std::size_t>(feed - from) + 1 : have;
        if (long_.size() + take > held_max) return Got::too_long;
        begin_ += take;
        if (feed && !in_long) {
          line = std::string_view(from, take);
          return Got::line;
        }
        long_.append(from, take);
        in_long = true;
        if (feed) {
          line = long_;
          return Got::line;
        }
      }
      if (at_end_) {
        if (!in_long) return Got::end;
        line = long_;
        return Got::line;
      }
      const ssize_t got = ::pread(fd_, buffer_.data(), buffer_.size(), offset_);
      if (got < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return Got::failed;
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
      offset_ += got;
      at_end_ = got == 0;
    }
  }

 private:
  int fd_;
  off_t offset_;
  std::array<char, read_buffer> buffer_{};
  std::size_t begin_ = 0, end_ = 0;
  bool at_end_ = false;
  std::string long_;  // a line that spans reads
};

// What reading a chain saw of another log's last entry (see read_chain).
struct Sighting {
  std::uint64_t seq = 0;
  const std::string* hash = nullptr;  // null: nothing looked for
  bool held = false;                  // the entry at `seq` carried `hash`
};

// One line of the chain, checked as the entry `log` expects next; the entry's seq and hash on
// success.
std::optional<ActionLogError> check_line(std::string_view line, bool ended, const ActionLog& log,
                                         FastLine& fast, std::string& canonical, std::string& hash,
                                         bool& cut_write) {
  cut_write = false;
  if (read_written_line(line, fast, canonical)) {
    if (fast.seq != log.next_seq || fast.prev != log.last_hash ||
        desk::sha256_hex(canonical) != fast.hash)
      return ActionLogError{ActionLogError::Kind::broken_chain, {}, {}, 0, log.next_seq};
    hash.assign(fast.hash);
    return std::nullopt;
  }
  auto entry = read_entry(line);
  if (!entry) {
    if (!ended) {
      cut_write = true;
      return std::nullopt;
    }
    return ActionLogError{ActionLogError::Kind::bad_line, {}, entry.error(), log.lines + 1, 0};
  }
  if (entry->seq != log.next_seq || entry->prev != log.last_hash ||
      entry_hash(*entry) != entry->hash)
    return ActionLogError{ActionLogError::Kind::broken_chain, {}, {}, 0, log.next_seq};
  hash = std::move(entry->hash);
  return std::nullopt;
}

// Reads the lines of the file open on `fd` from `log.chain_end` on, checking them against the
// chain in `log`, which moves on with each entry accepted. A last line without its line feed
// that is no entry is a write cut short: it ends the chain without being part of it. A line
// longer than any the log writes is damage.
std::optional<ActionLogError> read_chain(int fd, ActionLog& log, Sighting* sighting = nullptr) {
  LineReader reader(fd, log.chain_end);
  FastLine fast;
  std::string canonical, hash;
  while (true) {
    std::string_view line;
    int err = 0;
    const auto got = reader.next(line, err);
    if (got == LineReader::Got::end) return std::nullopt;
    if (got == LineReader::Got::failed) return errno_error(log.path, err ? err : EIO);
    if (got == LineReader::Got::too_long)
      return ActionLogError{
          ActionLogError::Kind::bad_line,
          {},
          "longer than the longest entry, " + std::to_string(max_entry_bytes) + " bytes",
          log.lines + 1,
          0};
    const auto size = static_cast<std::uint64_t>(line.size());
    const bool ended = line.ends_with('\n');
    if (!desk::utf8::valid(line)) {
      if (!ended) return std::nullopt;  // cut inside a character
      return file_error(log.path, "stream did not contain valid UTF-8");
    }
    if (ended) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!blank(line)) {
      bool cut_write = false;
      if (auto failure = check_line(line, ended, log, fast, canonical, hash, cut_write))
        return failure;
      if (cut_write) return std::nullopt;
      if (log.next_seq == 0) log.first_hash = hash;
      if (sighting && sighting->hash && log.next_seq == sighting->seq)
        sighting->held = hash == *sighting->hash;
      log.last_hash = hash;
      log.last_line_at = log.chain_end;
      ++log.next_seq;
    }
    ++log.lines;
    log.chain_end += size;
    log.line_open = !ended;
  }
}

// Whether the file still ends where `log` left it: the line before `chain_end` is still the
// entry `log` took last.
bool ends_as_left(int fd, const ActionLog& log) {
  if (log.next_seq == 0) return true;
  if (log.chain_end < log.last_line_at || log.chain_end - log.last_line_at > max_entry_bytes + 2)
    return false;
  std::string text(log.chain_end - log.last_line_at, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::pread(fd, text.data() + done, text.size() - done,
                                static_cast<off_t>(log.last_line_at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  std::string_view line = text;
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  ActionLog before = log;
  before.next_seq = log.next_seq - 1;
  FastLine fast;
  std::string canonical, hash;
  bool cut_write = false;
  // Checked as the last entry was: its seq and hash, and its hash over its own fields (its prev
  // is the one thing the line alone can't confirm, so that is taken from the line).
  if (read_written_line(line, fast, canonical)) {
    before.last_hash = fast.prev;
  } else if (auto entry = read_entry(line)) {
    before.last_hash = entry->prev;
  } else {
    return false;
  }
  return !check_line(line, true, before, fast, canonical, hash, cut_write) && !cut_write &&
         hash == log.last_hash;
}

ActionLogError broken_at(std::uint64_t entry) {
  return ActionLogError{ActionLogError::Kind::broken_chain, {}, {}, 0, entry};
}

// The chain of the file open on `fd` (at least shared-locked), read from where `log` last saw
// it when it is the same file and has only grown, else from the start. The same file cut short
// or ending in another entry than `log` took last is a broken chain, and so is another file that
// begins as this log's chain but lacks its last entry (a copy cut short put in its place); a file
// with a chain of its own (another writer set this one aside and began anew) is read as it is.
// `log` is left alone on failure.
std::optional<ActionLogError> catch_up(int fd, const struct stat& st, ActionLog& log) {
  const bool same_file =
      log.file_inode != 0 && log.file_inode == st.st_ino && log.file_device == st.st_dev;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool as_left = same_file && size >= log.chain_end && ends_as_left(fd, log);
  if (as_left && size == log.chain_end) return std::nullopt;
  if (!same_file && log.file_inode == 0 && size == 0) {
    // The file this log expected to make, still empty: nothing to read.
    log.file_device = st.st_dev;
    log.file_inode = st.st_ino;
    return std::nullopt;
  }
  ActionLog read{log.path, log.device, zero_hash(), 0};
  if (as_left && !log.line_open) read = log;
  read.file_device = st.st_dev;
  read.file_inode = st.st_ino;
  // Read on from where this log left the file, or from the start, looking for this log's last
  // entry: a file of this chain (the same file, or one that begins with its first entry) that
  // no longer holds it was cut or rewritten.
  const bool continues = as_left && !log.line_open;
  Sighting sighting;
  if (log.next_seq > 0) sighting = Sighting{log.next_seq - 1, &log.last_hash, false};
  if (auto failure = read_chain(fd, read, continues ? nullptr : &sighting)) return failure;
  if (!continues && log.next_seq > 0 && !sighting.held) {
    const bool ours = same_file || (!log.first_hash.empty() && read.first_hash == log.first_hash);
    if (ours) return broken_at(std::min(read.next_seq, log.next_seq - 1));
  }
  log = std::move(read);
  return std::nullopt;
}

// The log's file opened without blocking (a named pipe must not hold the caller), if it is a
// regular file; `st` is what it is.
// `open_errno` is the open's own failure, if any.
std::expected<Fd, ActionLogError> open_regular(const fs::path& path, int flags, struct stat& st,
                                               int* open_errno = nullptr) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (!fd) {
    const int err = errno;
    if (open_errno) *open_errno = err;
    return std::unexpected(errno_error(path, err));
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error(path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(file_error(path, "not a regular file"));
  return fd;
}

std::string line_text(const Entry& entry) {
  return entry_json(entry).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Shortens the longest texts of `entry`'s data (keys are left as they are), more each round,
// until its line fits within the longest the log reads back; gives the line, hashed anew.
std::string fit_within_limit(Entry& entry, std::string text) {
  for (std::size_t keep = 64 * 1024; text.size() > max_entry_bytes && keep >= 256; keep /= 4) {
    const auto shorten = [keep](auto& self, json& v) -> void {
      if (v.is_string()) {
        auto& s = v.get_ref<std::string&>();
        if (s.size() > keep) s = desk::shorten_text(s, keep);
      } else if (v.is_array() || v.is_object()) {
        for (auto& member : v) self(self, member);
      }
    };
    shorten(shorten, entry.data);
    entry.hash = entry_hash(entry);
    text = line_text(entry);
  }
  return text;
}

}  // namespace

std::expected<std::string, ActionLogError> file_sha256(const fs::path& path) {
  struct stat st {};
  auto fd = open_regular(path, O_RDONLY, st);
  if (!fd) return std::unexpected(std::move(fd.error()));
  desk::Sha256 hasher;
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    const ssize_t got = ::read(fd->get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno_error(path, errno));
    if (got == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return hasher.hex();
}

std::expected<ActionLog, ActionLogError> open(const fs::path& path, std::string device) {
  ActionLog log{path, std::move(device), zero_hash(), 0};
  struct stat st {};
  int open_errno = 0;
  auto fd = open_regular(path, O_RDONLY, st, &open_errno);
  if (!fd) {
    // Only a file that is not there yet is a new chain; any other failure could hide a log that
    // the first append would then fork.
    if (open_errno == ENOENT || open_errno == ENOTDIR) return log;
    return std::unexpected(std::move(fd.error()));
  }
  // Shared: readers may open together, but never while a writer is halfway through a line.
  if (lock_file(fd->get(), LOCK_SH) != 0) return std::unexpected(errno_error(path, errno));
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno_error(path, errno));
  if (auto failure = catch_up(fd->get(), st, log)) return std::unexpected(std::move(*failure));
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
    auto fd = open_regular(log.path, O_RDWR | O_APPEND | O_CREAT, st);
    if (!fd) return std::unexpected(std::move(fd.error()));
    opened.emplace(std::move(*fd));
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
  std::string text = line_text(entry);
  if (text.size() > max_entry_bytes) text = fit_within_limit(entry, std::move(text));
  if (text.size() > max_entry_bytes)
    return std::unexpected(file_error(log.path, "the entry is too large for the log"));
  // A last line without its line feed is ended first, or the new entry would be glued to it.
  const std::string line = (at.line_open ? "\n" : "") + text + "\n";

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
  if (entry.seq == 0) at.first_hash = entry.hash;
  at.last_line_at = at.chain_end + (at.line_open ? 1 : 0);
  at.chain_end += line.size();
  at.lines += at.line_open ? 2 : 1;
  at.line_open = false;
  log = std::move(at);
  return entry;
}

}  // namespace audit
