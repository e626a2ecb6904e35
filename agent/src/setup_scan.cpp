// Set-up reads from a picked folder: confinement with kinds and size, the read of one file named
// relative to the folder, and the listing of its files.
#include "vellora/agent/setup_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "beneath.hpp"
#include "posix_io.hpp"
#include "unicode_text.hpp"
#include "utf8.hpp"
#include "vellora/agent/guards.hpp"
#include "vellora/agent/secrets.hpp"

namespace desk {

namespace {

constexpr std::size_t listing_cap = 5000;
constexpr std::uint64_t mib = 1024 * 1024;
constexpr const char* secret_file_text =
    "That looks like a file of passwords or keys. It is never read and never leaves this "
    "computer.";

// Folders the listing never enters (compared with the lower-cased name).
bool is_unlisted_folder(std::string_view lower_name) {
  static constexpr std::string_view names[] = {"appdata",
                                               "library",
                                               "windows",
                                               "__macosx",
                                               "node_modules",
                                               "$recycle.bin",
                                               "applications",
                                               "program files",
                                               "program files (x86)",
                                               "system volume information"};
  return std::find(std::begin(names), std::end(names), lower_name) != std::end(names);
}

std::uint64_t mb_up(std::uint64_t bytes) {
  return bytes / mib + (bytes % mib != 0 ? 1 : 0);
}

std::size_t depth(const fs::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

std::string join(const std::vector<std::string>& parts, std::string_view glue) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += glue;
    out += parts[i];
  }
  return out;
}

// The target was resolved once already; a second lookup that gives anything else means it was
// swapped (for a link, say) in between.
DeskResult<void> still_same(const fs::path& canonical) {
  auto again = canonical_existing(canonical);
  if (!again) return fail(again.error());
  if (*again != canonical) return fail(DeskError::Kind::NotShared);
  return {};
}

// A read failure in the words the person sees: a file locked by another program has its own
// sentence, anything else the system's description.
DeskError read_failure(const std::error_code& ec) {
  if (ec == std::errc::device_or_resource_busy || ec == std::errc::text_file_busy)
    return io_error_text(ec);
  return DeskError::said(ec.message());
}

}  // namespace

DeskResult<SetupTarget> setup_resolve(const SetupScope& scope, const fs::path& path,
                                      bool want_file) {
  if (!path.is_absolute()) return fail(DeskError::Kind::FullPath);
  for (const auto& part : path) {
    if (part == "..") return fail(DeskError::Kind::NotShared);
    if (part.empty() || part == "." || part == path.root_path()) continue;
    if (auto ok = check_windows_name(utf8::lossy(part.native())); !ok) return fail(ok.error());
  }
  auto canonical = canonical_existing(path);
  if (!canonical) return fail(canonical.error());
  if (scan::is_system_folder(*canonical)) return fail(DeskError::Kind::System);
  for (const auto& folder : scope.blocked)
    if (scan::is_inside(*canonical, folder)) return fail(DeskError::Kind::Blocked);

  const ScopeGrant* chosen = nullptr;
  for (const auto& grant : scope.grants) {
    if (!scan::is_inside(*canonical, grant.path)) continue;
    // The deepest grant wins; among equally deep ones the later.
    if (chosen == nullptr || depth(grant.path) >= depth(chosen->path)) chosen = &grant;
  }
  if (chosen == nullptr) return fail(DeskError::Kind::NotShared);

  if (want_file) {
    std::string extension = canonical->extension().native();
    if (!extension.empty()) extension = text::to_lower_full(extension.substr(1));
    if (std::find(scope.kinds.begin(), scope.kinds.end(), extension) == scope.kinds.end())
      return fail(DeskError::kinds(join(scope.kinds, ", ")));
    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0)
      return fail(DeskError::said(io_words(posix::last_error())));
    // Only regular files: reading a named pipe or a device would never end.
    if (!S_ISREG(st.st_mode)) return fail(DeskError::Kind::NotFile);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > scope.cap) return fail(DeskError::too_big(mb_up(size), scope.cap / mib));
  } else {
    std::error_code ec;
    if (!fs::is_directory(*canonical, ec)) return fail(DeskError::Kind::NotFolder);
  }
  return SetupTarget{*canonical, chosen->name, chosen->level};
}

DeskResult<SetupFile> setup_read(const SetupScope& scope, std::string_view rel) {
  if (scope.grants.empty() || rel.empty() || rel.starts_with('/') ||
      rel.find('\\') != std::string_view::npos)
    return fail(DeskError::Kind::NotShared);
  const auto slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (scan::matches_secret_pattern(name)) return fail_said(secret_file_text);

  fs::path joined = scope.grants.front().path;
  std::string_view rest = rel;
  while (true) {
    const auto end = rest.find('/');
    const std::string_view segment = rest.substr(0, end);
    if (segment.empty() || segment == "." || segment == "..")
      return fail(DeskError::Kind::NotShared);
    joined /= fs::path(std::string(segment));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  auto target = setup_resolve(scope, joined, true);
  if (!target) return fail(target.error());
  if (auto same = still_same(target->path); !same) return fail(same.error());

  // Opened through the picked folder with no link followed, so that a folder swapped for a link
  // since the check above can't lead the read outside it. O_NONBLOCK keeps the open from hanging
  // should a named pipe have been swapped in; on a regular file the flag changes nothing.
  auto root = beneath::Root::open(scope.grants.front().path);
  if (!root) return fail(beneath::refusal(root.error()));
  auto opened = root->open(target->path, O_RDONLY | O_NONBLOCK);
  if (!opened) return fail(beneath::refusal(opened.error()));
  const posix::Fd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(read_failure(posix::last_error()));
  if (!S_ISREG(st.st_mode)) return fail(DeskError::Kind::NotFile);
  auto read = posix::read_up_to(fd.get(), scope.cap + 1);
  if (!read) return fail(read_failure(read.error()));
  if (read->size() > scope.cap)
    return fail(DeskError::too_big(read->size() / mib, scope.cap / mib));
  // The name only says so much: keys, tokens and password lines are found in what it holds, as
  // every other read finds them.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(read->data()),
                                            read->size());
  if (secrets::content_has_secret(target->path.filename().native(), bytes))
    return fail_said(secret_file_text);

  SetupFile file;
  file.rel = std::string(rel);
  file.bytes.assign(read->begin(), read->end());
  file.sha256 = sha256_hex(*read);
  return file;
}

DeskResult<FolderListing> folder_scan(const SetupScope& scope) {
  if (scope.grants.empty()) return fail(DeskError::Kind::NotShared);
  auto root = setup_resolve(scope, scope.grants.front().path, false);
  if (!root) return fail(root.error());
  if (auto same = still_same(root->path); !same) return fail(same.error());

  FolderListing listing;
  listing.root = path_text(root->path);
  listing.name =
      root->path.has_filename() ? utf8::lossy(root->path.filename().native()) : listing.root;

  // Looked up once for this listing, not for every folder in it.
  const scan::SystemFolders system = scan::SystemFolders::current();
  std::vector<std::pair<fs::path, std::string>> stack;
  stack.emplace_back(root->path, std::string());
  while (!stack.empty()) {
    auto [folder, prefix] = std::move(stack.back());
    stack.pop_back();
    auto entries = posix::read_dir(folder);
    if (!entries) continue;
    std::sort(entries->begin(), entries->end(),
              [](const posix::DirEntry& a, const posix::DirEntry& b) { return a.name < b.name; });

    std::vector<std::pair<fs::path, std::string>> sub_folders;
    for (const auto& entry : *entries) {
      const fs::path path = folder / entry.name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      // A name that is not text can't be shown as it is; a replaced form could lead a later read
      // to another file. It is passed over, and so is everything inside it.
      if (!utf8::valid(entry.name)) continue;
      const std::string& name = entry.name;
      std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (name.starts_with('.')) continue;
      if (!S_ISDIR(st.st_mode)) {
        if (listing.files.size() >= listing_cap) {
          listing.truncated = true;
          return listing;
        }
        listing.files.push_back(ListedFile{std::move(rel), static_cast<std::uint64_t>(st.st_size)});
        continue;
      }
      if (is_unlisted_folder(text::to_lower_full(name)) || system.contains(path.native())) continue;
      sub_folders.emplace_back(path, std::move(rel));
    }
    for (auto it = sub_folders.rbegin(); it != sub_folders.rend(); ++it)
      stack.push_back(std::move(*it));
  }
  return listing;
}

}  // namespace desk
