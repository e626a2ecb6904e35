// Showing a file or folder in the file manager: the freedesktop FileManager1 service's ShowItems
// over D-Bus (the file's folder opens with the file selected); when no file manager answers, the
// folder opens in the default program instead.
#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QString>
#include <filesystem>
#include <functional>
#include <optional>

namespace vellora::platform {

// Nothing when it was shown, else why not. `open_folder` opens a folder in the default program
// (nothing, or why it can't); runs on the GUI thread.
QCoro::Task<std::optional<QString>> show_in_file_manager(
    std::filesystem::path target, QDBusConnection bus,
    std::function<std::optional<QString>(const std::filesystem::path& folder)> open_folder);

// The folder through xdg-open.
std::optional<QString> open_folder_in_default_program(const std::filesystem::path& folder);

}  // namespace vellora::platform
