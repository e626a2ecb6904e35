// Where the program keeps its files on Linux (freedesktop base directories).
#pragma once

#include <QString>

namespace vellora::platform {

// $XDG_CONFIG_HOME/<identifier>: saved settings, and the data of the computer link. Empty when the
// base folder cannot be named.
QString config_folder(const QString& identifier);
// $XDG_DATA_HOME/<identifier>: the web view's profile (cookies, page storage).
QString web_profile_folder(const QString& identifier);
// $XDG_CACHE_HOME/<identifier>: the web view's cache.
QString cache_folder(const QString& identifier);

}  // namespace vellora::platform
