// The folder chooser: Qt's folder dialog, opened without blocking the event loop. One folder may
// come from the desktop portal's dialog where the platform theme uses one; several folders at once
// come from Qt's own dialog, since the native ones hand back one folder only.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <vector>

namespace vellora::platform {

// What the folder chooser gave: folders, nothing (the person cancelled), or no answer at all (the
// dialog went away without one).
struct ChosenFolders {
  enum class Kind { picked, cancelled, vanished } kind = Kind::cancelled;
  std::vector<std::filesystem::path> paths;  // picked, in the order the dialog gave them
  QString error;  // picked, but an answer names no folder on this computer
};

enum class Folders { one, several };

// Opens the chooser over `parent` (may be null) in `start`, or in the home folder when `start` is
// empty, and waits for it on the GUI thread's event loop. With `several`, folders can be selected
// together and Enter chooses what is selected.
QCoro::Task<ChosenFolders> choose_folders(QWidget* parent, QString title, QString start,
                                          Folders how);

}  // namespace vellora::platform
