// What linking, the call loop and running one call need of the program: the link's shared state,
// the pool for blocking work, the program's folders, the question window, the action log, the
// saving of computer.json, the standard-error lines and the length of the link's pauses. The
// program fills it once at set-up; tests fill it with their own parts.
#pragma once

#include "core/maps.hpp"
#include "link/client.hpp"
#include "link/desk.hpp"

#include <QString>
#include <QThreadPool>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::link {

using Client = std::shared_ptr<DeskClient>;

struct AppFolders {
  std::filesystem::path data;    // computer.json, audit, earlier-versions, scratch
  std::filesystem::path config;  // the setting files
};

struct LinkApp {
  desk::Station station;
  // Planning and carrying out calls; never the window's thread.
  QThreadPool* pool = nullptr;
  // The program's data and configuration folders, or the path service's error text.
  std::function<std::expected<AppFolders, QString>()> folders;

  // The pending question: put into the Desk in place of any earlier one (whose channel closes),
  // or the broken-Desk text.
  std::function<std::expected<void, QString>(desk::Question question)> store_question;
  // The question window: opens the `ask` window sized for the question's detail, or the
  // framework's error text; closes the pending question (any, or only the one with that id) with
  // a text for its waiting call, removing the window.
  std::function<std::expected<void, QString>(std::string_view detail)> open_question_window;
  std::function<void(const std::optional<std::string>& id, const std::string& text)> close_question;

  // One action-log entry.
  std::function<std::expected<void, QString>(std::string_view kind, nlohmann::json data)>
      log_action;
  // The Desk's saved part to computer.json.
  std::function<std::expected<void, QString>()> save_computer_json;
  // Whether a new device key can be kept sealed in computer.json; the person's sentence when not.
  // Blocking (it may wait for the keyring): on the pool only.
  std::function<std::expected<void, QString>()> ready_to_seal = [] {
    return std::expected<void, QString>();
  };
  // A new workspace client (user agent, time limits, no redirects), or the library's error text.
  std::function<std::expected<Client, QString>()> desk_client;
  // The computer's name towards the workspace.
  std::function<std::string()> device_name;

  // One line to standard error.
  maps::LineSink diagnostics = maps::write_line_to_stderr;
  // How long a pause of the link (back-off, the still-wanted checks, the result post's waits)
  // really lasts: as asked in the program; tests shorten and record them.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> pause =
      [](std::chrono::milliseconds asked) { return asked; };
};

}  // namespace vellora::link
