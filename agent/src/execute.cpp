// The executor's entry point, its freshness check and the arms that only look: list, find, read.
#include "vellora/agent/execute.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "beneath.hpp"
#include "capped_read.hpp"
#include "execute_arms.hpp"
#include "posix_io.hpp"
#include "text_search.hpp"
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
    bool exact;  // the name is text, shown as it is
  };
  std::vector<Named> named;
  named.reserve(read->size());
  for (auto& entry : *read) {
    const bool exact = utf8::valid(entry.name);
    std::string name = utf8::lossy(entry.name);
    named.push_back(
        Named{text::to_lower_full(name), std::move(name), std::move(entry.name), exact});
  }
  // Byte order of the keys, the shorter first when one is a prefix of the other.
  std::stable_sort(named.begin(), named.end(),
                   [](const Named& a, const Named& b) { return a.key < b.key; });

  const scan::ResolveContext context(scope);
  Json entries = Json::array();
  std::size_t listed = 0;
  bool more = false;
  // Names that are not text can't be shown as they are: a replaced form could name another entry
  // (the one whose name is that text) in a later call. They are passed over and counted.
  std::uint64_t not_shown = 0;
  for (const auto& entry : named) {
    const fs::path path = plan.target / entry.raw;
    struct stat st {};
    if (::fstatat(folder->get(), entry.raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (hidden_name(entry.name) || utf8::ascii_iequals(entry.name, "desktop.ini")) continue;
    if (S_ISLNK(st.st_mode)) continue;
    if (!entry.exact) {
      if (context.admits(path.native())) ++not_shown;
      continue;
    }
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
  Json listed_folder{
      {"entries", std::move(entries)}, {"folder", path_text(plan.target)}, {"more", more}};
  if (not_shown > 0) listed_folder["names_not_shown"] = not_shown;
  return listed_folder;
}

namespace {

// ---- find
//
// The walk is breadth-first: the queue of folders is taken level by level, a level being the
// folders found while walking the one before, in the order they were found. The folders of a
// level are read and their entries looked at by worker threads in any order; the calling thread
// then takes the results folder by folder and entry by entry in walk order, and counts, caps and
// stops exactly as a walk on one thread does. What an entry comes to depends on nothing but the
// entry, so the answer is the same; only the work done past the end of the walk is wasted.

struct FindQuery {
  std::vector<std::string> words;  // of the name, lower-cased
  std::string text;                // lower-cased; empty for no content search
};

struct Folder {
  std::size_t from;  // the root it was reached from
  std::string path;
};

// What one folder's entries came to, in the folder's order. Only the entries that give something
// are kept (a folder to queue, an unsearched path, a hit); the entries between them are counted,
// so a folder of millions of names costs no more than its sub-folders and the caps' worth of
// paths and hits.
struct FolderResult {
  enum class Entry : std::uint8_t { left_out, folder, file, hit, unsearched };
  enum class State : std::uint8_t { not_read, unreadable, read };
  struct Event {
    Entry kind;                  // folder, unsearched or hit
    std::uint64_t files_before;  // files seen since the event before
    std::uint64_t index;         // the entry's place in the folder
  };
  State state = State::not_read;
  std::uint64_t looked = 0;       // entries looked at, from the first
  std::uint64_t files_after = 0;  // files seen after the last event
  bool rest = false;              // the folder gives an entry past those looked at
  bool cut = false;               // looking ended early: out of time, stopped, or the walk ended
  std::vector<Event> events;
  std::vector<std::string> paths;  // of each folder event, then each unsearched one, in order
  std::vector<Json> hits;          // of each hit, in order
  std::atomic<bool> ready{false};
};

// Buffers one thread keeps across entries: most entries need nothing built for them.
struct Scratch {
  Joined joined;
  std::string lower_name, lowered_text;
  std::vector<std::uint8_t> read_buffer;  // sized on first use: a search by name needs none
};

class FindWalk {
 public:
  FindWalk(const scan::ResolveContext& context,
           const std::vector<std::optional<beneath::Root>>& grants, const FindQuery& query,
           const StopFlag& stop, const FindSeams& seams)
      : context_(context),
        grants_(grants),
        query_(query),
        stop_(stop),
        seams_(seams),
        start_(std::chrono::steady_clock::now()) {}

  // The walk's own end: 20 seconds past, or the caller no longer wants it.
  bool out_of_time_or_stopped() const {
    return std::chrono::steady_clock::now() - start_ > find_budget || (stop_ && stop_->load());
  }
  // Set once the answer is known, so that workers drop what they still hold.
  void end() { ended_.store(true, std::memory_order_relaxed); }
  bool ended() const { return ended_.load(std::memory_order_relaxed); }

  // Opened below the root, no link followed: the folder whose entries are read is the one the
  // path names, whatever was swapped since the entry was seen.
  std::optional<posix::Fd> open(const Folder& folder) const {
    auto dir = grants_[folder.from]->open(folder.path, O_PATH | O_DIRECTORY);
    if (!dir) return std::nullopt;
    return std::move(*dir);
  }

  void scan(const Folder& folder, FolderResult& out, Scratch& scratch) const;

 private:
  FolderResult::Entry look_at(const Folder& folder, int dir, const posix::DirView& entry,
                              FolderResult& out, Scratch& scratch) const;

  const scan::ResolveContext& context_;
  const std::vector<std::optional<beneath::Root>>& grants_;
  const FindQuery& query_;
  const StopFlag& stop_;
  const FindSeams& seams_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<bool> ended_{false};
};

void FindWalk::scan(const Folder& folder, FolderResult& out, Scratch& scratch) const {
  using Entry = FolderResult::Entry;
  out.state = FolderResult::State::unreadable;
  auto dir = open(folder);
  if (!dir) return;
  auto entries = posix::DirStream::open(dir->get());
  if (!entries) return;
  out.state = FolderResult::State::read;
  std::uint64_t files = 0;
  std::size_t unsearched = 0;
  for (posix::DirView entry; entries->next(entry);) {
    // No walk takes more hits than the cap, nor more unsearched paths than theirs, whatever the
    // folders before this one gave: what lies past them is only looked at for whether it is there.
    if (out.hits.size() >= hit_cap) {
      out.rest = true;
      break;
    }
    // The walk looks at the same before each entry; past this point nothing is taken.
    if (ended() || out_of_time_or_stopped()) {
      out.rest = out.cut = true;
      break;
    }
    if (seams_.before_entry) seams_.before_entry();
    Entry kind = look_at(folder, dir->get(), entry, out, scratch);
    if (kind == Entry::unsearched && ++unsearched > not_searched_cap) {
      out.paths.pop_back();
      kind = Entry::file;
    }
    if (kind == Entry::file) ++files;
    if (kind == Entry::folder || kind == Entry::unsearched || kind == Entry::hit) {
      out.events.push_back({kind, files, out.looked});
      files = 0;
    }
    ++out.looked;
  }
  out.files_after = files;
}

FolderResult::Entry FindWalk::look_at(const Folder& folder, int dir, const posix::DirView& entry,
                                      FolderResult& out, Scratch& scratch) const {
  using Entry = FolderResult::Entry;
  // A name that is not text can't be shown as it is, and a replaced form could lead a later call
  // to another file: it is passed over, and so is everything inside it.
  if (!utf8::valid(entry.name)) return Entry::left_out;
  const std::string_view name = entry.name;
  unsigned char type = DT_UNKNOWN;
  if (!entry_type(dir, entry.name.data(), entry.type, type)) return Entry::left_out;
  if (type == DT_LNK || hidden_name(name)) return Entry::left_out;
  if (scan::is_secret_name(name)) return Entry::left_out;
  const std::string& path = scratch.joined.with(folder.path, entry.name);
  if (type == DT_DIR) {
    if (scan::is_skipped_folder(name) || !context_.admits(path)) return Entry::left_out;
    out.paths.push_back(path);
    return Entry::folder;
  }
  text::to_lower_full(name, scratch.lower_name);
  if (!std::all_of(query_.words.begin(), query_.words.end(), [&](const std::string& w) {
        return scratch.lower_name.find(w) != std::string::npos;
      }))
    return Entry::file;
  if (!context_.admits(path)) return Entry::file;
  struct stat st {};
  if (::fstatat(dir, entry.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Entry::file;
  Json line = nullptr;
  if (!query_.text.empty()) {
    if (is_unsearched_kind(extension_lower(name))) {
      out.paths.push_back(path_text(path));
      return Entry::unsearched;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > searched_file_cap) return Entry::file;
    // A pipe, socket or device has no text to search (the capped read refuses it too).
    if (!S_ISREG(st.st_mode)) return Entry::file;
    // Only plain UTF-8 text is searched. The search runs first and the checks of the text only
    // on a file that holds the query: a file without it is passed over either way. The content
    // test, which the read of a file to show it makes first, is made last for the same reason,
    // and testing every file would cost more than the search itself.
    const posix::Fd file(::openat(dir, entry.name.data(),
                                  O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!file) return Entry::file;
    if (scratch.read_buffer.empty()) scratch.read_buffer.resize(searched_file_cap + 1);
    auto got = read_open_regular_into(file.get(), scratch.read_buffer);
    if (!got) return Entry::file;
    const std::span<const std::uint8_t> bytes(scratch.read_buffer.data(), *got);
    const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto hit = text::first_line_with(content, query_.text, scratch.lowered_text);
    if (!hit) return Entry::file;
    if (content.find('\0') != std::string_view::npos || !utf8::valid(content)) return Entry::file;
    if (secrets::content_has_secret(entry.name, bytes)) return Entry::file;
    line = shorten_text(text::trim_white_space(*hit), hit_line_bytes);
  }
  out.hits.push_back(Json{{"bytes", static_cast<std::uint64_t>(st.st_size)},
                          {"changed", changed_ms(st)},
                          {"line", std::move(line)},
                          {"path", path_text(path)}});
  return Entry::hit;
}

// Threads that take the folders of one level at a time, each the next folder not yet taken.
class FindWorkers {
 public:
  FindWorkers(const FindWalk& walk, unsigned count) : walk_(walk) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  }
  FindWorkers(const FindWorkers&) = delete;
  FindWorkers& operator=(const FindWorkers&) = delete;
  ~FindWorkers() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void start(const std::vector<Folder>& level, std::vector<FolderResult>& results) {
    {
      std::lock_guard lock(mutex_);
      level_ = &level;
      results_ = &results;
      next_.store(0);
      busy_ = threads_.size();
      ++round_;
    }
    wake_.notify_all();
  }
  // Waits until no worker holds anything of the level any more.
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return busy_ == 0; });
  }

 private:
  void work() {
    Scratch scratch;
    std::uint64_t seen = 0;
    while (true) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return quit_ || round_ != seen; });
      if (quit_) return;
      seen = round_;
      const auto& level = *level_;
      auto& results = *results_;
      lock.unlock();
      for (std::size_t i = next_.fetch_add(1); i < level.size(); i = next_.fetch_add(1)) {
        if (!walk_.ended()) walk_.scan(level[i], results[i], scratch);
        results[i].ready.store(true, std::memory_order_release);
        results[i].ready.notify_all();
      }
      lock.lock();
      if (--busy_ == 0) idle_.notify_all();
    }
  }

  const FindWalk& walk_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  bool quit_ = false;
  std::uint64_t round_ = 0;
  std::size_t busy_ = 0;
  const std::vector<Folder>* level_ = nullptr;
  std::vector<FolderResult>* results_ = nullptr;
  std::atomic<std::size_t> next_{0};
};

// Whether a folder gives any entry: what the walk would meet next.
bool has_entries(const FindWalk& walk, const Folder& folder) {
  auto dir = walk.open(folder);
  if (!dir) return false;
  auto entries = posix::DirStream::open(dir->get());
  posix::DirView entry;
  return entries && entries->next(entry);
}

}  // namespace

unsigned find_threads() {
  // The calling thread takes the results in order; the workers read folders and files. Past
  // eight, waking more threads cost more than they saved on the machines measured (15 cores).
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

DeskResult<Json> find(const Scope& scope, const Call::Find& call, const Plan& plan,
                      const StopFlag& stop, unsigned workers, const FindSeams& seams) {
  const std::vector<fs::path> roots =
      is_everywhere(call.path) ? open_roots(scope) : std::vector<fs::path>{plan.target};
  const FindQuery query{text::split_white_space(text::to_lower_full(call.name)),
                        text::to_lower_full(call.text)};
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

  FindWalk walk(context, grants, query, stop, seams);
  std::optional<FindWorkers> pool;
  Scratch scratch;  // for folders this thread reads itself
  std::vector<Folder> level;
  for (std::size_t i = 0; i < roots.size(); ++i)
    if (grants[i]) level.push_back(Folder{i, roots[i].native()});
  std::unordered_set<std::string> walked;
  std::uint64_t files_seen = 0;
  Json found = Json::array();
  Json not_searched = Json::array();
  bool more = false;
  bool over = false;

  while (!level.empty() && !over) {
    // Each folder is walked once, at its first place in the queue.
    std::vector<Folder> fresh;
    for (auto& folder : level)
      if (walked.insert(folder.path).second) fresh.push_back(std::move(folder));
    std::vector<FolderResult> results(fresh.size());
    const bool shared = workers > 0 && fresh.size() > 1;
    if (shared) {
      if (!pool) pool.emplace(walk, workers);
      pool->start(fresh, results);
    }
    std::vector<Folder> next;

    // After the last hit the cap allows, the walk ends with `more` when any entry is left.
    const auto entry_after = [&](std::size_t j, std::uint64_t index) {
      if (index + 1 < results[j].looked || results[j].rest) return true;
      for (std::size_t i = j + 1; i < fresh.size(); ++i) {
        const FolderResult& r = results[i];
        if (r.ready.load(std::memory_order_acquire) && r.state != FolderResult::State::not_read) {
          if (r.looked > 0 || r.rest) return true;
        } else if (has_entries(walk, fresh[i])) {
          return true;
        }
      }
      std::unordered_set<std::string> queued;
      for (const auto& folder : next)
        if (!walked.contains(folder.path) && queued.insert(folder.path).second &&
            has_entries(walk, folder))
          return true;
      return false;
    };

    for (std::size_t j = 0; j < fresh.size() && !over; ++j) {
      FolderResult& r = results[j];
      if (shared)
        r.ready.wait(false, std::memory_order_acquire);
      else
        walk.scan(fresh[j], r, scratch);
      std::size_t path_at = 0, hit_at = 0;
      for (const auto& event : r.events) {
        files_seen += event.files_before;
        switch (event.kind) {
          case FolderResult::Entry::folder:
            next.push_back(Folder{fresh[j].from, std::move(r.paths[path_at++])});
            break;
          case FolderResult::Entry::unsearched:
            ++files_seen;
            if (not_searched.size() < not_searched_cap)
              not_searched.push_back(std::move(r.paths[path_at]));
            ++path_at;
            break;
          case FolderResult::Entry::hit:
            ++files_seen;
            found.push_back(std::move(r.hits[hit_at++]));
            if (found.size() == hit_cap) {
              walk.end();
              more = entry_after(j, event.index);
              over = true;
            }
            break;
          default:
            break;
        }
        if (over) break;
      }
      if (!over) {
        files_seen += r.files_after;
        // Looking stopped inside the folder (out of time, or stopped): what it found is kept.
        if (r.cut) more = over = true;
      }
      // What is taken is let go at once: a level can hold many entries.
      r.events = {};
      r.paths = {};
      r.hits = {};
    }
    if (over) walk.end();
    if (shared) pool->wait_idle();
    level = std::move(next);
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
        if constexpr (std::is_same_v<T, Call::Find>)
          return arms::find(scope, c, plan, stop, arms::find_threads());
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
