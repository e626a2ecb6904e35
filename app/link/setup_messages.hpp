// The texts of the workspace set-up commands and the picked folder, each in one place.
#pragma once

#include <QString>
#include <cstdint>

namespace vellora::link::messages {

inline constexpr char kind_not_read[] = "That kind of file isn't read in setup.";
inline constexpr char chooser_title[] = "Choose the folder VELL may look through";
inline constexpr char chooser_closed[] = "The folder chooser closed unexpectedly.";
inline QString folder_cant_open(const QString& why) {
  return QStringLiteral("That folder can't be opened: ") + why;
}
inline constexpr char grant_try_again[] = "Try again.";
inline constexpr char pick_again[] =
    "Pick the folder again: the app was restarted or another folder was picked.";
inline constexpr char for_setup[] = "setup";
inline constexpr char read_access[] = "read";

// Company log lines.
inline QString read_for_setup(const QString& path) {
  return QStringLiteral("Read ") + path + QStringLiteral(" for setup");
}
inline QString searched_for_setup(std::uint64_t files, std::uint64_t folders) {
  return QStringLiteral("Searched for company files to set up from: %1 found in %2 folders")
      .arg(files)
      .arg(folders);
}

}  // namespace vellora::link::messages
