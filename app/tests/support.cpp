/*
 * Builds the surroundings the tests run in: temporary base folders, HTTP and HTTPS servers, child
 * processes, a signed release feed and the program itself inside the test process. Waiting for the
 * program or a page goes through wait_until, which keeps the Qt event loop turning so that web
 * view callbacks can arrive. The httplib servers answer on threads of their own and share their
 * request lists with the test thread under a mutex. Order matters: the temporary folders come
 * before the program that reads their variables, and routes are registered before a server starts.
 * Where a server or tool can't be set up, qFatal ends the whole run.
 */
#include "support.hpp"

#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace vellora::test {

namespace {
// The two lists are paired by index: XDG_CONFIG_HOME, at 1, gets the folder "config", at 1. A new
// entry has to go into both at the same place.
const char* const xdg_names[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
const char* const xdg_folders[] = {"home", "config", "data", "cache"};
}  // namespace

// Each old value is saved before it is replaced, with nullopt for a variable that was not set, so
// the destructor can tell unset from empty. The variables belong to the whole process, so a
// program has to be built after this object to see the temporary folders.
TempXdg::TempXdg() {
  for (std::size_t i = 0; i < std::size(xdg_names); ++i) {
    m_saved.emplace_back(xdg_names[i], qEnvironmentVariableIsSet(xdg_names[i])
                                           ? std::optional<QByteArray>(qgetenv(xdg_names[i]))
                                           : std::nullopt);
    const QString folder = m_dir.path() + QLatin1Char('/') + QLatin1String(xdg_folders[i]);
    QDir().mkpath(folder);
    qputenv(xdg_names[i], folder.toLocal8Bit());
  }
}

// A variable that was unset before is removed again, not left as an empty string.
TempXdg::~TempXdg() {
  for (const auto& [name, value] : m_saved) {
    if (value)
      qputenv(name.constData(), *value);
    else
      qunsetenv(name.constData());
  }
}

QString TempXdg::app_config() const {
  return platform::config_folder(test_config().identifier);
}

// Writes the bytes exactly as given, with no line end added, and replaces an earlier value. The
// folder is made first because a test may call this before any program has run.
void TempXdg::write_setting(const QString& key, const QByteArray& bytes) const {
  QDir().mkpath(app_config());
  QFile file(app_config() + QLatin1Char('/') + key);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
    qFatal("cannot write a test setting");
}

// A file that can't be opened, such as a missing one, gives nullopt; an empty file gives an empty
// array. Tests use the difference to check that nothing was saved.
std::optional<QByteArray> TempXdg::setting(const QString& key) const {
  QFile file(app_config() + QLatin1Char('/') + key);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll();
}

// The snapshot is taken at the call, so while this object lives it carries the temporary folders
// on to a child process.
QProcessEnvironment TempXdg::environment() const {
  return QProcessEnvironment::systemEnvironment();
}

// Tests the condition before the clock, so it is tried at least once even with a timeout of 0, and
// once more after the last pause. The condition may itself wait, as eval_js does; the limit is not
// looked at during that time, so the whole wait can last longer than timeout_ms.
bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    // A nested event loop instead of a sleep: the callbacks being waited for are delivered on this
    // thread, and a sleep would hold them up. It turns for about 20 ms between two tests of the
    // condition.
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// Turns the asynchronous answer of the web view into a return value. nullopt means that no answer
// came in time; a script that yields null or undefined still counts as an answer, with an empty
// QVariant inside the optional.
std::optional<QVariant> eval_js(QWebEnginePage* page, const QString& script, int timeout_ms) {
  // Shared with the callback, which may still run after a time-out, when this function has
  // returned and its locals are gone.
  auto result = std::make_shared<std::optional<QVariant>>();
  page->runJavaScript(script, [result](const QVariant& value) { *result = value; });
  if (!wait_until([&] { return result->has_value(); }, timeout_ms)) return std::nullopt;
  return **result;
}

// runJavaScript does not wait for a promise, so the script stores the outcome in a window property
// and this function polls for it. The expression runs inside then(), so an exception thrown at
// once ends as a rejection too. If the page moves to another document before the outcome is read,
// the property is gone and the result is nullopt.
std::optional<Settled> eval_promise(QWebEnginePage* page, const QString& expression,
                                    int timeout_ms) {
  static int counter = 0;
  // A new name for each call, so an outcome left by an earlier or late promise is never taken for
  // this one.
  const QString slot = QStringLiteral("__settled_%1").arg(++counter);
  eval_js(page,
          QStringLiteral(
              "Promise.resolve().then(() => (%1)).then("
              "v => { window.%2 = {ok: true, value: JSON.stringify(v === undefined ? null : v)}; },"
              "e => { window.%2 = {ok: false, value: String(e)}; }); 0")
              .arg(expression, slot));
  std::optional<Settled> settled;
  wait_until(
      [&] {
        // Once settled, the property holds an object, which counts as true in JavaScript even when
        // its ok is false, so a rejection is not mistaken for "not yet".
        const auto value = eval_js(page, QStringLiteral("window.%1 || null").arg(slot));
        if (!value || value->isNull()) return false;
        const QVariantMap map = value->toMap();
        settled = Settled{map.value(QStringLiteral("ok")).toBool(),
                          map.value(QStringLiteral("value")).toString()};
        return true;
      },
      timeout_ms);
  return settled;
}

// Takes the first section of main without the hidden attribute and squeezes each run of white
// space into one space: "a", a line break and "b" become "a b". No such section and no answer from
// the page both give an empty string.
QString visible_text(QWebEnginePage* page) {
  const auto text = eval_js(
      page,
      QStringLiteral(
          "(() => { const s = [...document.querySelectorAll('main section')].find(e => !e.hidden);"
          " return s ? s.innerText.replace(/\\s+/g, ' ').trim() : ''; })()"));
  return text ? text->toString() : QString();
}

// Binds already here, so url() is valid before start() is called. Port 0 lets the system choose.
// The logger runs on the server's threads, hence the lock around the list.
FakeWorkspace::FakeWorkspace(int port) {
  m_server.set_logger([this](const httplib::Request& request, const httplib::Response&) {
    std::lock_guard lock(m_mutex);
    m_requests.push_back({request.method, request.path, request.remote_port});
  });
  if (port == 0)
    m_port = m_server.bind_to_any_port("127.0.0.1");
  else
    m_port = m_server.bind_to_port("127.0.0.1", port) ? port : -1;
  // bind_to_any_port reports failure as a negative number and bind_to_port as false, which was
  // turned into -1 above, so one test covers both.
  if (m_port <= 0) qFatal("cannot bind the fake workspace");
}

// The page's script fetches /loaded, so a count of 1 there tells that the page ran. httplib
// answers HEAD with the handler of GET, so the route for "/" also serves the program's check.
void FakeWorkspace::serve_workspace_page() {
  m_server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><title>ws</title><script>fetch('/loaded');</script><p>workspace</p>",
        "text/html");
  });
  m_server.Get("/loaded", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "text/plain");
  });
}

// Returns only once the server is running, so that stop() in the destructor has a running server
// to end and the join after it can finish.
void FakeWorkspace::start() {
  m_thread = std::thread([this] { m_server.listen_after_bind(); });
  while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeWorkspace::~FakeWorkspace() {
  m_server.stop();
  // A server that was never started has no thread to join. One that was started must be joined, as
  // destroying a joinable std::thread ends the process.
  if (m_thread.joinable()) m_thread.join();
}

QString FakeWorkspace::url() const {
  return QStringLiteral("http://127.0.0.1:%1/").arg(m_port);
}

std::vector<std::string> FakeWorkspace::paths() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> paths;
  for (const Seen& seen : m_requests) paths.push_back(seen.path);
  return paths;
}

// Returns a copy, as the server may add to the list as soon as the lock is released.
std::vector<FakeWorkspace::Seen> FakeWorkspace::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

// Counts every method for an exact path: HEAD / followed by GET / gives 2 for "/".
int FakeWorkspace::count(const std::string& path) const {
  std::lock_guard lock(m_mutex);
  return int(std::ranges::count(m_requests, path, &Seen::path));
}

namespace {

// One key and certificate per test process, made with openssl.
const QTemporaryDir& tls_folder() {
  // Made at the first call and shared from then on; the initialisation of a static runs once even
  // if threads meet here. The folder object is never deleted, so the files stay in place for every
  // server of the process.
  static const QTemporaryDir* folder = [] {
    auto* dir = new QTemporaryDir();
    QProcess openssl;
    openssl.setWorkingDirectory(dir->path());
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                   QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), QStringLiteral("key.pem"), QStringLiteral("-out"),
                   QStringLiteral("cert.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=vellora test"),
                   // So that Qt's own clients (the updater) can trust it for 127.0.0.1 as well.
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
    // waitForFinished is also false when the program could not be started, so a computer without
    // openssl ends up here too.
    if (!openssl.waitForFinished(20000) || openssl.exitCode() != 0)
      qFatal("openssl could not make a test certificate");
    return dir;
  }();
  return *folder;
}

}  // namespace

// Loads the shared certificate and binds, but does not serve yet: the owner registers its routes
// first and then calls start().
HttpsServer::HttpsServer() {
  const QTemporaryDir& tls = tls_folder();
  m_server = std::make_unique<httplib::SSLServer>(
      tls.filePath(QStringLiteral("cert.pem")).toLocal8Bit().constData(),
      tls.filePath(QStringLiteral("key.pem")).toLocal8Bit().constData());
  if (!m_server->is_valid()) qFatal("the test https server has no usable certificate");
  m_port = m_server->bind_to_any_port("127.0.0.1");
  if (m_port <= 0) qFatal("cannot bind the test https server");
}

HttpsServer::~HttpsServer() {
  m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

void HttpsServer::start() {
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Makes the certificate if no server has done so yet, so the path can be asked for at any time.
QString HttpsServer::certificate_path() {
  return tls_folder().filePath(QStringLiteral("cert.pem"));
}

QString HttpsServer::url(const QString& host, const QString& path) const {
  return QStringLiteral("https://%1:%2%3").arg(host).arg(m_port).arg(path);
}

namespace {

// Runs a tool to completion; a failure ends the test run, as nothing can work without it.
QByteArray run_tool(const QString& program, const QStringList& arguments, const QString& folder) {
  QProcess process;
  process.setWorkingDirectory(folder);
  // A tool that asks a question reads the end of input at once instead of waiting for someone to
  // type.
  process.setStandardInputFile(QProcess::nullDevice());
  process.start(program, arguments);
  // The exit code means something only after a normal exit, so a crash is tested for separately.
  if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0)
    qFatal("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
  return process.readAllStandardOutput();
}

QByteArray file_bytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) qFatal("cannot read %s", qPrintable(path));
  return file.readAll();
}

}  // namespace

// Makes a fresh key pair without a password (-W), so that publish() can sign unattended, then
// serves the manifest and the release file. Until the first publish() both are whatever their
// members start with.
ReleaseFeed::ReleaseFeed() {
  run_tool(QStringLiteral("minisign"),
           {QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"),
            QStringLiteral("release.pub"), QStringLiteral("-s"), QStringLiteral("release.key")},
           m_keys.path());
  // One route for every path, so requests that end in 404 are counted as well. The lock covers the
  // whole choice of an answer, because the test thread changes the manifest, the release and the
  // hold while the server runs.
  m_server.server().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(m_mutex);
    m_paths.push_back(request.path);
    if (request.path == "/latest.json")
      response.set_content(m_manifest, "application/json");
    else if (request.path == "/release" && m_hold_after)
      response.set_content_provider(
          m_release.size(), "application/octet-stream",
          [this, release = m_release, hold = *m_hold_after](std::size_t offset, std::size_t length,
                                                            httplib::DataSink& sink) {
            // With a hold of 1000 and a release of 5000 bytes, the first call writes min(5000,
            // 1000) = 1000 bytes. The next call comes with offset 1000 and goes on to the waiting
            // loop. The client was promised 5000 bytes, so for it the download is stalled. Release
            // and hold are copies, as this runs after the handler has let go of the lock.
            if (offset < hold)
              return sink.write(release.data() + offset, std::min(length, hold - offset));
            while (!m_ending && sink.is_writable())
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Breaks the response off, once the feed is ending or the client has gone.
            return false;
          });
    else if (request.path == "/release")
      response.set_content(m_release, "application/octet-stream");
    else
      response.status = 404;
  });
  // Last, as the route must be in place before the server takes requests.
  m_server.start();
}

// Runs before the members are destroyed. The server's destructor joins its thread, which can't
// finish while a held response is still in its loop.
ReleaseFeed::~ReleaseFeed() {
  m_ending = true;
}

// Applies to requests that come after it; a response under way keeps the value it began with.
void ReleaseFeed::hold_release_after(qsizetype bytes) {
  std::lock_guard lock(m_mutex);
  m_hold_after = std::size_t(bytes);
}

// Signs the file on disk first and then swaps manifest and release under one lock. The lock is not
// held while minisign runs, so the server goes on answering with the earlier release.
void ReleaseFeed::publish(const QString& version, const QByteArray& file) {
  const QString path = m_keys.filePath(QStringLiteral("release"));
  {
    // The inner scope closes the file, so all its bytes are written out before minisign reads it.
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(file) != file.size())
      qFatal("cannot write the release file");
  }
  run_tool(QStringLiteral("minisign"),
           {QStringLiteral("-S"), QStringLiteral("-s"), QStringLiteral("release.key"),
            QStringLiteral("-m"), path, QStringLiteral("-t"),
            QStringLiteral("version:%1 platform:linux-x86_64").arg(version)},
           m_keys.path());
  // minisign puts the signature beside the file, with .minisig added to the name. The manifest
  // carries that whole file in base64, not just its signature line.
  const QByteArray signature = file_bytes(path + QStringLiteral(".minisig"));
  const QJsonObject manifest{
      {QStringLiteral("version"), version},
      {QStringLiteral("platforms"),
       QJsonObject{{QStringLiteral("linux-x86_64"),
                    QJsonObject{{QStringLiteral("url"), m_server.url(QStringLiteral("127.0.0.1"),
                                                                     QStringLiteral("/release"))},
                                {QStringLiteral("signature"),
                                 QString::fromLatin1(signature.toBase64())}}}}}};
  std::lock_guard lock(m_mutex);
  m_manifest = QJsonDocument(manifest).toJson().toStdString();
  m_release = file.toStdString();
}

QUrl ReleaseFeed::feed() const {
  return QUrl(m_server.url(QStringLiteral("127.0.0.1"), QStringLiteral("/latest.json")));
}

QByteArray ReleaseFeed::pubkey() const {
  return file_bytes(m_keys.filePath(QStringLiteral("release.pub"))).toBase64();
}

// Starts from the program's own settings and replaces only what the test feed needs. The list of
// CA certificates is replaced, not added to, so these settings accept the test server and no
// public one.
updates::UpdaterConfig ReleaseFeed::updater_config(const QString& program) const {
  updates::UpdaterConfig settings = shell::updater_config(test_config());
  settings.feed = feed();
  settings.pubkey = pubkey();
  settings.executable = program;
  settings.tls.setCaCertificates(QSslCertificate::fromPath(HttpsServer::certificate_path()));
  return settings;
}

int ReleaseFeed::requests(const std::string& path) const {
  std::lock_guard lock(m_mutex);
  return int(std::count(m_paths.begin(), m_paths.end(), path));
}

// Asks for port 0 and learns the real one from the address the child prints on standard output.
// The loop gives up after 10 seconds without output or when the child ends. Its standard error
// goes straight to that of the test.
DevWorkspace::DevWorkspace() {
  m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  m_process.start(QStringLiteral(DEV_WORKSPACE_BINARY), {QStringLiteral("--port"), "0"});
  static const QRegularExpression announced(QStringLiteral(R"(http://localhost:(\d+))"));
  QByteArray said;
  while (m_port == 0 && m_process.waitForReadyRead(10000)) {
    said += m_process.readAllStandardOutput();
    if (const auto match = announced.match(QString::fromUtf8(said)); match.hasMatch())
      m_port = match.captured(1).toInt();
  }
  if (m_port == 0) qFatal("the development workspace did not start");
}

DevWorkspace::~DevWorkspace() {
  m_process.terminate();
  if (!m_process.waitForFinished(3000)) m_process.kill();
  m_process.waitForFinished(3000);
}

// A failure is recorded against the running test but does not stop it; the caller gets an empty
// string. With an empty body the request is sent without a content type.
std::string DevWorkspace::post(const std::string& path, const std::string& body) const {
  httplib::Client client("127.0.0.1", m_port);
  client.set_read_timeout(10, 0);
  const auto res = body.empty() ? client.Post(path) : client.Post(path, body, "application/json");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "POST " << path << " failed";
    return {};
  }
  return res->body;
}

// kind goes into the query as it stands, so it must need no escaping. For kind "x" and count 3 the
// path is /dev/tickets?kind=x&count=3.
void DevWorkspace::add(const char* kind, int count) const {
  post("/dev/tickets?kind=" + std::string(kind) + "&count=" + std::to_string(count));
}

// Any failure gives -1, so a wait for a number above 0 simply goes on asking.
int DevWorkspace::feed_reads() const {
  httplib::Client client("127.0.0.1", m_port);
  client.set_read_timeout(10, 0);
  const auto res = client.Get("/dev/feed-reads");
  if (!res || res->status != 200) return -1;
  const QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object();
  return answer.value(QStringLiteral("reads")).toInt(-1);
}

bool load_and_wait(QWebEnginePage* page, const QUrl& address, int timeout_ms) {
  // Done once the web view has told the end of a load since this one began and the page's own
  // document is the one at `address`, complete. The end of a load still under way is folded into
  // the next one, so the end told may name the page before: it alone does not say this one ended.
  auto ended = std::make_shared<bool>(false);
  auto failed = std::make_shared<bool>(false);
  const auto connection = QObject::connect(page, &QWebEnginePage::loadFinished,
                                           [ended, failed, page, address](bool ok) {
                                             *ended = true;
                                             if (!ok && page->url() == address) *failed = true;
                                           });
  QUrl expected = address;
  if (expected.path().isEmpty()) expected.setPath(QStringLiteral("/"));
  page->load(address);
  const bool done = wait_until(
      [&] {
        if (*failed) return true;
        if (!*ended) return false;
        const auto document =
            eval_js(page, QStringLiteral("location.href + ' ' + document.readyState"));
        return document && document->toString() ==
                               expected.toString(QUrl::FullyEncoded) + QStringLiteral(" complete");
      },
      timeout_ms);
  // Without this the handler would stay on the page and run at the end of each later load.
  QObject::disconnect(connection);
  return done && !*failed;
}

// The system picks the number, and the probe closes on return, so nothing of the test's own
// listens there: a connection is refused until a server binds it.
int free_port() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) qFatal("no free port");
  return probe.serverPort();
}

// Waits until the name is on the session bus, as a notification sent earlier would not reach this
// child. It does not fail without a bus or when the time runs out; running() tells the test.
FakeNotificationService::FakeNotificationService() {
  m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  m_process.start(QStringLiteral(FAKE_NOTIFICATIONS_BINARY),
                  {m_dir.filePath(QStringLiteral("received.jsonl"))});
  m_process.waitForStarted(5000);
  auto* bus = QDBusConnection::sessionBus().interface();
  wait_until(
      [&] {
        return bus && bus->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications"));
      },
      5000);
}

FakeNotificationService::~FakeNotificationService() {
  m_process.terminate();
  if (!m_process.waitForFinished(3000)) m_process.kill();
  m_process.waitForFinished(3000);
}

// Asks the bus who has the name, not the child process, so another notification service on the
// same session bus counts as well.
bool FakeNotificationService::running() const {
  auto* bus = QDBusConnection::sessionBus().interface();
  return bus && bus->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications"));
}

// Reads the file afresh on each call. A missing file means nothing has been received yet.
// Splitting "a" and a line end gives "a" and an empty piece, which is skipped.
std::vector<QJsonObject> FakeNotificationService::received() const {
  std::vector<QJsonObject> lines;
  QFile file(m_dir.filePath(QStringLiteral("received.jsonl")));
  if (!file.open(QIODevice::ReadOnly)) return lines;
  for (const QByteArray& line : file.readAll().split('\n'))
    if (!line.isEmpty()) lines.push_back(QJsonDocument::fromJson(line).object());
  return lines;
}

const config::Config& test_config() {
  static const config::Config config = [] {
    auto built = config::generated_context();
    if (!built) qFatal("configuration: %s", qPrintable(built.error()));
    return std::move(*built);
  }();
  return config;
}

// Plays back the outcomes in order, one per check, and reports no update when they run out: with
// two outcomes, the third check has index 2 and finds nothing. The counter goes up before the
// delay, so a test can see that a check has begun.
QCoro::Task<std::expected<std::optional<shell::ReadyUpdate>, QString>>
ScriptedUpdates::check_and_download() {
  const std::size_t at = std::size_t(checks++);
  // A copy, so the list may change while the coroutine is suspended.
  const Outcome outcome = at < outcomes.size() ? outcomes[at] : Outcome(std::nullopt);
  if (delay.count() > 0) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(delay);
    co_await timer;
  }
  if (!outcome) co_return std::unexpected(outcome.error());
  if (!*outcome) co_return std::optional<shell::ReadyUpdate>();
  co_return std::optional<shell::ReadyUpdate>(shell::ReadyUpdate{**outcome, nullptr});
}

// A scripted failure returns before the version is noted, so installed lists successful installs
// only.
std::expected<void, QString> ScriptedUpdates::install(const shell::ReadyUpdate& update) {
  if (install_failure) return std::unexpected(*install_failure);
  installed.push_back(update.version);
  return {};
}

// Replaces what would reach outside the test: opener, updates, notifier and restart, which is only
// counted. The result of setup is kept in ready for the test to check. The callbacks hold this
// object's address, so it must not be moved.
Program::Program(QStringList arguments, std::optional<QByteArray> cv_url,
                 platform::Notifier* notifier, std::shared_ptr<shell::UpdateSource> source) {
  vellora::AppOptions options;
  options.opener = &opener;
  options.update_source = source ? std::move(source) : updates;
  options.diagnostics = [this](const QString& line) { lines.append(line); };
  options.link_diagnostics = [this](const QString& line) { link_lines.append(line); };
  options.arguments = std::move(arguments);
  options.cv_url = std::move(cv_url);
  options.notifier = notifier ? notifier : &own_notifier;
  options.restart = [this] { ++restarts; };
  app = std::make_unique<vellora::App>(test_config(), std::move(options));
  ready = app->setup();
}

Program::~Program() {
  // The app goes first, while the opener, the notifier and the lists its callbacks write to still
  // exist.
  app.reset();
}

// The workspace serves before the program starts, so the first try connects. If setup failed,
// loaded is false at once, without the wait of 20 seconds.
ProgramOnWorkspace::ProgramOnWorkspace() {
  ws.serve_workspace_page();
  ws.start();
  program.emplace(QStringList{QStringLiteral("--url"), ws.url()});
  loaded = program->ready && wait_until([&] { return ws.count("/loaded") == 1; }, 20000);
}

}  // namespace vellora::test

namespace vellora::test {

// Takes effect for documents created after the call, not for the page already shown. It runs
// before the page's own scripts and in their world, so they see the globals it replaces.
void add_test_clock(Program& program, const char* source) {
  QWebEngineScript clock;
  clock.setName(QStringLiteral("test-clock"));
  clock.setSourceCode(QString::fromUtf8(source));
  clock.setInjectionPoint(QWebEngineScript::DocumentCreation);
  clock.setWorldId(QWebEngineScript::MainWorld);
  program.app->profile()->scripts()->insert(clock);
}

}  // namespace vellora::test
