// Linux trash through GIO, which keeps to the freedesktop Trash layout: the home trash
// ($XDG_DATA_HOME/Trash with its files/ and info/*.trashinfo) for things on the home folder's
// file system, the top-level .Trash-$UID folder for other mounts. GIO only ever renames into the
// trash; when no trash is possible it reports that and leaves the file alone.
#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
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

// Renames the home trash's copy `staged` and its record to `name` (or "name.N" when taken),
// with the record's path ending in `name` too. Gives up, leaving both as they are, at the first
// thing that isn't as GIO leaves it.
void rename_record(const std::string& staged, const std::string& name) {
  const std::string trash = std::string(g_get_user_data_dir()) + "/Trash";
  desk::posix::Fd info(::open((trash + "/info").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  desk::posix::Fd files(::open((trash + "/files").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!info || !files) return;
  const std::string old_info = staged + ".trashinfo";
  desk::posix::Fd record(::openat(info.get(), old_info.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!record) return;
  auto text = desk::posix::read_up_to(record.get(), 64 * 1024);
  if (!text) return;
  // "Path=<the folder, escaped>/<staged>": our name holds nothing that escaping changes.
  const std::string tail = "/" + staged + "\n";
  const std::size_t path_at = text->find("\nPath=");
  const std::size_t tail_at = text->find(tail, path_at == std::string::npos ? 0 : path_at);
  if (path_at == std::string::npos || tail_at == std::string::npos) return;
  const std::string fixed =
      text->substr(0, tail_at) + "/" + escaped(name) + "\n" + text->substr(tail_at + tail.size());
  for (int n = 1; n < 1000; ++n) {
    const std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
    const std::string candidate_info = candidate + ".trashinfo";
    bool created = false;
    // The record is made first and exclusively, as GIO does, so two trashings can't share a name.
    if (auto ec = desk::posix::create_file_at(info.get(), candidate_info, fixed, 0600, created)) {
      if (created) ::unlinkat(info.get(), candidate_info.c_str(), 0);
      if (ec == std::errc::file_exists) continue;
      return;
    }
    if (::renameat2(files.get(), staged.c_str(), files.get(), candidate.c_str(),
                    RENAME_NOREPLACE) != 0) {
      ::unlinkat(info.get(), candidate_info.c_str(), 0);
      if (errno == EEXIST) continue;
      return;
    }
    ::unlinkat(info.get(), old_info.c_str(), 0);
    return;
  }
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
                                               const std::string& name) {
  auto trashed = move_to_trash(path);
  if (trashed) rename_record(path.filename().native(), name);
  return trashed;
}

}  // namespace platform
