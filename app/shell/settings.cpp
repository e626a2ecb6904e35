#include "shell/settings.hpp"

#include "shell/messages.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <cstdio>

namespace vellora::shell {

std::expected<QString, QString> read_file(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::unexpected(file.errorString());
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return std::unexpected(file.errorString());
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decode(bytes);
  if (decode.hasError()) return std::unexpected(QStringLiteral("not valid UTF-8"));
  return text;
}

std::optional<QString> Settings::setting_path(const QString& key) const {
  if (m_folder.isEmpty()) return std::nullopt;
  return m_folder + QLatin1Char('/') + key;
}

std::optional<QString> Settings::read_setting(const QString& key) const {
  const auto path = setting_path(key);
  if (!path) return std::nullopt;
  auto text = read_file(*path);
  if (!text) return std::nullopt;
  return text->trimmed();
}

void Settings::save_setting(const QString& key, const QString& value) const {
  const auto path = setting_path(key);
  if (!path) return;
  QDir().mkpath(QFileInfo(*path).absolutePath());
  QFile file(*path);
  const QByteArray bytes = value.toUtf8();
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() ||
      !file.flush()) {
    std::fprintf(stderr, "%s\n",
                 qPrintable(messages::could_not_save(key, *path, file.errorString())));
  }
}

SavedWorkspace Settings::saved_workspace() const {
  const auto value = read_setting(QString::fromLatin1(setting::workspace));
  if (value == QLatin1String("live")) return SavedWorkspace::live;
  if (value == QLatin1String("demo")) return SavedWorkspace::demo;
  return SavedWorkspace::none;
}

SavedFlags read_saved_flags(const Settings& settings) {
  SavedFlags flags;
  flags.notify =
      settings.read_setting(QString::fromLatin1(setting::notify)) != QLatin1String("off");
  flags.apple_maps =
      settings.read_setting(QString::fromLatin1(setting::maps)) == QLatin1String("apple");
  flags.told_tray = settings.read_setting(QString::fromLatin1(setting::told_tray)).has_value();
  return flags;
}

}  // namespace vellora::shell
