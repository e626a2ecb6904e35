// The folder chooser: Qt's folder dialog (the desktop portal's where the platform theme uses one),
// opened without blocking the event loop.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>
#include <filesystem>

namespace vellora::platform {

// What the folder chooser gave: a folder, nothing (the person cancelled), or no answer at all
// (the dialog went away without one).
struct ChosenFolder {
  enum class Kind { picked, cancelled, vanished } kind = Kind::cancelled;
  std::filesystem::path path;  // picked
  QString error;               // picked, but the answer names no folder on this computer
};

// Opens the chooser over `parent` (may be null) in `start` (empty: where it likes) and waits for
// it on the GUI thread's event loop.
QCoro::Task<ChosenFolder> choose_folder(QWidget* parent, QString title, QString start);

}  // namespace vellora::platform
