#include "vellora/agent/secrets.hpp"

#include <re2/re2.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "secret_rules.hpp"
#include "unicode_text.hpp"
#include "utf8.hpp"
#include "vellora/agent/guards.hpp"

namespace secrets {

namespace {

// Each group is built together on first use; a function-local static is constructed exactly once
// even when several threads get here at the same time.
struct PasswordLineExpressions {
  RE2 assigned{R"((?i)\b(?:password|passwd|pwd|passcode|pin)\s*[:=])"};
  RE2 after_slash{R"((?i)/\s*\b(?:password|pass)\b\s+\S{3,})"};
  RE2 spelled_out{R"((?i)\b(?:password|passwd)\s+(?:is\s+)?\S*\d\S*)"};
  RE2 user_words{R"((?i)\b(?:user|username|login|email|account)\b)"};
  // Every match of the three line expressions holds one of these words (with the same letter
  // cases ignored), so only a line holding one can be marked.
  RE2 mark_words{R"((?i)pass|pwd|pin)"};
};

const PasswordLineExpressions& password_line_expressions() {
  static const PasswordLineExpressions e;
  assert(e.assigned.ok() && e.after_slash.ok() && e.spelled_out.ok() && e.user_words.ok() &&
         e.mark_words.ok());
  return e;
}

// The issuers' published formats: a private-key armour line of any key type; AWS access key
// ids; Stripe live secret and restricted keys; GitHub tokens (ghp_, gho_, ghu_, ghs_, ghr_) and
// fine-grained tokens; Slack tokens; OpenAI/Anthropic style keys; Google API keys.
const RE2& token_expression() {
  // clang-format off
  static const RE2 e(
      R"(-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----)"
      R"(|\bAKIA[A-Z0-9]{16}\b)"
      R"(|\b[rs]k_live_[A-Za-z0-9]{16,})"
      R"(|\bgh[pousr]_[A-Za-z0-9]{30,})"
      R"(|\bgithub_pat_[A-Za-z0-9_]{30,})"
      R"(|\bxox[baprs]-[A-Za-z0-9-]{20,})"
      R"(|\bsk-(?:proj-|ant-)?[A-Za-z0-9_-]{30,})"
      R"(|\bAIza[A-Za-z0-9_-]{35})");
  // clang-format on
  assert(e.ok());
  return e;
}

const RE2& header_expression() {
  static const RE2 e(
      R"((?i)^(?:pass ?words?|passwd|pwd|passcode|pass ?phrase|recovery codes?|api keys?|secret keys?)$)");
  assert(e.ok());
  return e;
}

bool has_header_row(std::string_view text) {
  bool found = false;
  int lines = 0;
  desk::utf8::for_each_line(text, [&](std::string_view line) {
    std::size_t start = 0;
    while (!found) {
      const std::size_t end = line.find_first_of(",\t;", start);
      found = is_header_cell(line.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return !found && ++lines < 5;
  });
  return found;
}

bool text_holds_secret(std::string_view name, std::string_view text) {
  if (has_token(text)) return true;
  const std::string ext = lower_extension(name);
  if (is_code_kind(ext) || ext == "json") return false;
  if ((ext == "csv" || ext == "tsv") && has_header_row(text)) return true;
  return has_password_lines(text);
}

constexpr std::array<std::string_view, 4> office_kinds = {"xlsx", "xlsm", "docx", "pptx"};
constexpr std::array<std::string_view, 4> text_part_marks = {"sharedStrings", "worksheets/",
                                                             "word/document", "slides/slide"};
constexpr std::array<std::string_view, 4> line_end_tags = {"</si>", "</w:p>", "</is>", "</a:p>"};
constexpr zip_uint64_t part_limit = 20'000'000;

bool is_text_part(std::string_view name) {
  if (!name.ends_with(".xml")) return false;
  for (std::string_view mark : text_part_marks)
    if (name.find(mark) != std::string_view::npos) return true;
  return false;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Past either of these a document can't be checked in reasonable time (entries of a small file
// may all point at one large part, each inflating it again), so it counts as holding secrets.
constexpr zip_uint64_t document_budget = 4 * part_limit;
constexpr std::size_t most_parts = 1'000;

bool stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

enum class PartRead : std::uint8_t { read, skipped, unchecked };

// The entry's uncompressed bytes up to the part limit, counted against `budget`; skipped when it
// can't be read, unchecked when the budget runs out or the stop flag is set.
PartRead read_part(zip_t* archive, zip_uint64_t index, zip_uint64_t& budget,
                   const std::atomic<bool>* stop, std::string& out) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return PartRead::skipped;
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
      st.comp_method != ZIP_CM_DEFLATE)
    return PartRead::skipped;
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return PartRead::skipped;
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return PartRead::skipped;
  const zip_uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : part_limit;
  if (std::min(declared, part_limit) > budget) return PartRead::unchecked;
  out.resize(std::min(declared, part_limit));
  zip_uint64_t have = 0;
  while (have < part_limit) {
    if (stopped(stop)) return PartRead::unchecked;
    if (have == out.size()) out.resize(std::min<zip_uint64_t>(part_limit, out.size() * 2 + 65536));
    const zip_uint64_t room = std::min<zip_uint64_t>(out.size() - have, 1 << 20);
    const zip_int64_t got = zip_fread(file.get(), out.data() + have, room);
    if (got < 0) return PartRead::skipped;  // damaged data
    if (got == 0) break;
    have += static_cast<zip_uint64_t>(got);
    // More than the directory declared: made to slip past the look at the sizes above.
    if (have > budget || ((st.valid & ZIP_STAT_SIZE) && have > st.size)) return PartRead::unchecked;
  }
  budget -= have;
  out.resize(have);
  return PartRead::read;
}

bool part_holds_secret(std::string_view part) {
  const std::string plain = document_text(part);
  bool header = false;
  desk::utf8::for_each_line(plain, [&](std::string_view line) {
    header = is_header_cell(line);
    return !header;
  });
  return header || has_token(plain) || has_password_lines(plain);
}

// Nothing when the bytes are no readable zip archive, and so no Office document whatever the name.
std::optional<bool> office_holds_secret(std::span<const std::uint8_t> bytes,
                                        const std::atomic<bool>* stop) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_error_fini(&error);
  if (source == nullptr) return std::nullopt;
  zip_error_init(&error);
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return std::nullopt;
  }

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<zip_uint64_t> parts;
  // What the directory declares settles most documents at once, before anything is inflated.
  zip_uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (name == nullptr || !is_text_part(name)) continue;
    if (parts.size() == most_parts) return true;
    parts.push_back(index);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
      declared += std::min(st.size, part_limit);
    if (declared > document_budget) return true;
  }
  zip_uint64_t budget = document_budget;
  std::string part;
  for (zip_uint64_t index : parts) {
    if (stopped(stop)) return true;
    const PartRead got = read_part(archive.get(), index, budget, stop, part);
    if (got == PartRead::unchecked) return true;
    // A character cut by the limit makes the part invalid too; it is skipped like any other.
    if (got == PartRead::skipped || !desk::utf8::valid(part)) continue;
    if (part_holds_secret(part)) return true;
  }
  return false;
}

}  // namespace

bool has_token(std::string_view text) {
  return RE2::PartialMatch(text, token_expression());
}

bool is_header_cell(std::string_view cell) {
  cell = desk::text::trim_white_space(cell);
  while (cell.starts_with('"')) cell.remove_prefix(1);
  while (cell.ends_with('"')) cell.remove_suffix(1);
  return RE2::PartialMatch(desk::text::trim_white_space(cell), header_expression());
}

bool has_password_lines(std::string_view text) {
  const PasswordLineExpressions& e = password_line_expressions();
  int marked = 0;
  // Only the lines that hold a mark word are tried, in order: a text without one is done in one
  // look instead of three for every line.
  std::size_t from = 0;
  re2::StringPiece word;
  while (marked < 2 && from < text.size() &&
         e.mark_words.Match(text, from, text.size(), RE2::UNANCHORED, &word, 1)) {
    const auto at = static_cast<std::size_t>(word.data() - text.data());
    const std::size_t start = text.rfind('\n', at) + 1;  // npos + 1 is 0
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    if (RE2::PartialMatch(line, e.assigned) || RE2::PartialMatch(line, e.after_slash) ||
        RE2::PartialMatch(line, e.spelled_out))
      ++marked;
    from = end + 1;
  }
  if (marked >= 2) return true;
  return marked == 1 && RE2::PartialMatch(text, e.user_words);
}

const RE2& tag_expression() {
  static const RE2 e("<[^>]*>");
  assert(e.ok());
  return e;
}

bool has_secret_text(std::string_view name, std::string_view text) {
  if (desk::utf8::valid(text)) return text_holds_secret(name, text);
  const std::string lossy = desk::utf8::lossy(text);
  return text_holds_secret(name, lossy);
}

std::string replace_with_line_feed(std::string_view text, std::string_view piece) {
  if (piece.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos;
       at = text.find(piece, from)) {
    out.append(text.substr(from, at - from));
    out += '\n';
    from = at + piece.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string document_text(std::string_view part) {
  std::string text(part);
  for (std::string_view tag : line_end_tags) text = replace_with_line_feed(text, tag);
  RE2::GlobalReplace(&text, tag_expression(), "");
  return text;
}

bool content_has_secret(std::string_view name, std::span<const std::uint8_t> bytes,
                        const std::atomic<bool>* stop) {
  const std::string ext = lower_extension(name);
  bool office = false;
  for (std::string_view kind : office_kinds) office = office || kind == ext;
  // A file that only has an Office name (a key renamed key.docx) is judged by what it holds.
  if (office)
    if (const auto document = office_holds_secret(bytes, stop)) return *document;

  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (desk::utf8::valid(raw)) return text_holds_secret(name, raw);
  if (raw.find('\0') != std::string_view::npos) return false;  // binary: not examined
  return text_holds_secret(name, desk::utf8::lossy(raw));
}

}  // namespace secrets
