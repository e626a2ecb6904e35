// The executor's entry point, its freshness check and the arms that only look: list, find, read.
#include "vellora/agent/execute.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "beneath.hpp"
#include "capped_read.hpp"
#include "execute_arms.hpp"
#include "posix_io.hpp"
#include "unicode_text.hpp"
#include "utf8.hpp"
#include "vellora/agent/files.hpp"
#include "vellora/agent/guards.hpp"
#include "vellora/agent/secrets.hpp"

namespace desk {

namespace arms {

namespace {

constexpr std::size_t list_cap = 500;
constexpr std::size_t hit_cap = 200;
constexpr std::size_t not_searched_cap = 60;
constexpr auto find_budget = std::chrono::seconds(20);
constexpr std::uint64_t searched_file_cap = 2 * 1024 * 1024;
constexpr std::uint64_t read_cap = 20 * 1024 * 1024;
constexpr std::size_t window_chars = 60000;
constexpr std::size_t hit_line_bytes = 300;
constexpr const char* secret_entry_note = "passwords or keys, never opened";
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Kinds whose content find does not search: documents and pictures.
bool is_unsearched_kind(std::string_view extension) {
  static constexpr std::string_view kinds[] = {"docx", "xlsx", "pptx", "jpeg", "heic",
                                               "pdf",  "xls",  "jpg",  "png"};
  return std::find(std::begin(kinds), std::end(kinds), extension) != std::end(kinds);
}

std::string extension_lower(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return text::to_lower_full(name.substr(dot + 1));
}

bool hidden_name(std::string_view name) {
  return name.starts_with(".") || name.starts_with("~$");
}

std::uint64_t changed_ms(const struct stat& st) {
  return posix::epoch_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::string base64(std::string_view bytes) {
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), size, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating zero
  return out;
}

// The type of an entry of `folder` without following links: from the directory when it says,
// else from the entry's own attributes.
// Gives false when the entry's own attributes can't be read.
bool entry_type(int folder, const char* name, unsigned char reported, unsigned char& type) {
  if (reported != DT_UNKNOWN) {
    type = reported;
    return true;
  }
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  type = S_ISDIR(st.st_mode)   ? DT_DIR
         : S_ISLNK(st.st_mode) ? DT_LNK
         : S_ISREG(st.st_mode) ? DT_REG
                               : DT_UNKNOWN;  // a pipe, socket or device: a file with no text
  return true;
}

// Where `needle` (not empty) first occurs in `hay` at or after `from`. glibc's memmem is much
// faster than a search by first character when that character is common, as letters are.
std::size_t find_in(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(at) - hay.data());
}

// The first line of `text` whose lower-cased form holds `query` (lower-cased, not empty). Lines end
// at "\n", and a "\r" at a line's end is not part of it. The whole text is lower-cased once into
// `lowered` instead of line by line: lower-casing never makes or removes a line feed, and neither a
// line feed nor a carriage return is a cased or case-ignorable character, so no letter's lower
// case depends on anything across a line end and line k of `lowered` is line k lower-cased.
std::optional<std::string_view> first_line_with(std::string_view text, std::string_view query,
                                                std::string& lowered) {
  if (query.find('\n') != std::string_view::npos) return std::nullopt;  // no line holds one
  text::to_lower_full(text, lowered);
  const std::string_view low = lowered;
  for (std::size_t at = find_in(low, query, 0); at != std::string_view::npos;
       at = find_in(low, query, at + 1)) {
    const std::size_t start = low.rfind('\n', at) + 1;  // npos + 1 is 0
    std::size_t end = std::min(low.find('\n', at), low.size());
    if (end > start && low[end - 1] == '\r') --end;
    if (at + query.size() > end) continue;  // runs into the line's "\r"
    // The same line of the text itself.
    std::size_t line_start = 0;
    for (std::size_t n =
             std::count(low.begin(), low.begin() + static_cast<std::ptrdiff_t>(start), '\n');
         n > 0; --n)
      line_start = text.find('\n', line_start) + 1;
    std::string_view line = text.substr(line_start, text.find('\n', line_start) - line_start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }
  return std::nullopt;
}

// Reusable text of a folder's path with one name after it, so the walk builds an fs::path only
// for what it reports.
class Joined {
 public:
  const std::string& with(const std::string& folder, std::string_view name) {
    text_ = folder;
    if (!text_.ends_with('/')) text_ += '/';
    text_ += name;
    return text_;
  }

 private:
  std::string text_;
};

}  // namespace

DeskResult<beneath::Root> open_root(const fs::path& root) {
  auto opened = beneath::Root::open(root);
  if (!opened) return fail(beneath::refusal(opened.error()));
  return std::move(*opened);
}

bool same_plan(const Plan& fresh, const Plan& snapshot) {
  // fs::path equality compares component by component.
  return fresh.may_always == snapshot.may_always && fresh.kind == snapshot.kind &&
         fresh.title == snapshot.title && fresh.target == snapshot.target &&
         fresh.to == snapshot.to && fresh.detail == snapshot.detail &&
         fresh.root == snapshot.root && fresh.folder == snapshot.folder &&
         fresh.digest == snapshot.digest;
}

DeskResult<Json> list(const Scope& scope, const Call::List& call, const Plan& plan) {
  if (is_everywhere(call.path)) {
    Json open = Json::array();
    for (const auto& root : open_roots(scope)) open.push_back(path_text(root));
    return Json{{"open", std::move(open)}};
  }

  auto grant = open_root(plan.root);
  if (!grant) return fail(grant.error());
  auto folder = grant->open(plan.target, O_PATH | O_DIRECTORY);
  if (!folder) return fail(beneath::refusal(folder.error()));
  auto read = posix::read_dir(folder->get());
  if (!read) return fail(io_error_text(read.error()));
  struct Named {
    std::string key;
    std::string name;
    std::string raw;
  };
  std::vector<Named> named;
  named.reserve(read->size());
  for (auto& entry : *read) {
    std::string name = utf8::lossy(entry.name);
    named.push_back(Named{text::to_lower_full(name), std::move(name), std::move(entry.name)});
  }
  // Byte order of the keys, the shorter first when one is a prefix of the other.
  std::stable_sort(named.begin(), named.end(),
                   [](const Named& a, const Named& b) { return a.key < b.key; });

  const scan::ResolveContext context(scope);
  Json entries = Json::array();
  std::size_t listed = 0;
  bool more = false;
  for (const auto& entry : named) {
    const fs::path path = plan.target / entry.raw;
    struct stat st {};
    if (::fstatat(folder->get(), entry.raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (hidden_name(entry.name) || utf8::ascii_iequals(entry.name, "desktop.ini")) continue;
    if (S_ISLNK(st.st_mode)) continue;
    if (scan::is_secret_name(entry.name)) {
      entries.push_back(Json{{"name", entry.name}, {"shut", secret_entry_note}});
      continue;
    }
    if (!context.admits(path.native())) continue;
    if (listed >= list_cap) {
      more = true;
      break;
    }
    ++listed;
    if (S_ISDIR(st.st_mode))
      entries.push_back(Json{{"folder", true}, {"name", entry.name}});
    else
      entries.push_back(Json{{"bytes", static_cast<std::uint64_t>(st.st_size)},
                             {"changed", changed_ms(st)},
                             {"name", entry.name}});
  }
  return Json{{"entries", std::move(entries)}, {"folder", path_text(plan.target)}, {"more", more}};
}

DeskResult<Json> find(const Scope& scope, const Call::Find& call, const Plan& plan,
                      const StopFlag& stop) {
  const std::vector<fs::path> roots =
      is_everywhere(call.path) ? open_roots(scope) : std::vector<fs::path>{plan.target};
  const std::vector<std::string> words = text::split_white_space(text::to_lower_full(call.name));
  const std::string query = text::to_lower_full(call.text);
  // The grants, blocked folders and system folders, looked up once for this walk.
  const scan::ResolveContext context(scope);

  // Each root is walked below the granted folder that covers it, held open for the whole walk;
  // a root that can't be opened is passed over like any folder that can't be read.
  std::vector<std::optional<beneath::Root>> grants;
  for (const auto& root : roots) {
    grants.emplace_back();
    auto covering = context.resolve(root.native());
    if (!covering) continue;
    if (auto grant = beneath::Root::open(covering->root)) grants.back() = std::move(*grant);
  }

  const auto start = std::chrono::steady_clock::now();
  // Folders to walk, with the index of the root each was reached from.
  std::deque<std::pair<std::size_t, std::string>> queue;
  for (std::size_t i = 0; i < roots.size(); ++i)
    if (grants[i]) queue.emplace_back(i, roots[i].native());
  std::unordered_set<std::string> walked;
  std::uint64_t files_seen = 0;
  Json found = Json::array();
  Json not_searched = Json::array();
  bool more = false;
  // Buffers kept across entries: most entries need nothing built for them.
  Joined joined;
  std::string lossy_name, lower_name, lowered_text;

  auto out_of_time = [&] { return std::chrono::steady_clock::now() - start > find_budget; };

  while (!queue.empty() && !more) {
    const std::size_t from = queue.front().first;
    const auto [at, fresh] = walked.insert(std::move(queue.front().second));
    queue.pop_front();
    if (!fresh) continue;
    const std::string& folder = *at;
    // Opened below the root, no link followed: the folder whose entries are read is the one the
    // path names, whatever was swapped since the entry was seen.
    auto dir = grants[from]->open(folder, O_PATH | O_DIRECTORY);
    if (!dir) continue;
    auto entries = posix::read_dir(dir->get());
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (found.size() >= hit_cap || out_of_time() || (stop && stop->load())) {
        more = true;
        break;
      }
      std::string_view name = entry.name;
      if (!utf8::valid(name)) name = lossy_name = utf8::lossy(entry.name);
      unsigned char type = DT_UNKNOWN;
      if (!entry_type(dir->get(), entry.name.c_str(), entry.type, type)) continue;
      if (type == DT_LNK || hidden_name(name)) continue;
      if (scan::is_secret_name(name)) continue;
      const std::string& path = joined.with(folder, entry.name);
      if (type == DT_DIR) {
        if (!scan::is_skipped_folder(name) && context.admits(path)) queue.emplace_back(from, path);
        continue;
      }
      ++files_seen;
      text::to_lower_full(name, lower_name);
      if (!std::all_of(words.begin(), words.end(), [&](const std::string& w) {
            return lower_name.find(w) != std::string::npos;
          }))
        continue;
      if (!context.admits(path)) continue;
      struct stat st {};
      if (::fstatat(dir->get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      Json line = nullptr;
      if (!query.empty()) {
        if (is_unsearched_kind(extension_lower(name))) {
          if (not_searched.size() < not_searched_cap) not_searched.push_back(path_text(path));
          continue;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > searched_file_cap) continue;
        // A pipe, socket or device has no text to search (the capped read refuses it too).
        if (!S_ISREG(st.st_mode)) continue;
        // Only plain UTF-8 text is searched. The content test, which the read of a file to show
        // it makes first, is made here only on a file that holds the query: a file without it is
        // passed over either way, and testing every file would cost more than the search itself.
        const posix::Fd file(::openat(dir->get(), entry.name.c_str(),
                                      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
        if (!file) continue;
        auto bytes = read_open_regular(file.get(), searched_file_cap, size);
        if (!bytes) continue;
        const std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (content.find('\0') != std::string_view::npos || !utf8::valid(content)) continue;
        auto hit = first_line_with(content, query, lowered_text);
        if (!hit) continue;
        if (secrets::content_has_secret(entry.name, *bytes)) continue;
        line = shorten_text(text::trim_white_space(*hit), hit_line_bytes);
      }
      found.push_back(Json{{"bytes", static_cast<std::uint64_t>(st.st_size)},
                           {"changed", changed_ms(st)},
                           {"line", std::move(line)},
                           {"path", path_text(path)}});
    }
  }

  Json searched = Json::array();
  for (const auto& root : roots) searched.push_back(path_text(root));
  return Json{{"files_seen", files_seen},
              {"found", std::move(found)},
              {"more", more},
              {"not_searched_inside", std::move(not_searched)},
              {"searched", std::move(searched)}};
}

DeskResult<Json> read(const Call::Read& call, const Plan& plan, const StopFlag& stop) {
  auto grant = open_root(plan.root);
  if (!grant) return fail(grant.error());
  // Non-blocking, so that a named pipe swapped in since the plan can't hold the read.
  auto file = grant->open(plan.target, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!file) return fail(beneath::refusal(file.error()));
  const std::string name = display_name(plan.target);
  auto bytes = read_capped_open(file->get(), name, read_cap, stop.get());
  if (!bytes) return fail(bytes.error());
  const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const std::string digest = sha256_hex(*bytes);
  const std::string extension = extension_lower(name);
  if (raw.find('\0') != std::string_view::npos || extension == "pdf" || extension == "eml") {
    return Json{{"base64", base64(raw)},
                {"bytes", raw.size()},
                {"name", name},
                {"path", path_text(plan.target)},
                {"sha256", digest}};
  }

  std::string text = utf8::lossy(raw);
  std::string_view view = text;
  if (view.starts_with(byte_order_mark)) view.remove_prefix(byte_order_mark.size());
  const std::size_t total = utf8::count_chars(view);
  const std::size_t begin = utf8::char_offset(view, call.from > total ? total : call.from);
  const std::string_view rest = view.substr(begin);
  const std::string_view window = rest.substr(0, utf8::char_offset(rest, window_chars));
  const std::uint64_t taken = utf8::count_chars(window);
  const std::uint64_t next = call.from > std::numeric_limits<std::uint64_t>::max() - taken
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : call.from + taken;
  return Json{{"bytes", raw.size()},
              {"from", call.from},
              {"next", next < total ? Json(next) : Json(nullptr)},
              {"path", path_text(plan.target)},
              {"sha256", digest},
              {"text", std::string(window)}};
}

}  // namespace arms

DeskResult<nlohmann::json> run_call(const Scope& scope, const Call& call, const Plan& snapshot,
                                    const StopFlag& stop) {
  auto fresh = plan_call(scope, call);
  if (!fresh) return fail(fresh.error());
  if (!arms::same_plan(*fresh, snapshot)) return fail_said(arms::changed_since_asked);
  const Plan& plan = *fresh;
  return std::visit(
      [&](const auto& c) -> DeskResult<nlohmann::json> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Call::List>) return arms::list(scope, c, plan);
        if constexpr (std::is_same_v<T, Call::Find>) return arms::find(scope, c, plan, stop);
        if constexpr (std::is_same_v<T, Call::Read>) return arms::read(c, plan, stop);
        if constexpr (std::is_same_v<T, Call::Write>)
          return arms::write(scope, call, plan, snapshot);
        if constexpr (std::is_same_v<T, Call::Edit>) return arms::edit(scope, call, plan, snapshot);
        if constexpr (std::is_same_v<T, Call::Folder>) return arms::folder(plan);
        if constexpr (std::is_same_v<T, Call::Copy>) return arms::copy(scope, plan);
        if constexpr (std::is_same_v<T, Call::Move>) return arms::move(plan);
        if constexpr (std::is_same_v<T, Call::Delete>) return arms::remove(plan);
        if constexpr (std::is_same_v<T, Call::Run>) return arms::run(scope, c, plan, stop);
      },
      call.value);
}

}  // namespace desk
