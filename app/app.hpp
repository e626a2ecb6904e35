// The program: start-up (`run`) and the set-up of everything the person sees (`App::setup`).
#pragma once

#include "bridge/registry.hpp"
#include "bridge/shell_state.hpp"
#include "config/config.hpp"
#include "config/page_scheme.hpp"
#include "link/computer_access.hpp"
#include "link/desk.hpp"
#include "link/key_seal.hpp"
#include "link/own_windows.hpp"
#include "link/program_link.hpp"
#include "platform/notifications.hpp"
#include "platform/opener.hpp"
#include "shell/main_window.hpp"
#include "shell/navigation_window.hpp"
#include "shell/session_carry.hpp"
#include "shell/settings.hpp"
#include "shell/tray.hpp"
#include "shell/updates_window.hpp"
#include "shell/workspace_address.hpp"

#include <QObject>
#include <QStringList>
#include <QThreadPool>
#include <QWebEngineProfile>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace vellora {

struct AppOptions {
  QStringList arguments;             // the program's arguments after its name
  std::optional<QByteArray> cv_url;  // CV_URL, when set
  platform::Notifier* notifier = nullptr;
  platform::Opener* opener = nullptr;
  std::function<void()> restart;  // starts the program again with the same arguments
  // The updater service; the compiled configuration's when none is given.
  std::shared_ptr<shell::UpdateSource> update_source;
  // When the periodic update check first runs.
  std::chrono::milliseconds first_update_check = std::chrono::seconds(15);
  // Standard-error lines of the window rules, the session carry and the updates.
  maps::LineSink diagnostics = maps::write_line_to_stderr;
  // Standard-error lines of the computer link (computer.json, the keyring).
  maps::LineSink link_diagnostics = maps::write_line_to_stderr;
};

class App : public QObject {
  Q_OBJECT
 public:
  App(const config::Config& config, AppOptions options);
  ~App() override;

  // Set-up, once the event loop is ready. An error stops the program.
  std::expected<void, QString> setup();

  // Brings the main window forward (a second start, later the tray).
  void show_main();

  const config::Config& config() const { return m_config; }
  const shell::Settings& settings() const { return m_settings; }
  bridge::Shell& shell() { return m_shell; }
  bridge::Registry& registry() { return m_registry; }
  const shell::WorkspaceAddress& workspace() const { return m_workspace; }
  shell::MainWindow* main_window() const { return m_main.get(); }
  shell::Tray* tray() const { return m_tray.get(); }
  // The tray menu's workspace items; nothing before the menu is built.
  std::optional<shell::WorkspaceItems> workspace_items() const;
  QWebEngineProfile* profile() const { return m_profile; }
  shell::Navigation& navigation() { return *m_navigation; }
  shell::Updates& updates() { return *m_updates; }
  shell::CookieJar& cookie_jar() { return *m_cookies; }
  // The computer link's shared state, made once with the App and kept for its life.
  desk::Station& station() { return m_station; }
  // The computer link's own windows (the question window, the computer access window).
  link::OwnWindows& own_windows() { return *m_own_windows; }
  // The computer link's running parts (its pool, linking, the call loop).
  link::ProgramLink& program_link() { return *m_link; }
  // The computer access window's parts; tests replace its folder chooser.
  const std::shared_ptr<link::ComputerAccess>& computer_access() const { return m_access; }
  // The folder picked for set-up (none until the person picks one).
  const computer::Grant& grant() const { return m_grant; }
  // Seals the device key in computer.json; its secret is looked up when first needed.
  const std::shared_ptr<link::KeySeal>& key_seal() const { return m_seal; }
  // The pool for blocking work (files, processes): never the GUI thread.
  QThreadPool* pool() { return &m_pool; }
  // The program file that an installed update replaced, kept until the new program has started.
  std::shared_ptr<updates::ReplacedProgram> take_replaced_program();

 private:
  const config::Config& m_config;
  AppOptions m_options;
  shell::Settings m_settings;
  bridge::Shell m_shell;
  desk::Station m_station;
  // The folder picked for set-up: empty from the start, before any command can arrive.
  computer::Grant m_grant;
  std::shared_ptr<link::KeySeal> m_seal = std::make_shared<link::KeySeal>();
  QThreadPool m_pool;
  bridge::Registry m_registry;
  shell::WorkspaceAddress m_workspace;
  QWebEngineProfile* m_profile = nullptr;
  config::PageSchemeHandler* m_pages = nullptr;
  std::unique_ptr<shell::MainWindow> m_main;
  std::unique_ptr<shell::CookieJar> m_cookies;
  std::unique_ptr<shell::Navigation> m_navigation;
  std::unique_ptr<shell::Updates> m_updates;
  std::unique_ptr<shell::Tray> m_tray;
  std::unique_ptr<link::OwnWindows> m_own_windows;
  std::unique_ptr<link::ProgramLink> m_link;
  std::shared_ptr<link::ComputerAccess> m_access;

  // The computer link at set-up: how the sealing secret is found, and computer.json into the Desk.
  void start_link();
  // Runs when computer.json held a link: the call loop for that link starts here.
  void start_call_loop();
};

// The program's entry: builds the configuration, becomes the single running instance (or hands over
// to it), sets up and runs the event loop. Returns the process's exit status.
// `adjust` lets a test build of the program change the options before set-up (its update service,
// how soon it first checks).
using AdjustOptions = std::function<void(const config::Config&, AppOptions&)>;
int run(int argc, char** argv, const AdjustOptions& adjust = {});

}  // namespace vellora
