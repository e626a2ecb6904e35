// Test support: temporary XDG folders, bounded waits, pages driven by script, a scripted fake
// workspace, the fake notification service, and a set-up program.
#pragma once

#include "app.hpp"
#include "config/config.hpp"
#include "platform/notifications.hpp"

#include <httplib.h>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QVariant>
#include <QWebEnginePage>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vellora::test {

struct Program;

// Points every XDG base folder (and HOME) at a fresh temporary folder for the life of the object.
class TempXdg {
 public:
  TempXdg();
  ~TempXdg();
  QString root() const { return m_dir.path(); }
  QString config_home() const { return m_dir.path() + QStringLiteral("/config"); }
  // The program's own configuration folder inside it.
  QString app_config() const;
  void write_setting(const QString& key, const QByteArray& bytes) const;
  std::optional<QByteArray> setting(const QString& key) const;
  QProcessEnvironment environment() const;

 private:
  QTemporaryDir m_dir;
  std::vector<std::pair<QByteArray, std::optional<QByteArray>>> m_saved;
};

// Runs the event loop until `done` holds or `timeout_ms` passes; returns whether it held.
bool wait_until(const std::function<bool()>& done, int timeout_ms);

// A page function of one element: true when every character of it that is drawn stands to the
// right of the one before it on its line, so the text reads left to right in the order it will be
// acted on.
inline constexpr const char* reads_in_order = R"JS(((el) => {
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  let previous = null;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let i = 0; i < node.length; ++i) {
      if (/\s/.test(node.data[i])) continue;
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const box = range.getBoundingClientRect();
      if (box.width === 0) continue;
      if (previous && Math.abs(box.top - previous.top) < 2 && box.left < previous.left) return false;
      previous = box;
    }
  }
  return true;
}))JS";

// The value of a script in the page's main world, or nothing on time-out.
std::optional<QVariant> eval_js(QWebEnginePage* page, const QString& script, int timeout_ms = 5000);

struct Settled {
  bool ok = false;
  QString value;  // the result as JSON text, or the rejection's text
};
// Awaits a script expression that yields a promise.
std::optional<Settled> eval_promise(QWebEnginePage* page, const QString& expression,
                                    int timeout_ms = 5000);

// The text of the page's visible section of the start page, trimmed.
QString visible_text(QWebEnginePage* page);

// A workspace on 127.0.0.1 at a free port, served from a background thread.
class FakeWorkspace {
 public:
  explicit FakeWorkspace(int port = 0);
  ~FakeWorkspace();
  int port() const { return m_port; }
  QString url() const;
  httplib::Server& server() { return m_server; }
  // Request paths seen so far, in order.
  std::vector<std::string> paths() const;
  // The requests seen so far, in order, with the client's port, which tells its connection.
  struct Seen {
    std::string method;
    std::string path;
    int client_port = 0;
  };
  std::vector<Seen> requests() const;
  int count(const std::string& path) const;
  // "/" answers a workspace page that reports itself loaded by fetching "/loaded".
  void serve_workspace_page();
  void start();

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<Seen> m_requests;
};

// The development workspace (tools/dev-workspace) as a process on a free port of its own.
class DevWorkspace {
 public:
  DevWorkspace();
  ~DevWorkspace();
  QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(m_port); }
  int port() const { return m_port; }
  // POST to a development route (with a JSON body, if given); the answer's body.
  std::string post(const std::string& path, const std::string& body = {}) const;
  void add(const char* kind, int count = 1) const;
  // How often a page has read the ticket feed so far (-1 when the workspace does not answer).
  int feed_reads() const;

 private:
  QProcess m_process;
  int m_port = 0;
};

// An https server on 127.0.0.1 at a free port with a certificate made for this test run. The
// example hosts reach it through the web view's host rules (test_main.cpp), which also accept its
// certificate; addresses on it name the port: https://<host>:<port>/...
class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  int port() const { return m_port; }
  QString url(const QString& host, const QString& path = QStringLiteral("/")) const;
  httplib::SSLServer& server() { return *m_server; }
  // The servers' certificate (its own authority), valid for 127.0.0.1.
  static QString certificate_path();
  void start();

 private:
  std::unique_ptr<httplib::SSLServer> m_server;
  int m_port = 0;
  std::thread m_thread;
};

// Runs `source` in the main world of every page of the program's profile at document creation
// (a test clock in front of a page's own timers).
void add_test_clock(Program& program, const char* source);

// An update feed on a local https server: a release key made with minisign for this feed alone,
// `latest.json` offering a release for linux-x86_64, and the release file signed for its version
// and platform.
class ReleaseFeed {
 public:
  ReleaseFeed();
  ~ReleaseFeed();
  // Offers `file` as release `version`.
  void publish(const QString& version, const QByteArray& file);
  // From now on the release file stops after its first `bytes` bytes and the transfer is held
  // open (a release still arriving) until the feed goes.
  void hold_release_after(qsizetype bytes);
  QUrl feed() const;
  // The release key as the configuration carries it: the public-key file in base64.
  QByteArray pubkey() const;
  // The updater's settings for this feed: the test configuration's version, the feed's
  // certificate trusted, `program` the file an install replaces.
  updates::UpdaterConfig updater_config(const QString& program) const;
  int requests(const std::string& path) const;

 private:
  QTemporaryDir m_keys;
  mutable std::mutex m_mutex;
  std::string m_manifest;
  std::string m_release;
  std::vector<std::string> m_paths;
  std::optional<std::size_t> m_hold_after;
  std::atomic<bool> m_ending = false;
  HttpsServer m_server;  // last: it stops before what its handler uses goes
};

// Loads an address in the page and waits (bounded) for the load to end; whether it succeeded.
bool load_and_wait(QWebEnginePage* page, const QUrl& address, int timeout_ms = 30000);

// A port that nothing listens on right now.
int free_port();

// The fake notification service on the session bus, recording into a file.
class FakeNotificationService {
 public:
  FakeNotificationService();
  ~FakeNotificationService();
  bool running() const;
  std::vector<QJsonObject> received() const;

 private:
  QTemporaryDir m_dir;
  QProcess m_process;
};

class RecordingNotifier final : public platform::Notifier {
 public:
  void show(const QString& title, const QString& body) override { shown.push_back({title, body}); }
  std::vector<std::pair<QString, QString>> shown;
};

// Records what would have gone to the default program; fails when `failure` is set.
class RecordingOpener final : public platform::Opener {
 public:
  std::expected<void, QString> open(const QUrl& address) override {
    opened.push_back(address);
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::vector<QUrl> opened;
  std::optional<QString> failure;
};

// An update service answering from a script: each check takes the next outcome (up to date
// when none is left); installs succeed unless `install_failure` is set.
class ScriptedUpdates final : public shell::UpdateSource {
 public:
  using Outcome = std::expected<std::optional<QString>, QString>;  // a version, none, or a failure
  QCoro::Task<std::expected<std::optional<shell::ReadyUpdate>, QString>> check_and_download()
      override;
  std::expected<void, QString> install(const shell::ReadyUpdate& update) override;
  std::vector<Outcome> outcomes;
  std::chrono::milliseconds delay{0};  // how long each check takes
  int checks = 0;
  std::vector<QString> installed;
  std::optional<QString> install_failure;
};

const config::Config& test_config();

// A program set up with the given arguments and CV_URL, with its restart recorded.
struct Program {
  // `source`: the update service; the scripted `updates` when none is given.
  explicit Program(QStringList arguments, std::optional<QByteArray> cv_url = std::nullopt,
                   platform::Notifier* notifier = nullptr,
                   std::shared_ptr<shell::UpdateSource> source = nullptr);
  ~Program();
  QWebEnginePage* page() const { return app->main_window()->page(); }
  std::expected<void, QString> ready;
  RecordingNotifier own_notifier;
  RecordingOpener opener;
  std::shared_ptr<ScriptedUpdates> updates = std::make_shared<ScriptedUpdates>();
  QStringList lines;       // standard-error lines of the window rules, the carry and the updates
  QStringList link_lines;  // standard-error lines of the computer link
  int restarts = 0;
  std::unique_ptr<vellora::App> app;
};

// A program on a fake workspace that serves the workspace page, once the page has loaded there.
struct ProgramOnWorkspace {
  ProgramOnWorkspace();
  TempXdg xdg;
  FakeWorkspace ws;
  std::optional<Program> program;
  bool loaded = false;  // the workspace page loaded in the main window in time
};

}  // namespace vellora::test
