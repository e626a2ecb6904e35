// The person's own folders as the platform names them.
// Thread-safety: reads the environment and the user database afresh on every call; safe on any
// thread as long as nobody changes the environment at the same time.
#pragma once

#include <filesystem>
#include <optional>

namespace desk {

// The profile (home) folder as set, not canonicalised: $HOME when set and not empty, else the
// user database's entry for this user; nothing when neither gives one.
std::optional<std::filesystem::path> profile_folder();

}  // namespace desk
