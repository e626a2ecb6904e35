// The person's small saved choices: one text file per key in the configuration folder.
#pragma once

#include <QString>
#include <expected>
#include <optional>

namespace vellora::shell {

namespace setting {
inline constexpr char workspace[] = "workspace";
inline constexpr char notify[] = "notify";
inline constexpr char maps[] = "maps";
inline constexpr char told_tray[] = "told-tray";
}  // namespace setting

enum class SavedWorkspace { none, live, demo };

// The store reads and writes directly in `folder` (the configuration folder); an empty folder means
// it could not be named, and then reads give nothing and writes do nothing.
class Settings {
 public:
  explicit Settings(QString folder) : m_folder(std::move(folder)) {}

  std::optional<QString> setting_path(const QString& key) const;
  // The trimmed text, or nothing when the file is missing, unreadable or not UTF-8.
  std::optional<QString> read_setting(const QString& key) const;
  // A failure is reported as one line on standard error and otherwise ignored.
  void save_setting(const QString& key, const QString& value) const;
  SavedWorkspace saved_workspace() const;

  const QString& folder() const { return m_folder; }

 private:
  QString m_folder;
};

// The three flags that set-up reads into `Shell`.
struct SavedFlags {
  bool notify = true;       // "off" turns notifications off; anything else leaves them on
  bool apple_maps = false;  // exactly "apple"
  bool told_tray = false;   // the file exists and reads as text, whatever it holds
};
SavedFlags read_saved_flags(const Settings& settings);

// The whole file as UTF-8 text, or why it could not be read.
std::expected<QString, QString> read_file(const QString& path);

}  // namespace vellora::shell
