// The executor's entry point, its freshness check and the arms that only look: list, find, read.
#include "vellora/agent/execute.hpp"

#include <dirent.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "execute_arms.hpp"
#include "posix_io.hpp"
#include "utf8_text.hpp"
#include "vellora/agent/files.hpp"
#include "vellora/agent/guards.hpp"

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
  return utf8::lower(name.substr(dot + 1));
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return low(x) == low(y);
         });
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

// The type of an entry without following links: from the directory when it says, else lstat.
// Gives false when the entry's own attributes can't be read.
bool entry_type(const fs::path& path, unsigned char reported, unsigned char& type) {
  if (reported != DT_UNKNOWN) {
    type = reported;
    return true;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
  return true;
}

// The first line holding the query (lines end at "\n", a "\r" before it is not part of the line).
std::optional<std::string_view> first_line_with(std::string_view text, std::string_view query) {
  while (true) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (utf8::lower(line).find(query) != std::string::npos) return line;
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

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

  auto read = posix::read_dir(plan.target);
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
    named.push_back(Named{utf8::lower(name), std::move(name), std::move(entry.name)});
  }
  // Byte order of the keys, the shorter first when one is a prefix of the other.
  std::stable_sort(named.begin(), named.end(),
                   [](const Named& a, const Named& b) { return a.key < b.key; });

  Json entries = Json::array();
  std::size_t listed = 0;
  bool more = false;
  for (const auto& entry : named) {
    const fs::path path = plan.target / entry.raw;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (hidden_name(entry.name) || equals_ascii_nocase(entry.name, "desktop.ini")) continue;
    if (S_ISLNK(st.st_mode)) continue;
    if (scan::is_secret_name(entry.name)) {
      entries.push_back(Json{{"name", entry.name}, {"shut", secret_entry_note}});
      continue;
    }
    if (!scan::resolve(scope, path)) continue;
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
  const std::vector<std::string> words = utf8::split_white(utf8::lower(call.name));
  const std::string query = utf8::lower(call.text);

  const auto start = std::chrono::steady_clock::now();
  std::deque<fs::path> queue(roots.begin(), roots.end());
  std::unordered_set<std::string> walked;
  std::uint64_t files_seen = 0;
  Json found = Json::array();
  Json not_searched = Json::array();
  bool more = false;

  auto out_of_time = [&] { return std::chrono::steady_clock::now() - start > find_budget; };

  while (!queue.empty() && !more) {
    const fs::path folder = std::move(queue.front());
    queue.pop_front();
    if (!walked.insert(folder.native()).second) continue;
    auto entries = posix::read_dir(folder);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (found.size() >= hit_cap || out_of_time() || (stop && stop->load())) {
        more = true;
        break;
      }
      const std::string name = utf8::lossy(entry.name);
      const fs::path path = folder / entry.name;
      unsigned char type = DT_UNKNOWN;
      if (!entry_type(path, entry.type, type)) continue;
      if (type == DT_LNK || hidden_name(name)) continue;
      if (scan::is_secret_name(name)) continue;
      if (type == DT_DIR) {
        if (!scan::is_skipped_folder(name) && scan::resolve(scope, path)) queue.push_back(path);
        continue;
      }
      ++files_seen;
      const std::string lower_name = utf8::lower(name);
      if (!std::all_of(words.begin(), words.end(), [&](const std::string& w) {
            return lower_name.find(w) != std::string::npos;
          }))
        continue;
      if (!scan::resolve(scope, path)) continue;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      Json line = nullptr;
      if (!query.empty()) {
        if (is_unsearched_kind(extension_lower(name))) {
          if (not_searched.size() < not_searched_cap) not_searched.push_back(path_text(path));
          continue;
        }
        if (static_cast<std::uint64_t>(st.st_size) > searched_file_cap) continue;
        auto text = read_text(path);
        if (!text) continue;
        auto hit = first_line_with(text->text, query);
        if (!hit) continue;
        line = shorten_text(utf8::trim_white(*hit), hit_line_bytes);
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

DeskResult<Json> read(const Call::Read& call, const Plan& plan) {
  auto bytes = read_capped(plan.target, read_cap);
  if (!bytes) return fail(bytes.error());
  const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const std::string digest = sha256_hex(*bytes);
  const std::string name = display_name(plan.target);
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
        if constexpr (std::is_same_v<T, Call::Read>) return arms::read(c, plan);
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
