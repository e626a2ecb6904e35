// The real `vellora` program on its first run: the person's choice on the start page is saved and
// the program starts again as a new process with the same arguments. The page is driven through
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
#include <QWebSocket>

using namespace vellora;
using test::wait_until;

namespace {

// The DevTools socket of the program's start page, once it is there.
QString start_page_socket(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  const auto res = client.Get("/json/list");
  if (!res || res->status != 200) return {};
  for (const auto& target : QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).array()) {
    const QJsonObject t = target.toObject();
    if (t[QStringLiteral("url")].toString().startsWith(QLatin1String("vellora://app/")))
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
std::vector<pid_t> programs_using(const QString& config_home) {
  std::vector<pid_t> found;
  const QByteArray marker = "XDG_CONFIG_HOME=" + config_home.toUtf8();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool numeric = false;
    const pid_t pid = entry.toInt(&numeric);
    if (!numeric) continue;
    const QString dir = QStringLiteral("/proc/") + entry;
    if (QFileInfo(dir + QStringLiteral("/exe")).canonicalFilePath() !=
        QFileInfo(QStringLiteral(VELLORA_BINARY)).canonicalFilePath())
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
  ~EndAtExit() {
    for (pid_t pid : programs_using(config_home)) end(pid);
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
      wait_until([&] { return !(address = start_page_socket(devtools)).isEmpty(); }, 20000));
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
