#include "app.hpp"

#include "bridge/bridge.hpp"
#include "link/computer_json.hpp"
#include "link/question.hpp"
#include "platform/folders.hpp"
#include "platform/single_instance.hpp"
#include "platform/start_detached.hpp"
#include "platform/stop_signals.hpp"
#include "platform/web_engine.hpp"
#include "shell/messages.hpp"
#include "shell/page_script.hpp"
#include "shell/shell_commands.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <QThread>
#include <QWebEngineScriptCollection>
#include <cstdio>
#include <cstdlib>

namespace vellora {

App::App(const config::Config& config, AppOptions options)
    : m_config(config),
      m_options(std::move(options)),
      m_settings(platform::config_folder(config.identifier)) {}

App::~App() {
  // Blocking work still running (a save, a log entry) ends before the state it uses; a save waiting
  // for the sealing secret gives up, as this thread can't look for it any more.
  m_seal->stop_finding();
  m_pool.waitForDone();
  m_tray.reset();
  m_link.reset();
  // Pages go before the profile that they use.
  m_own_windows.reset();
  m_updates.reset();
  m_navigation.reset();
  m_main.reset();
  m_cookies.reset();
  delete m_profile;
}

std::expected<void, QString> App::setup() {
  auto workspace = shell::resolve_workspace_address(m_options.arguments, m_options.cv_url,
                                                    m_settings.saved_workspace(), m_config.hosts);
  if (!workspace) return std::unexpected(workspace.error());
  m_workspace = std::move(*workspace);
  for (const QString& line : m_workspace.warnings) std::fprintf(stderr, "%s\n", qPrintable(line));

  m_shell.target = m_workspace.target;
  const shell::SavedFlags flags = shell::read_saved_flags(m_settings);
  m_shell.notify = flags.notify;
  m_shell.apple_maps = flags.apple_maps;
  m_shell.told_tray = flags.told_tray;

  shell::register_shell_commands(
      m_registry, shell::ShellCommandContext{
                      m_shell,
                      m_settings,
                      *m_options.notifier,
                      // Linux has no per-window title-bar theme: the flag is kept, nothing changes.
                      nullptr,
                      m_options.restart,
                  });

  m_profile = platform::make_web_profile(m_config.identifier, QStringLiteral("vellora"));
  m_pages = new config::PageSchemeHandler(m_profile);
  m_profile->installUrlSchemeHandler(config::page_scheme, m_pages);
  // Before any page of the profile exists, so the cookies on disk are read before anything
  // changes them.
  m_cookies = std::make_unique<shell::CookieJar>(
      m_profile->cookieStore(), m_profile->isOffTheRecord() ? QString()
                                                            : m_profile->persistentStoragePath() +
                                                                  QStringLiteral("/Cookies"));
  shell::register_session_commands(m_registry, m_shell, *m_cookies, m_options.diagnostics);

  m_own_windows = std::make_unique<link::OwnWindows>(m_profile, m_config.capabilities, m_registry);
  link::register_question_commands(m_registry, m_station, *m_own_windows, m_shell);
  m_link = std::make_unique<link::ProgramLink>(m_station, m_config.identifier, *m_own_windows,
                                               &m_pool, m_seal, m_options.link_diagnostics);
  m_link->register_commands(m_registry, m_config.version.toStdString());
  m_access = std::make_shared<link::ComputerAccess>(link::ComputerAccess{
      m_link->app(), m_own_windows.get(), &m_shell, link::system_folder_chooser(), {}});
  link::register_computer_commands(m_registry, m_access);
  m_link->register_setup_commands(m_registry, m_grant,
                                  [this]() -> QWidget* { return m_main.get(); });

  m_main = std::make_unique<shell::MainWindow>(m_profile);
  const QString label = QString::fromLatin1(shell::main_window_label);
  bridge::attach_bridge(m_main->page(), label, m_config.capabilities, m_registry);
  m_main->page()->scripts().insert(shell::page_script(shell::PageScriptValues{
      m_workspace.target.toString(QUrl::FullyEncoded),
      m_workspace.first_run,
      false,
      m_config.version,
      m_config.hosts,
  }));

  m_navigation = std::make_unique<shell::Navigation>(
      shell::NavigationContext{m_shell, m_settings, *m_options.opener, m_profile,
                               !m_workspace.override, m_options.diagnostics});
  m_navigation->attach_main(m_main.get());

  // Commands and rules that reach the updater find it made: they come from pages, which run
  // only after set-up.
  m_navigation->set_ready_update(
      [this] { return m_updates ? m_updates->ready_version() : std::nullopt; });
  m_registry.add(QStringLiteral("update_restart"), [this](const bridge::Call& call) {
    const bridge::Responder respond = call.respond;
    if (!m_updates) return respond.resolve();
    QCoro::connect(m_updates->install_update(), this, [respond] { respond.resolve(); });
  });

  m_main->page()->load(config::local_page_url(QStringLiteral("index.html")));
  m_main->fit_and_show();
  start_link();

  // What the updater needs is made once the first page is on its way: its first check is 15 s
  // off, and the page needs none of it.
  if (!m_options.update_source)
    m_options.update_source =
        std::make_shared<shell::UpdaterSource>(shell::updater_config(m_config));
  m_updates = std::make_unique<shell::Updates>(
      m_options.update_source,
      shell::UpdatesContext{m_config.version, *m_options.notifier, m_options.restart,
                            [this](const QString& script) {
                              if (m_main) m_main->page()->runJavaScript(script);
                            },
                            nullptr, m_options.diagnostics});

  shell::attach_close_to_tray(m_main.get(), m_shell, m_settings, *m_options.notifier);
  m_tray = std::make_unique<shell::Tray>(
      shell::TrayContext{
          m_shell,
          m_settings,
          [this] { show_main(); },
          [this]() -> QWebEnginePage* { return m_main ? m_main->page() : nullptr; },
          m_options.restart,
          [this](const QUrl& address) { return m_options.opener->open(address).has_value(); },
      },
      shell::MenuStart{m_workspace.override, m_workspace.demo, m_config.hosts.live});
  m_navigation->register_workspace_items(m_tray->workspace_items());
  m_updates->set_item(m_tray->item(QString::fromLatin1(shell::menu_id::update)));
  m_tray->set_action(QString::fromLatin1(shell::menu_id::update),
                     [this] { m_updates->on_update_entry(); });
  m_tray->set_action(QString::fromLatin1(shell::menu_id::computer), [this] {
    // A window that can't be shown leaves nothing to do.
    (void)link::open_computer_window(*m_access);
  });
  m_updates->update_loop(m_options.first_update_check);
  if (auto shown = m_tray->show_icon(QIcon(QPixmap::fromImage(m_config.default_window_icon)));
      !shown)
    return std::unexpected(shown.error());
  return {};
}

void App::start_link() {
  // The sealing secret is looked up the first time a key is sealed or unsealed, on this thread.
  const QString identifier = m_config.identifier;
  const QPointer<QThreadPool> pool = &m_pool;
  const maps::LineSink diagnostics = m_options.link_diagnostics;
  m_seal->set_finder(this, [identifier, pool, diagnostics](link::KeySeal& seal) {
    return link::find_seal_secret(seal, identifier, platform::data_folder(identifier), pool,
                                  diagnostics);
  });
  QCoro::connect(link::load_computer_json(m_station, identifier, m_seal, pool, diagnostics), this,
                 [this](bool linked) {
                   if (linked) start_call_loop();
                 });
}

void App::start_call_loop() {
  if (m_link) m_link->start_call_loop();
}

std::optional<shell::WorkspaceItems> App::workspace_items() const {
  if (!m_tray) return std::nullopt;
  return m_tray->workspace_items();
}

void App::show_main() {
  if (m_main) m_main->bring_forward();
}

std::shared_ptr<updates::ReplacedProgram> App::take_replaced_program() {
  return m_options.update_source ? m_options.update_source->take_replaced() : nullptr;
}

namespace {

// The configuration is built on a thread of its own with a generous stack, as the web view's
// start-up does its own deep work on the main thread afterwards.
std::expected<config::Config, QString> build_config_on_thread() {
  std::optional<std::expected<config::Config, QString>> built;
  std::unique_ptr<QThread> thread(
      QThread::create([&built] { built = config::generated_context(); }));
  thread->setStackSize(8u * 1024u * 1024u);
  thread->start();
  thread->wait();
  if (!built) {
    std::fprintf(stderr, "%s\n", shell::messages::no_config_thread);
    std::exit(101);
  }
  return std::move(*built);
}

// What a restart starts: this program, with this run's arguments, and the program file that an
// installed update replaced (kept until the new one has started).
struct Again {
  QString program;
  QStringList arguments;
  std::shared_ptr<updates::ReplacedProgram> replaced;
};

// Set for the program started again in place of a new version that could not be started, so that
// it tells the person.
constexpr char update_did_not_start[] = "VELLORA_UPDATE_DID_NOT_START";

// The arguments after the program's name as it was started: the application object takes the
// options that Qt handles (-platform, -name, -qwindowtitle, ...) out of argv, and a restart hands
// them on all the same.
QStringList arguments_as_given(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(QString::fromLocal8Bit(argv[i]));
  return arguments;
}

// Everything of one run up to the end of its event loop. The application object, the web engine
// and the instance name are all gone when this returns, so a program started afterwards finds
// none of them in use. `again` is set when the run ended to start the program anew.
int run_until_done(int argc, char** argv, const AdjustOptions& adjust, bool tell_update_failed,
                   std::optional<Again>& again) {
  const QStringList given = arguments_as_given(argc, argv);
  config::register_page_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  // Taken now: after an update has replaced the program file, the running one has no name left.
  const QString program = QCoreApplication::applicationFilePath();
  // Closing the main window hides it in the tray; the program ends by Quit, never by the last
  // window going away.
  QApplication::setQuitOnLastWindowClosed(false);

  auto config = build_config_on_thread();
  if (!config) {
    std::fprintf(stderr, "%s\n", qPrintable(shell::messages::config_failed(config.error())));
    return 101;
  }
  QApplication::setApplicationName(config->product_name);
  QApplication::setApplicationVersion(config->version);
  QApplication::setDesktopFileName(config->identifier);
  if (!config->default_window_icon.isNull())
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(config->default_window_icon)));

  const QStringList arguments = QCoreApplication::arguments().mid(1);
  platform::SingleInstance instance(platform::SingleInstance::instance_name(
      config->identifier, platform::config_folder(config->identifier)));
  if (instance.acquire(arguments, QDir::currentPath()) ==
      platform::SingleInstance::Outcome::handed_over)
    return 0;

  bool restart = false;
  int status = 0;
  std::shared_ptr<updates::ReplacedProgram> replaced;
  {
    // A request to stop ends the event loop as Quit does, so that everything (a waiting or
    // arriving update among it) is taken down in order; the status names the signal, as a shell's
    // would. It outlives the App, so a second request during the teardown can't cut it short.
    platform::StopSignals stop([](int signal) { QCoreApplication::exit(128 + signal); });
    platform::DBusNotifier notifier(config->product_name);
    platform::DesktopOpener opener;
    AppOptions options;
    options.opener = &opener;
    options.arguments = arguments;
    if (qEnvironmentVariableIsSet("CV_URL")) options.cv_url = qgetenv("CV_URL");
    options.notifier = &notifier;
    // The one restart of the program: the workspace choices and an installed update all end here.
    options.restart = [&restart] {
      restart = true;
      QCoreApplication::exit(0);
    };
    if (adjust) adjust(*config, options);
    App app(*config, std::move(options));
    QObject::connect(&instance, &platform::SingleInstance::second_instance, &app,
                     [&app] { app.show_main(); });
    if (auto ready = app.setup(); !ready) {
      std::fprintf(stderr, "%s\n",
                   qPrintable(shell::messages::error_while_starting(ready.error())));
      return 1;
    }
    if (tell_update_failed) {
      const updates::Notification told = updates::install_failed_notification();
      notifier.show(told.title, told.body);
    }
    status = QApplication::exec();
    if (restart) replaced = app.take_replaced_program();
  }
  if (restart) again = Again{program, given, std::move(replaced)};
  return status;
}

// Starts the program again; whether a new process runs. When a newly installed version can't be
// started, the program it replaced is put back and started instead, and tells the person.
bool start_again(Again& again) {
  std::vector<std::string> environment = platform::environment_as_given();
  auto started = platform::start_detached(again.program, again.arguments, environment);
  if (!started && again.replaced) {
    std::fprintf(stderr, "%s\n",
                 qPrintable(updates::install_failed_line(
                     shell::messages::new_version_did_not_start(started.error()))));
    if (const auto back = again.replaced->put_back(); back) {
      environment.push_back(std::string(update_did_not_start) + "=1");
      started = platform::start_detached(again.program, again.arguments, environment);
    } else {
      std::fprintf(stderr, "%s\n", qPrintable(updates::install_failed_line(back.error())));
    }
  }
  // Let go only now that a new process runs (or none can).
  again.replaced.reset();
  if (!started) {
    std::fprintf(stderr, "%s\n", qPrintable(shell::messages::restart_failed(started.error())));
    return false;
  }
  return true;
}

}  // namespace

int run(int argc, char** argv, const AdjustOptions& adjust) {
  platform::prepare_web_engine_environment(argc, argv);
  const bool tell_update_failed = qEnvironmentVariableIsSet(update_did_not_start);
  qunsetenv(update_did_not_start);
  std::optional<Again> again;
  const int status = run_until_done(argc, argv, adjust, tell_update_failed, again);
  // The process ends with success only when a new one runs in its place.
  if (again && !start_again(*again)) return 1;
  return status;
}

}  // namespace vellora
