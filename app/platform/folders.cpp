/*
 * Joins a base folder from QStandardPaths with the program's identifier; it only builds names and
 * creates nothing on disk.
 */
#include "platform/folders.hpp"

#include <QStandardPaths>

namespace vellora::platform {

namespace {
QString under(QStandardPaths::StandardLocation base, const QString& identifier) {
  const QString root = QStandardPaths::writableLocation(base);
  // With an empty root the result would be a folder at the top of the file system, and with an
  // empty identifier the shared base folder itself.
  if (root.isEmpty() || identifier.isEmpty()) return {};
  return root + QLatin1Char('/') + identifier;
}
}  // namespace

QString config_folder(const QString& identifier) {
  return under(QStandardPaths::GenericConfigLocation, identifier);
}

QString data_folder(const QString& identifier) {
  return under(QStandardPaths::GenericDataLocation, identifier);
}

QString web_profile_folder(const QString& identifier) {
  const QString data = data_folder(identifier);
  // Keeps an empty data folder empty instead of turning it into "/web".
  return data.isEmpty() ? QString() : data + QStringLiteral("/web");
}

QString cache_folder(const QString& identifier) {
  return under(QStandardPaths::GenericCacheLocation, identifier);
}

}  // namespace vellora::platform
