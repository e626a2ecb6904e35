// The real `vellora` program on its first run: the person's choice on the start page is saved and
// the program starts again as a new process with the same arguments. The program with a local
// update feed: "Restart now" installs the newer release and the program starts again from it. The page is driven through
// the web view's DevTools endpoint, the only way into another process's page.
#include "support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebSocket>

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

// Processes of this test's program: the binary, running with this test's configuration folder.
std::vector<pid_t> programs_using(const QString& config_home,
                                  const QString& binary = QStringLiteral(VELLORA_BINARY)) {
  std::vector<pid_t> found;
  const QByteArray marker = "XDG_CONFIG_HOME=" + config_home.toUtf8();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool numeric = false;
    const pid_t pid = entry.toInt(&numeric);
    if (!numeric) continue;
    const QString dir = QStringLiteral("/proc/") + entry;
    if (QFileInfo(dir + QStringLiteral("/exe")).canonicalFilePath() !=
        QFileInfo(binary).canonicalFilePath())
      continue;
    QFile environ(dir + QStringLiteral("/environ"));
    if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(marker))
      found.push_back(pid);
  }
  return found;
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
  QString binary = QStringLiteral(VELLORA_BINARY);
  ~EndAtExit() {
    for (pid_t pid : programs_using(config_home, binary)) end(pid);
  }
};

}  // namespace

TEST(RealProgram, FirstRunChoiceSavesAndStartsAgainWithTheSameArguments) {
  test::TempXdg xdg;
  const EndAtExit cleanup{xdg.config_home()};
  const int devtools = test::free_port();
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING"),
                     QStringLiteral("127.0.0.1:%1").arg(devtools));
  const QStringList arguments{QStringLiteral("--ignored-by-the-program")};
  QProcess first;
  first.setProcessChannelMode(QProcess::ForwardedChannels);
  first.setProcessEnvironment(environment);
  first.start(QStringLiteral(VELLORA_BINARY), arguments);
  ASSERT_TRUE(first.waitForStarted(5000));
  const pid_t first_pid = pid_t(first.processId());

  QString address;
  ASSERT_TRUE(
      wait_until([&] { return !(address = page_socket(devtools)).isEmpty(); }, 20000));
  QWebSocket socket;
  socket.open(QUrl(address));
  ASSERT_TRUE(wait_until([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000));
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

  std::vector<pid_t> again;
  ASSERT_TRUE(wait_until(
      [&] {
        again = programs_using(xdg.config_home());
        std::erase(again, first_pid);
        return !again.empty();
      },
      20000));
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(arguments_of(again.front()), arguments);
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

  QString address;
  ASSERT_TRUE(wait_until(
      [&] { return !(address = page_socket(devtools, ws.url())).isEmpty(); }, 30000));
  QWebSocket socket;
  socket.open(QUrl(address));
  ASSERT_TRUE(wait_until([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000));
  // The check a moment after the start downloads the release and shows the bar.
  ASSERT_TRUE(wait_until(
      [&] {
        return evaluate(socket, QStringLiteral("!!document.querySelector('#cv-desktop-update "
                                               ".cv-up-restart')")) == QStringLiteral("[true]");
      },
      30000));
  evaluate(socket, QStringLiteral("setTimeout(() => document.querySelector('#cv-desktop-update "
                                  ".cv-up-restart').click()); 0"));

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
