// The set-up search through the open folders: one breadth-first pass, bounded by time and by the
// number of files listed.
#include "vellora/agent/setup_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "posix_io.hpp"
#include "unicode_text.hpp"
#include "utf8.hpp"
#include "vellora/agent/files.hpp"
#include "vellora/agent/guards.hpp"
#include "vellora/agent/known_folders.hpp"

namespace desk {

namespace {

// Walks the scope's open folders breadth-first and collects the files that set-up can use, along
// with counts of what it met. Each folder taken from the queue is checked against the scope,
// listed through an open directory, sorted and tested for project markers; its entries are then
// recorded as files, queued as folders or passed over. The home folder and its user folders, read
// from the desktop's user-dirs file, are spared the project test. Running out of time or reaching
// the file limit sets `more` and still hands back what was found so far.
constexpr std::string_view project_markers[] = {
    ".git", "go.mod", "pom.xml", "cargo.toml", "package.json", "composer.json", "pyproject.toml"};
// Folders that the desktop presents as one item. The walk never queues them, so
// "Trip.photoslibrary" adds none of its inner pictures to the result. Written without the dot, as
// extension_of returns them.
constexpr std::string_view package_extensions[] = {
    "app",       "logicx",       "tvlibrary",     "fcpbundle",    "framework",
    "xcodeproj", "musiclibrary", "photoslibrary", "imovielibrary"};
// Vendor and system folders directly in a drive root (compared lower-cased).
constexpr std::string_view drive_root_names[] = {"hp",
                                                 "esd",
                                                 "amd",
                                                 "dell",
                                                 "intel",
                                                 "nvidia",
                                                 "lenovo",
                                                 "driver",
                                                 "drivers",
                                                 "windows",
                                                 "windows.old",
                                                 "windowsazure",
                                                 "inetpub",
                                                 "swsetup",
                                                 "packages",
                                                 "perflogs",
                                                 "recovery",
                                                 "msocache",
                                                 "config.msi",
                                                 "system.sav",
                                                 "programdata",
                                                 "onedrivetemp",
                                                 "program files",
                                                 "program files (x86)",
                                                 "documents and settings"};

// Compares exactly, so the caller must pass text that is already lower-cased.
template <std::size_t N>
bool one_of(std::string_view lower, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), lower) != std::end(list);
}

// The lower-cased extension of a name, without the dot; empty when there is none. As a path's
// extension: a name that only begins with a dot has none.
std::string_view extension_of(std::string_view lower_name) {
  const auto dot = lower_name.rfind('.');
  // ".profile" gives nothing, "a.tar.gz" gives "gz", and "name." gives an empty extension too. The
  // result is a view into the argument, which must outlive it.
  if (dot == std::string_view::npos || dot == 0) return {};
  return lower_name.substr(dot + 1);
}

// One marker is enough, and names alone are compared: a ".git" file counts as much as a ".git"
// folder. The names must come lower-cased, or "Cargo.toml" would be missed.
bool holds_project(const std::vector<std::string>& lower_names) {
  for (const auto& name : lower_names)
    if (one_of(name, project_markers) || name.ends_with(".sln")) return true;
  return false;
}

struct Entry {
  std::string name;
  // Some file systems leave the type out of the directory entry; DT_UNKNOWN tells the walk to ask
  // for it with fstatat.
  unsigned char type = DT_UNKNOWN;
};

// The folder's entries other than "." and "..", with the open folder kept for looking at each
// one; nothing when the folder can't be opened.
struct Listing {
  DIR* dir = nullptr;
  std::vector<Entry> entries;
  Listing() = default;
  // The destructor closes `dir`, so a copy would close the same stream twice.
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing() {
    if (dir != nullptr) ::closedir(dir);
  }
};

bool list_folder(const std::string& folder, Listing& out) {
  // O_NOFOLLOW makes the open fail when the folder itself has become a link since it was queued,
  // and O_DIRECTORY when it is no longer a folder.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Once this succeeds the stream owns the descriptor and closedir releases both; only on failure
  // must the descriptor be closed by hand.
  out.dir = ::fdopendir(fd);
  if (out.dir == nullptr) {
    ::close(fd);
    return false;
  }
  while (const dirent* e = ::readdir(out.dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir may overwrite the entry.
    out.entries.push_back(Entry{std::string(name), e->d_type});
  }
  return true;
}

// A user-dirs.dirs value: "$HOME/..." or an absolute path, in double quotes.
std::optional<fs::path> user_dir_value(std::string_view value, const fs::path& home) {
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash is dropped and the character after it kept as it is; a backslash at the very end
    // stays.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    text += value[i];
  }
  if (text.starts_with("$HOME")) {
    std::string rest = text.substr(5);
    // With home "/home/u", "$HOME/Docs" becomes "/home/u/Docs" and "$HOME" alone the home folder,
    // while "$HOMEX" is refused because what follows is not a slash.
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    return fs::path(home.native() + rest);
  }
  if (text.starts_with('/')) return fs::path(text);
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& setup_kinds() {
  static const std::vector<std::string> kinds = {"xlsx", "xlsm", "csv", "tsv",  "pdf", "docx",
                                                 "eml",  "txt",  "md",  "text", "jpg", "jpeg",
                                                 "png",  "webp", "gif", "heic", "heif"};
  return kinds;
}

bool is_setup_kind(std::string_view file_name) {
  const std::string lower = text::to_lower_full(file_name);
  const std::string_view extension = extension_of(lower);
  const auto& kinds = setup_kinds();
  return !extension.empty() && std::find(kinds.begin(), kinds.end(), extension) != kinds.end();
}

std::vector<fs::path> home_user_folders() {
  const auto home = profile_folder();
  if (!home) return {};
  std::vector<std::pair<std::string_view, fs::path>> folders = {
      {"XDG_DESKTOP_DIR", *home / "Desktop"},
      {"XDG_DOCUMENTS_DIR", *home / "Documents"},
      {"XDG_DOWNLOAD_DIR", *home / "Downloads"}};
  fs::path config;
  // A relative value is ignored, as the XDG rules ask, and the default under home is used.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
    config = xdg;
  else
    config = *home / ".config";
  // If the file is missing, the loop below reads nothing and the three defaults stand. A value
  // that can't be used leaves its default too, and of two usable lines for one key the later wins.
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (line.starts_with('#') || equals == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, equals);
    for (auto& [name, path] : folders)
      if (key == name)
        if (auto value = user_dir_value(std::string_view(line).substr(equals + 1), *home))
          path = std::move(*value);
  }
  std::vector<fs::path> out;
  for (auto& folder : folders) out.push_back(std::move(folder.second));
  return out;
}

ScanResult scan_for_setup(const Scope& scope, ScanLimits limits) {
  ScanResult result;
  const std::vector<fs::path> roots = open_roots(scope);
  const auto start = std::chrono::steady_clock::now();

  // Compared as strings with the queued paths: a folder that was opened itself is searched even
  // when it holds a project marker.
  std::unordered_set<std::string> root_set;
  for (const auto& root : roots) root_set.insert(root.native());
  // The home folder and its user folders: never cut off as projects.
  std::unordered_set<std::string> exempt;
  if (const auto home = profile_folder()) {
    if (const auto canonical = canonical_existing_opt(*home)) {
      exempt.insert(canonical->native());
      for (const auto& folder : home_user_folders())
        if (const auto user = canonical_existing_opt(folder)) exempt.insert(user->native());
    }
  }

  // Looked up once for this walk: the scope's folders as they are now.
  const scan::ResolveContext context(scope);
  // Taken from the front and added at the back, so shallow folders come before deep ones if a
  // limit ends the walk early.
  std::deque<std::string> queue;
  for (const auto& root : roots) queue.push_back(root.native());
  std::unordered_set<std::string> taken;
  std::vector<std::string> lower_names;
  std::string lower;

  while (!queue.empty()) {
    std::string folder = std::move(queue.front());
    queue.pop_front();
    // Open folders may lie inside one another. With "/a" and "/a/b" both open, "/a/b" is queued
    // twice but searched once.
    if (!taken.insert(folder).second) continue;
    if (!context.admits(folder)) continue;
    // Tested between folders, so a folder once begun is listed to its end unless the file limit
    // stops it.
    if (std::chrono::steady_clock::now() - start > limits.budget) {
      result.more = true;
      break;
    }
    Listing listing;
    if (!list_folder(folder, listing)) {
      ++result.closed;
      continue;
    }
    auto& entries = listing.entries;
    // Gives the same order whatever order the system returns. It must come before the lower-cased
    // names are built, since entries[i] and lower_names[i] are used as a pair.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });

    lower_names.clear();
    for (const auto& entry : entries) lower_names.push_back(text::to_lower_full(entry.name));
    // A project is counted and left whole: neither its files nor its subfolders are taken from
    // here.
    if (!root_set.contains(folder) && !exempt.contains(folder) && holds_project(lower_names)) {
      ++result.projects;
      continue;
    }
    ++result.folders;
    const bool drive_root = folder == "/";
    // Keeps children of "/" from starting with two slashes.
    const std::string prefix = drive_root ? folder : folder + "/";
    const int dir_fd = ::dirfd(listing.dir);

    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& name = entries[i].name;
      const std::string& lower_name = lower_names[i];
      unsigned char type = entries[i].type;
      // The directory's own word on the entry's type is its metadata without following links;
      // the entry is looked at itself only when the type is not given or its size is wanted.
      struct stat st {};
      bool stated = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        stated = true;
        // Pipes, sockets and devices stay DT_UNKNOWN and are dropped by the folder test further
        // down.
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
      if (type == DT_LNK) continue;
      // "~$" begins the lock files that Office leaves beside open documents.
      if (name.starts_with('.') || name.starts_with("~$")) continue;
      // A name that is not text can't be shown as it is; a replaced form could lead a later read
      // to another file. It is passed over, and so is everything inside it.
      if (!utf8::valid(name)) continue;
      if (type == DT_REG) {
        // Counted before the kind is tested, so this can exceed the number of files listed.
        ++result.seen;
        const bool shut = scan::is_secret_name(name);
        // A file with a secret name skips the kind test: it is listed whatever its extension,
        // marked as shut.
        if (!shut) {
          const std::string_view extension = extension_of(lower_name);
          const auto& kinds = setup_kinds();
          if (extension.empty() || std::find(kinds.begin(), kinds.end(), extension) == kinds.end())
            continue;
        }
        if (!stated && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Swapped for something else since the folder was read.
        if (!S_ISREG(st.st_mode)) continue;
        // Tested before adding, so `more` means a further file was really there: with a limit of
        // 100, exactly 100 matches leave it unset and the 101st sets it.
        if (result.files.size() >= limits.files) {
          result.more = true;
          return result;
        }
        result.files.push_back(
            FoundFile{utf8::lossy(prefix + name), static_cast<std::uint64_t>(st.st_size),
                      posix::epoch_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), shut});
        continue;
      }
      if (type != DT_DIR) continue;
      if (one_of(extension_of(lower_name), package_extensions)) continue;
      if (scan::is_skipped_folder(name)) continue;
      if (drive_root && (name.starts_with('$') || one_of(lower_name, drive_root_names))) continue;
      if (lower_name == "applications" || lower_name == "appdata") continue;
      // Not checked against the scope here; that happens when the folder is taken from the queue.
      queue.push_back(prefix + name);
    }
  }
  return result;
}

}  // namespace desk
