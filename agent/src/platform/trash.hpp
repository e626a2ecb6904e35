// The user's trash: where a delete sends things, so that nothing is ever removed outright.
// Thread-safety: move_to_trash may run on several threads at once.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// What the person's desktop calls the place deleted things go to; the one place the texts of a
// delete (its question, its result and its failure) take the word from.
#ifdef _WIN32
inline constexpr std::string_view trash_name = "Recycle Bin";
#else
inline constexpr std::string_view trash_name = "Trash";
#endif

// Moves the file or folder at `path` into the user's trash (with the record that lets it be put
// back). Never deletes: when the trash can't take it, the path stays where it is and the trash
// service's own description of the failure is returned.
std::expected<void, std::string> move_to_trash(const std::filesystem::path& path);

// The same for an entry that was first renamed to a name of ours (`path`, in the folder held
// open as `folder`), to be kept in the trash under its own name `name` again: the trash's copy
// and its record are renamed back where the trash is the home trash. When that can't be done the
// entry stays in the trash under our name, still with its record. When the home trash took the
// entry but could not write its record (a full disk), the entry is put back as `path` and that
// is the failure. Failure texts name the entry by `name`, never by our name.
std::expected<void, std::string> move_to_trash(const std::filesystem::path& path,
                                               const std::string& name, int folder);

}  // namespace platform
