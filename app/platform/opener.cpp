/*
 * Passes the address to QDesktopServices and turns its yes or no into an expected with a fixed
 * reason.
 */
#include "platform/opener.hpp"

#include <QDesktopServices>

namespace vellora::platform {

std::expected<void, QString> DesktopOpener::open(const QUrl& address) {
  if (QDesktopServices::openUrl(address)) return {};
  return std::unexpected(QStringLiteral("no program on this computer would open it"));
}

}  // namespace vellora::platform
