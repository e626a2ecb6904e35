#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vellora/agent/known_folders.hpp"

namespace desk {

std::optional<std::filesystem::path> profile_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0')
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

namespace {

std::vector<std::string> (*other_homes_source)() = nullptr;

std::vector<std::string> read_other_homes() {
  // The walk's position is the C library's, shared by the whole process.
  static std::mutex walk;
  const std::lock_guard lock(walk);
  std::vector<std::string> homes;
  std::vector<char> buffer(16384);
  const uid_t self = ::getuid();
  ::setpwent();
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);  // the same entry comes again with room for it
      continue;
    }
    if (error != 0 || found == nullptr) break;
    if (found->pw_uid != self && found->pw_dir != nullptr && *found->pw_dir != '\0')
      homes.emplace_back(found->pw_dir);
  }
  ::endpwent();
  return homes;
}

}  // namespace

std::vector<std::string> other_users_homes() {
  return other_homes_source != nullptr ? other_homes_source() : read_other_homes();
}

void testing::set_other_users_homes(std::vector<std::string> (*source)()) {
  other_homes_source = source;
}

}  // namespace desk
