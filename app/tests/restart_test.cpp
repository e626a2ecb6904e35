// The real `vellora` program restarting: the person's choice on the start page is saved and the
// program starts again as a new process with the same arguments, holding nothing of the old one.
// With a local update feed, "Restart now" installs the newer release and the program starts
// again from it.
// The page is driven through the web view's DevTools endpoint, the only way into another process's
// page.
#include "support.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebSocket>
#include <cstring>
#include <functional>
#include <map>
#include <set>

using namespace vellora;
using test::wait_until;

namespace {

// The DevTools socket of the program's page whose address starts with `prefix`, once it is there.
QString page_socket(int port, const QString& prefix = QStringLiteral("vellora://app/")) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  const auto res = client.Get("/json/list");
  if (!res || res->status != 200) return {};
  for (const auto& target : QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).array()) {
    const QJsonObject t = target.toObject();
    if (t[QStringLiteral("url")].toString().startsWith(prefix))
      return t[QStringLiteral("webSocketDebuggerUrl")].toString();
  }
  return {};
}

// Evaluates a script in the page; the value as JSON text, or nothing.
std::optional<QString> evaluate(QWebSocket& socket, const QString& expression) {
  static int id = 0;
  const int mine = ++id;
  std::optional<QString> value;
  auto connection =
      QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) {
        const QJsonObject reply = QJsonDocument::fromJson(text.toUtf8()).object();
        if (reply[QStringLiteral("id")].toInt() != mine) return;
        const QJsonValue result =
            reply[QStringLiteral("result")][QStringLiteral("result")][QStringLiteral("value")];
        value = QString::fromUtf8(QJsonDocument(QJsonArray{result}).toJson(QJsonDocument::Compact));
      });
  const QJsonObject call{
      {"id", mine},
      {"method", "Runtime.evaluate"},
      {"params", QJsonObject{{"expression", expression}, {"returnByValue", true}}}};
  socket.sendTextMessage(QString::fromUtf8(QJsonDocument(call).toJson(QJsonDocument::Compact)));
  wait_until([&] { return value.has_value(); }, 5000);
  QObject::disconnect(connection);
  return value;
}

// Connects `socket` to the program's page whose address starts with `prefix`, once it is there.
bool connect_to_page(QWebSocket& socket, int devtools, int wait_ms,
                     const QString& prefix = QStringLiteral("vellora://app/")) {
  QString address;
  if (!wait_until([&] { return !(address = page_socket(devtools, prefix)).isEmpty(); }, wait_ms))
    return false;
  socket.open(QUrl(address));
  return wait_until([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000);
}

// The update bar's restart button in the page: once it is shown, and pressed.
constexpr char restart_button[] = "document.querySelector('#cv-desktop-update .cv-up-restart')";

bool restart_offered(QWebSocket& socket) {
  return wait_until(
      [&] {
        return evaluate(socket, QStringLiteral("!!%1").arg(QLatin1String(restart_button))) ==
               QStringLiteral("[true]");
      },
      30000);
}

// Pressed in a later task, so the evaluation answers before the program ends.
void press_restart(QWebSocket& socket) {
  evaluate(socket,
           QStringLiteral("setTimeout(() => %1.click()); 0").arg(QLatin1String(restart_button)));
}

// Processes running with this test's configuration folder whose program file passes `is_ours`.
std::vector<pid_t> processes_using(const QString& config_home,
                                   const std::function<bool(const QFileInfo&)>& is_ours) {
  std::vector<pid_t> found;
  const QByteArray marker = "XDG_CONFIG_HOME=" + config_home.toUtf8();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool numeric = false;
    const pid_t pid = entry.toInt(&numeric);
    if (!numeric) continue;
    const QString dir = QStringLiteral("/proc/") + entry;
    if (!is_ours(QFileInfo(QFileInfo(dir + QStringLiteral("/exe")).canonicalFilePath()))) continue;
    QFile environ(dir + QStringLiteral("/environ"));
    if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(marker))
      found.push_back(pid);
  }
  return found;
}

// Processes of this test's program: the binary, running with this test's configuration folder.
std::vector<pid_t> programs_using(const QString& config_home,
                                  const QString& program = QStringLiteral(VELLORA_BINARY)) {
  const QString binary = QFileInfo(program).canonicalFilePath();
  return processes_using(config_home,
                         [&](const QFileInfo& exe) { return exe.filePath() == binary; });
}

// The web engine's helper processes started by this test's program, whichever run started them.
std::vector<pid_t> helpers_using(const QString& config_home) {
  return processes_using(config_home, [](const QFileInfo& exe) {
    return exe.fileName() == QLatin1String("QtWebEngineProcess");
  });
}

pid_t parent_of(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return 0;
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  const QByteArray text = stat.readAll();
  const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
  return rest.size() > 1 ? pid_t(rest[1].toInt()) : 0;
}

bool descends_from(pid_t pid, pid_t ancestor) {
  for (int hops = 0; pid > 1 && hops < 64; ++hops) {
    if (pid == ancestor) return true;
    pid = parent_of(pid);
  }
  return false;
}

// What a process holds open past its three standard streams: descriptor number -> what it names
// ("/path", "socket:[inode]", "pipe:[inode]", "anon_inode:...").
std::map<int, QString> descriptors_of(pid_t pid) {
  std::map<int, QString> held;
  const QString dir = QStringLiteral("/proc/%1/fd").arg(pid);
  for (const QString& entry : QDir(dir).entryList(QDir::Files | QDir::System)) {
    const int fd = entry.toInt();
    if (fd <= 2) continue;
    // Read as written: "socket:[inode]" is no path, and QFile would make one of it.
    char target[4096];
    const ssize_t size = ::readlink(QFile::encodeName(dir + QLatin1Char('/') + entry).constData(),
                                    target, sizeof target);
    if (size > 0) held.emplace(fd, QFile::decodeName(QByteArray(target, int(size))));
  }
  return held;
}

QStringList arguments_of(pid_t pid) {
  QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
  QStringList arguments;
  if (!cmdline.open(QIODevice::ReadOnly)) return arguments;
  for (const QByteArray& part : cmdline.readAll().split('\0'))
    arguments.push_back(QString::fromUtf8(part));
  if (!arguments.isEmpty() && arguments.back().isEmpty()) arguments.removeLast();
  return arguments.mid(1);
}

// Ends a program that this test's program started (not a child of the test, so it is polled).
void end(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (!wait_until([&] { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)); }, 5000))
    ::kill(pid, SIGKILL);
}

// Whatever this test's program left running is ended when the test ends, passed or not.
struct EndAtExit {
  QString config_home;
  QString program = QStringLiteral(VELLORA_BINARY);
  ~EndAtExit() {
    for (pid_t pid : programs_using(config_home, program)) end(pid);
    for (pid_t pid : helpers_using(config_home)) end(pid);
  }
};

// The start page of the program that answers on the DevTools port, once its bridge is there.
struct StartPage {
  QWebSocket socket;
  bool open(int devtools) {
    return connect_to_page(socket, devtools, 30000) &&
           wait_until(
               [&] {
                 return evaluate(socket, QStringLiteral("typeof window.vellora?.invoke")) ==
                        QStringLiteral("[\"function\"]");
               },
               15000);
  }
};

// Starts the program as a person would, its pages answering on the DevTools port `devtools`.
void start_first(QProcess& first, int devtools, const QStringList& arguments,
                 const std::optional<QString>& cv_url = std::nullopt) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING"),
                     QStringLiteral("127.0.0.1:%1").arg(devtools));
  if (cv_url) environment.insert(QStringLiteral("CV_URL"), *cv_url);
  first.setProcessChannelMode(QProcess::ForwardedChannels);
  first.setProcessEnvironment(environment);
  first.start(QStringLiteral(VELLORA_BINARY), arguments);
}

// The programs of this test other than `earlier`, once there are any (bounded wait).
std::vector<pid_t> later_programs(const QString& config_home, const std::vector<pid_t>& earlier) {
  std::vector<pid_t> later;
  wait_until(
      [&] {
        later = programs_using(config_home);
        for (pid_t pid : earlier) std::erase(later, pid);
        return !later.empty();
      },
      20000);
  return later;
}

// The program run from a copy of its own in a folder of its own, which an update replaces, with
// a local update feed that it checks a moment after it starts.
struct CopiedProgram {
  QTemporaryDir folder;
  QString path = folder.filePath(QStringLiteral("vellora"));
  QByteArray bytes;  // the program file as copied
  test::ReleaseFeed feed;
  QProcess process;

  bool copy() {
    if (!QFile::copy(QStringLiteral(UPDATE_PROGRAM_BINARY), path) ||
        !QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                         QFile::ReadOther | QFile::ExeOther))
      return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    bytes = file.readAll();
    return !bytes.isEmpty();
  }
  // Starts the copy; its pages answer on the DevTools port `devtools` when one is given.
  void start(const QStringList& arguments, int devtools = 0) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (devtools != 0)
      environment.insert(QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING"),
                         QStringLiteral("127.0.0.1:%1").arg(devtools));
    environment.insert(QStringLiteral("VELLORA_TEST_FEED"), feed.feed().toString());
    environment.insert(QStringLiteral("VELLORA_TEST_PUBKEY"), QString::fromLatin1(feed.pubkey()));
    environment.insert(QStringLiteral("VELLORA_TEST_CA"), test::HttpsServer::certificate_path());
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setProcessEnvironment(environment);
    process.start(path, arguments);
  }
  QByteArray current() const {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  QStringList beside() const { return QDir(folder.path()).entryList(QDir::Files | QDir::Hidden); }
  // The size of the release file arriving or waiting beside the program; -1 when there is none.
  qint64 arriving() const {
    for (const QString& name : beside())
      if (name.startsWith(QLatin1String(".vellora.update-")))
        return QFileInfo(folder.filePath(name)).size();
    return -1;
  }
};

// Whether the notification service has shown a notification whose title ends with `title_end`.
bool shown(const test::FakeNotificationService& service, const char* title_end) {
  for (const QJsonObject& notification : service.received())
    if (notification[QStringLiteral("summary")].toString().endsWith(QLatin1String(title_end)))
      return true;
  return false;
}

// `program` with the path of its program interpreter changed to one that does not exist: a
// program for this machine that the system can't start.
QByteArray without_interpreter(QByteArray program) {
  Elf64_Ehdr header{};
  if (program.size() < qsizetype(sizeof header)) return {};
  std::memcpy(&header, program.constData(), sizeof header);
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    const qsizetype at = qsizetype(header.e_phoff) + qsizetype(i) * header.e_phentsize;
    if (at + qsizetype(sizeof segment) > program.size()) return {};
    std::memcpy(&segment, program.constData() + at, sizeof segment);
    if (segment.p_type != PT_INTERP || segment.p_filesz < 2) continue;
    program[qsizetype(segment.p_offset) + 1] = 'X';  // "/lib64/ld-..." -> "/Xib64/ld-..."
    return program;
  }
  return {};
}

}  // namespace

// The arguments are the program's command line as it was given, with the options that Qt takes
// out of it for itself (-platform, -name, -qwindowtitle) kept in their places.
TEST(RealProgram, FirstRunChoiceSavesAndStartsAgainWithTheSameArguments) {
  const QStringList cases[] = {
      {QStringLiteral("--ignored-by-the-program")},
      {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("-name"),
       QStringLiteral("probe"), QStringLiteral("--ignored-by-the-program"),
       QStringLiteral("-qwindowtitle"), QStringLiteral("Probe")},
  };
  for (const QStringList& arguments : cases) {
    SCOPED_TRACE(arguments.join(u' ').toStdString());
    test::TempXdg xdg;
    const EndAtExit cleanup{xdg.config_home()};
    const int devtools = test::free_port();
    QProcess first;
    start_first(first, devtools, arguments);
    ASSERT_TRUE(first.waitForStarted(5000));
    const pid_t first_pid = pid_t(first.processId());

    QWebSocket socket;
    ASSERT_TRUE(connect_to_page(socket, devtools, 20000));
    ASSERT_TRUE(wait_until(
        [&] {
          return evaluate(socket, QStringLiteral("!document.getElementById('choice').hidden")) ==
                 QStringLiteral("[true]");
        },
        15000));
    // Pressed after the answer, as the page goes away with the process.
    evaluate(socket,
             QStringLiteral("setTimeout(() => document.getElementById('choose-demo').click()); 0"));

    // The page's call gets no answer: the process ends.
    ASSERT_TRUE(wait_until([&] { return first.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_EQ(xdg.setting(QStringLiteral("workspace")), QByteArray("demo"));

    const std::vector<pid_t> again = later_programs(xdg.config_home(), {first_pid});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(arguments_of(again.front()).join(u' ').toStdString(),
              arguments.join(u' ').toStdString());
  }
}

// Each restart starts the new program with only the three standard streams: none of the earlier
// runs' sockets, pipes or files lives on in it, and the earlier runs' web-engine helpers end with
// the runs that started them.
TEST(RealProgram, TwoRestartsLeaveNothingOfTheEarlierRunsBehind) {
  test::TempXdg xdg;
  const EndAtExit cleanup{xdg.config_home()};
  const int devtools = test::free_port();
  QProcess first;
  // A workspace that never answers keeps each run on the start page, where the choice is made.
  start_first(first, devtools, {}, QStringLiteral("http://127.0.0.1:%1/").arg(test::free_port()));
  ASSERT_TRUE(first.waitForStarted(5000));

  std::vector<pid_t> runs{pid_t(first.processId())};
  std::map<int, QString> first_held;
  std::set<QString> earlier_channels;  // the sockets and pipes the earlier runs held
  // What a new run holds of them; empty once it runs the program (it may be found before that).
  const auto inherited = [&](pid_t run) {
    QStringList found;
    for (const auto& [fd, target] : descriptors_of(run))
      if (earlier_channels.contains(target))
        found.push_back(QStringLiteral("%1 %2").arg(fd).arg(target));
    return found;
  };
  for (const char* workspace : {"live", "demo", ""}) {
    const pid_t run = runs.back();
    if (runs.size() > 1) {
      QStringList found;
      EXPECT_TRUE(wait_until([&] { return (found = inherited(run)).isEmpty(); }, 10000))
          << "run " << runs.size() << " holds " << found.join(u' ').toStdString();
    }
    StartPage page;
    ASSERT_TRUE(page.open(devtools)) << "run " << runs.size() << " does not answer on its port";
    const std::map<int, QString> held = descriptors_of(run);
    if (runs.size() == 1) first_held = held;
    if (!*workspace) break;
    for (const auto& [fd, target] : held)
      if (target.startsWith(QLatin1String("socket:")) || target.startsWith(QLatin1String("pipe:")))
        earlier_channels.insert(target);
    evaluate(page.socket, QStringLiteral("setTimeout(() => window.vellora.invoke("
                                         "'choose_workspace', {workspace: '%1'})); 0")
                              .arg(QLatin1String(workspace)));
    ASSERT_TRUE(
        wait_until([&] { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(run)); }, 20000));
    const std::vector<pid_t> next = later_programs(xdg.config_home(), runs);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_FALSE(descends_from(next.front(), getpid())) << "the new program is our own child";
    runs.push_back(next.front());
  }
  ASSERT_EQ(runs.size(), 3u);
  const pid_t last = runs.back();

  // Every web-engine helper alive belongs to the last run.
  std::vector<pid_t> strays;
  EXPECT_TRUE(wait_until(
      [&] {
        strays = helpers_using(xdg.config_home());
        std::erase_if(strays, [&](pid_t helper) { return descends_from(helper, last); });
        return strays.empty();
      },
      20000))
      << strays.size() << " helper processes of the earlier runs are still alive";

  // A file is open in the last run no more often than a first start holds it (once, when a first
  // start did not have it open).
  std::map<QString, int> first_files;
  std::map<QString, int> last_files;
  for (const auto& [fd, target] : first_held)
    if (QFileInfo(target).isFile()) ++first_files[target];
  for (const auto& [fd, target] : descriptors_of(last))
    if (QFileInfo(target).isFile()) ++last_files[target];
  for (const auto& [file, count] : last_files)
    EXPECT_LE(count, std::max(1, first_files[file])) << file.toStdString();
}

TEST(RealProgram, RestartNowInstallsTheNewerReleaseAndStartsItWithTheSameArguments) {
  test::TempXdg xdg;
  test::FakeWorkspace ws;
  ws.server().Get(".*", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<!doctype html><title>ws</title><p>workspace</p>", "text/html");
  });
  ws.start();
  // The program runs from a copy, which the update replaces: the release is that program with a
  // mark at its end, so the new file can be told from the old.
  QTemporaryDir folder;
  const QString program = folder.filePath(QStringLiteral("vellora"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(UPDATE_PROGRAM_BINARY), program));
  ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner |
                                                 QFile::ExeOwner | QFile::ReadOther |
                                                 QFile::ExeOther));
  QFile copy(program);
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  const QByteArray release = copy.readAll() + QByteArray("\0release 0.3.0", 14);
  copy.close();
  test::ReleaseFeed feed;
  feed.publish(QStringLiteral("0.3.0"), release);

  const EndAtExit cleanup{xdg.config_home(), program};
  const int devtools = test::free_port();
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING"),
                     QStringLiteral("127.0.0.1:%1").arg(devtools));
  environment.insert(QStringLiteral("VELLORA_TEST_FEED"), feed.feed().toString());
  environment.insert(QStringLiteral("VELLORA_TEST_PUBKEY"), QString::fromLatin1(feed.pubkey()));
  environment.insert(QStringLiteral("VELLORA_TEST_CA"), test::HttpsServer::certificate_path());
  const QStringList arguments{QStringLiteral("--url"), ws.url()};
  QProcess first;
  first.setProcessChannelMode(QProcess::ForwardedChannels);
  first.setProcessEnvironment(environment);
  first.start(program, arguments);
  ASSERT_TRUE(first.waitForStarted(5000));
  const pid_t first_pid = pid_t(first.processId());

  QWebSocket socket;
  ASSERT_TRUE(connect_to_page(socket, devtools, 30000, ws.url()));
  // The check a moment after the start downloads the release and shows the bar.
  ASSERT_TRUE(restart_offered(socket));
  press_restart(socket);

  ASSERT_TRUE(wait_until([&] { return first.state() == QProcess::NotRunning; }, 30000));
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0);
  QFile installed(program);
  ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
  EXPECT_TRUE(installed.readAll() == release);
  EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("vellora")});

  std::vector<pid_t> again;
  ASSERT_TRUE(wait_until(
      [&] {
        again = programs_using(xdg.config_home(), program);
        std::erase(again, first_pid);
        return !again.empty();
      },
      20000));
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(arguments_of(again.front()), arguments);
}

// A request to stop from the session ends the program as Quit does: a release file waiting beside
// the program, or one still arriving, goes with it.
TEST(RealProgram, StopRequestsLeaveNoReleaseFileBesideTheProgram) {
  struct Case {
    const char* what;
    int signal;
    bool arriving;  // the release is still arriving, else it is downloaded and waiting
  };
  const Case cases[] = {
      {"SIGTERM with an update waiting", SIGTERM, false},
      {"SIGINT while a release arrives", SIGINT, true},
      {"SIGHUP while a release arrives", SIGHUP, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempXdg xdg;
    test::FakeNotificationService notifications;
    ASSERT_TRUE(notifications.running());
    CopiedProgram program;
    ASSERT_TRUE(program.copy());
    const QByteArray release = program.bytes + QByteArray("\0release 0.3.0", 14);
    program.feed.publish(QStringLiteral("0.3.0"), release);
    if (c.arriving) program.feed.hold_release_after(64 * 1024);
    const EndAtExit cleanup{xdg.config_home(), program.path};
    // A workspace that never answers: the start page waits, the update check goes on.
    program.start(
        {QStringLiteral("--url"), QStringLiteral("http://127.0.0.1:%1/").arg(test::free_port())});
    ASSERT_TRUE(program.process.waitForStarted(5000));
    const qint64 expected = c.arriving ? 64 * 1024 : release.size();
    ASSERT_TRUE(wait_until([&] { return program.arriving() >= expected; }, 30000))
        << program.beside().join(u' ').toStdString();
    // A downloaded update waits once it is verified, which the person is told.
    if (!c.arriving) {
      ASSERT_TRUE(wait_until([&] { return shown(notifications, " 0.3.0 is ready"); }, 20000));
    }

    ::kill(pid_t(program.process.processId()), c.signal);
    ASSERT_TRUE(wait_until([&] { return program.process.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process.exitCode(), 128 + c.signal);
    EXPECT_EQ(program.beside().join(u' ').toStdString(), "vellora");
    EXPECT_TRUE(program.current() == program.bytes);
  }
}

// A signed release that passes every check but can't be started (its program interpreter is
// missing) is rolled back: the replaced program is put back and starts again with the same
// arguments, and tells the person that the update didn't install.
TEST(RealProgram, AReleaseThatCannotStartIsRolledBack) {
  test::TempXdg xdg;
  test::FakeNotificationService notifications;
  ASSERT_TRUE(notifications.running());
  test::FakeWorkspace ws;
  ws.server().Get(".*", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<!doctype html><title>ws</title><p>workspace</p>", "text/html");
  });
  ws.start();
  CopiedProgram program;
  ASSERT_TRUE(program.copy());
  const QByteArray release = without_interpreter(program.bytes);
  ASSERT_FALSE(release.isEmpty());
  program.feed.publish(QStringLiteral("0.3.0"), release);

  const EndAtExit cleanup{xdg.config_home(), program.path};
  const int devtools = test::free_port();
  const QStringList arguments{QStringLiteral("-name"), QStringLiteral("probe"),
                              QStringLiteral("--url"), ws.url()};
  program.start(arguments, devtools);
  ASSERT_TRUE(program.process.waitForStarted(5000));
  const pid_t first_pid = pid_t(program.process.processId());

  QWebSocket socket;
  ASSERT_TRUE(connect_to_page(socket, devtools, 30000, ws.url()));
  ASSERT_TRUE(restart_offered(socket));
  // The run that comes back finds nothing newer, so nothing of its own arrives beside it.
  program.feed.publish(QStringLiteral("0.2.1"), program.bytes);
  press_restart(socket);

  ASSERT_TRUE(wait_until([&] { return program.process.state() == QProcess::NotRunning; }, 30000));
  EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.process.exitCode(), 0);
  EXPECT_TRUE(program.current() == program.bytes) << "the replaced program is not back";

  std::vector<pid_t> again;
  ASSERT_TRUE(wait_until(
      [&] {
        again = programs_using(xdg.config_home(), program.path);
        std::erase(again, first_pid);
        return !again.empty();
      },
      20000));
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(arguments_of(again.front()).join(u' ').toStdString(),
            arguments.join(u' ').toStdString());
  EXPECT_TRUE(wait_until([&] { return shown(notifications, "The update didn't install"); }, 20000));
  // The program that runs is the one that was put back; nothing else is beside it.
  EXPECT_TRUE(program.current() == program.bytes);
  EXPECT_TRUE(
      wait_until([&] { return program.beside() == QStringList{QStringLiteral("vellora")}; }, 5000))
      << program.beside().join(u' ').toStdString();
}
