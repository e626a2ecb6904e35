// Folders the system names for the person. Read afresh on every call (nothing is cached), so a
// changed environment takes effect at once. Thread-safety: safe on any thread, as long as nobody
// changes the environment at the same time.
#pragma once

#include <filesystem>
#include <optional>

namespace desk {

// The person's profile (home) folder: $HOME when set and not empty, else the password database's
// entry for the running user; none when neither gives one.
std::optional<std::filesystem::path> profile_folder();

}  // namespace desk
