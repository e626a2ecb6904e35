// Where the program keeps its files on Linux (freedesktop base directories).
#pragma once

#include <QString>

namespace vellora::platform {

// $XDG_CONFIG_HOME/<identifier>: the saved settings. Empty when the base folder cannot be named.
QString config_folder(const QString& identifier);
// $XDG_DATA_HOME/<identifier>: the computer link's record (computer.json), the action log (audit),
// earlier versions and scratch files. Empty when the base folder cannot be named.
QString data_folder(const QString& identifier);
// The sub-folder `web` of the data folder: the web view's profile (cookies, page storage), kept
// apart so the web view's files and ours never mix.
QString web_profile_folder(const QString& identifier);
// $XDG_CACHE_HOME/<identifier>: the web view's cache.
QString cache_folder(const QString& identifier);

}  // namespace vellora::platform
