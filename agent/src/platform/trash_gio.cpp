// Linux trash through GIO, which keeps to the freedesktop Trash layout: the home trash
// ($XDG_DATA_HOME/Trash with its files/ and info/*.trashinfo) for things on the home folder's
// file system, the top-level .Trash-$UID folder for other mounts. GIO only ever renames into the
// trash; when no trash is possible it reports that and leaves the file alone.
#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/trash.hpp"
#include "posix_io.hpp"

namespace platform {

namespace {

std::string escaped(const std::string& name) {
  char* out = g_uri_escape_string(name.c_str(), "/", FALSE);
  std::string text = out;
  g_free(out);
  return text;
}

constexpr const char* no_record =
    "the Trash could not record its name and place (the disk may be full)";

// Renames the home trash's copy `staged` and its record to `name` (or "name.N" when taken),
// with the record's path ending in `name` too. Gives up, leaving both as they are, at the first
// thing that isn't as GIO leaves it; but a copy in the home trash whose record lacks its place
// (GIO reports success when the record could not be written) is put back into `folder` under
// `staged`, and that is the failure.
std::expected<void, std::string> rename_record(const std::string& staged, const std::string& name,
                                               int folder) {
  const std::string trash = std::string(g_get_user_data_dir()) + "/Trash";
  desk::posix::Fd info(::open((trash + "/info").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  desk::posix::Fd files(::open((trash + "/files").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!info || !files) return {};
  struct stat st {};
  // Not in the home trash: the trash of another mount took it.
  if (::fstatat(files.get(), staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  const std::string old_info = staged + ".trashinfo";
  std::string text;
  desk::posix::Fd record(::openat(info.get(), old_info.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (record) {
    auto read = desk::posix::read_up_to(record.get(), 64 * 1024);
    if (read) text = std::move(*read);
  }
  // "Path=<the folder, escaped>/<staged>": our name holds nothing that escaping changes.
  const std::string tail = "/" + staged + "\n";
  const std::size_t path_at = text.find("\nPath=");
  const std::size_t tail_at = text.find(tail, path_at == std::string::npos ? 0 : path_at);
  if (path_at == std::string::npos || tail_at == std::string::npos ||
      text.find("\nDeletionDate=") == std::string::npos) {
    if (::renameat2(files.get(), staged.c_str(), folder, staged.c_str(), RENAME_NOREPLACE) != 0)
      return {};  // it stays in the trash, under our name
    ::unlinkat(info.get(), old_info.c_str(), 0);
    return std::unexpected(std::string(no_record));
  }
  const std::string fixed =
      text.substr(0, tail_at) + "/" + escaped(name) + "\n" + text.substr(tail_at + tail.size());
  for (int n = 1; n < 1000; ++n) {
    const std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
    const std::string candidate_info = candidate + ".trashinfo";
    bool created = false;
    // The record is made first and exclusively, as GIO does, so two trashings can't share a name.
    if (auto ec = desk::posix::create_file_at(info.get(), candidate_info, fixed, 0600, created)) {
      if (created) ::unlinkat(info.get(), candidate_info.c_str(), 0);
      if (ec == std::errc::file_exists) continue;
      return {};
    }
    if (::renameat2(files.get(), staged.c_str(), files.get(), candidate.c_str(),
                    RENAME_NOREPLACE) != 0) {
      ::unlinkat(info.get(), candidate_info.c_str(), 0);
      if (errno == EEXIST) continue;
      return {};
    }
    ::unlinkat(info.get(), old_info.c_str(), 0);
    return {};
  }
  return {};
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::expected<void, std::string> move_to_trash(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return {};
  std::string why =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return std::unexpected(std::move(why));
}

std::expected<void, std::string> move_to_trash(const std::filesystem::path& path,
                                               const std::string& name, int folder) {
  const std::string staged = path.filename().native();
  auto trashed = move_to_trash(path);
  if (trashed) return rename_record(staged, name, folder);
  return std::unexpected(replaced(std::move(trashed.error()), staged, name));
}

}  // namespace platform
