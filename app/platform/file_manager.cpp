/*
 * Asks the file manager over D-Bus to show the target, and turns to the caller's open_folder when
 * the bus is not connected or the call ends in an error. An empty optional means success; a string
 * says why nothing opened.
 */
#include "platform/file_manager.hpp"

#include <QCoro/QCoroSignal>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFile>
#include <QUrl>
#include <memory>

namespace vellora::platform {

namespace {

// In milliseconds. A service that takes the call but never replies ends in an error after this
// long, which leads to the fallback.
constexpr int show_timeout_ms = 10'000;

QUrl file_url(const std::filesystem::path& path) {
  // Starts from the path's native bytes and decodes them as Qt decodes file names.
  return QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path.native())));
}

}  // namespace

std::optional<QString> open_folder_in_default_program(const std::filesystem::path& folder) {
  if (QDesktopServices::openUrl(file_url(folder))) return std::nullopt;
  return QStringLiteral("No program on this computer opens folders.");
}

QCoro::Task<std::optional<QString>> show_in_file_manager(
    std::filesystem::path target, QDBusConnection bus,
    std::function<std::optional<QString>(const std::filesystem::path& folder)> open_folder) {
  QDBusMessage message = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"),
      QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  message << QStringList{file_url(target).toString(QUrl::FullyEncoded)} << QString();
  if (bus.isConnected()) {
    const QDBusPendingCall pending = bus.asyncCall(message, show_timeout_ms);
    auto watcher = std::make_unique<QDBusPendingCallWatcher>(pending);
    if (!watcher->isFinished()) {
      auto finishing = qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
      co_await finishing;
    }
    if (!watcher->isError()) co_return std::nullopt;
  }
  // No file manager took it: the folder that holds the target, in the default program.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : target;
  // For /home/x/a.txt this opens /home/x; a target with no parent part is passed on itself.
  co_return open_folder(folder);
}

}  // namespace vellora::platform
