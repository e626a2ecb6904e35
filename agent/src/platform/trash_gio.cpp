// Linux trash through GIO, which keeps to the freedesktop Trash layout: the home trash
// ($XDG_DATA_HOME/Trash with its files/ and info/*.trashinfo) for things on the home folder's
// file system, the top-level .Trash-$UID folder for other mounts. GIO only ever renames into the
// trash; when no trash is possible it reports that and leaves the file alone.
#include <gio/gio.h>

#include <string>

#include "platform/trash.hpp"

namespace platform {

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

}  // namespace platform
