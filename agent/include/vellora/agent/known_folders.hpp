// Folders the system names for the person. Read afresh on every call (nothing is cached), so a
// changed environment takes effect at once. Thread-safety: safe on any thread, as long as nobody
// changes the environment at the same time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace desk {

// The person's profile (home) folder: $HOME when set and not empty, else the password database's
// entry for the running user; none when neither gives one.
std::optional<std::filesystem::path> profile_folder();

// The home folder of every other user the password database lists (every entry whose user id is
// not the running user's), as written there (empty ones left out), in its order. Safe on several
// threads at once (the database's walk is taken one at a time).
std::vector<std::string> other_users_homes();

namespace testing {
// Makes other_users_homes give what `source` gives, in place of the database; nullptr puts the
// database back. Not for use while other threads may read it.
void set_other_users_homes(std::vector<std::string> (*source)());
}  // namespace testing

}  // namespace desk
