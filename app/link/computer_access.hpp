// The computer access window (label `computer`, page computer.html), where the person decides what
// VELL may open on this computer, and the commands behind it: `desk_open` for the workspace page,
// `desk_view`, `desk_pick`, `desk_save`, `desk_forget` and `desk_close` for the window's own page.
//
// Threads: the window, the chooser and the command bodies run on the GUI thread (the bodies as
// coroutines that wait without blocking it); folder checks, computer.json and the action log run
// on the link's pool. The Desk lock is held only while copying from or changing the Desk.
#pragma once

#include "bridge/registry.hpp"
#include "bridge/shell_state.hpp"
#include "core/one_shot.hpp"
#include "link/desk.hpp"
#include "link/link_app.hpp"
#include "link/linking.hpp"
#include "link/own_windows.hpp"
#include "platform/folder_chooser.hpp"

#include <QCoro/QCoroTask>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vellora::link {

inline constexpr char computer_window_label[] = "computer";
inline constexpr char computer_page[] = "computer.html";
inline constexpr QSize computer_window_size{760, 860};
inline constexpr QSize computer_window_minimum{560, 520};

// A folder chooser that accepts several folders: it shows itself over `parent` (may be null) with
// `title` and answers the chosen folders, nothing when the person cancels, or no answer at all.
using FolderChooser =
    std::function<QCoro::Task<platform::ChosenFolders>(QWidget* parent, QString title)>;

// The platform's folder chooser for several folders, starting in the home folder.
FolderChooser system_folder_chooser();

// What the window and its commands work with. `app` also serves linking and the call loop.
struct ComputerAccess {
  std::shared_ptr<const LinkApp> app;
  OwnWindows* windows = nullptr;
  const bridge::Shell* shell = nullptr;  // the night flag
  FolderChooser chooser;                 // replaced by tests
  ClientLimits company_log;              // limits of the company-log posts
};

// Shows the window, making it when needed (sized, confined to our pages, fitted to the screen, its
// closing answering every waiting `desk_open`); the framework's text on failure.
std::expected<void, QString> open_computer_window(const ComputerAccess& access);
// Asks the window to close when it is open; its closing answers the waiters.
void close_computer_window(OwnWindows& windows);

// The closing of the window: every waiting `desk_open` gets whether anything is open now. Does
// nothing with a broken Desk.
void answer_window_waiters(const desk::Station& station);

// The view object of `desk_view`, from one look at the Desk.
std::expected<nlohmann::json, QString> desk_view(const desk::Station& station, bool night,
                                                 const std::string& own_name);

// "Opened ..." or "Closed everything on this computer" for a new choice.
std::string summary_line(const std::vector<desk::FolderGrant>& folders,
                         const std::optional<desk::Level>& whole);

struct Opened {
  std::optional<QString> error;
  bool open = false;  // anything open when the window closed
};
QCoro::Task<Opened> desk_open(std::shared_ptr<const ComputerAccess> access);

struct PickedFolders {
  std::optional<QString> error;
  nlohmann::json folders = nlohmann::json::array();  // [{path, name}]
};
QCoro::Task<PickedFolders> desk_pick(std::shared_ptr<const ComputerAccess> access);

// Checks and stores the person's choice, saves computer.json, writes `access_set`, posts the
// company-log lines and closes the window.
QCoro::Task<Done> desk_save(std::shared_ptr<const ComputerAccess> access, desk::Picked picked);
// Takes back the remembered "always" answer at `index`; an index past the end changes nothing.
QCoro::Task<Done> desk_forget(std::shared_ptr<const ComputerAccess> access, std::uint64_t index);

// `desk_open`, `desk_view`, `desk_pick`, `desk_save`, `desk_forget` and `desk_close`.
void register_computer_commands(bridge::Registry& registry,
                                std::shared_ptr<const ComputerAccess> access);

}  // namespace vellora::link
