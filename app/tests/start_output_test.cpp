// What the real `vellora` program writes to standard error on a plain start against the
// development workspace, on a virtual X screen as a person's desktop would run it: only its own
// lines. The web engine's report and Chromium's log lines come back when the person asks for them.
#include "support.hpp"

#include <gtest/gtest.h>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>

using namespace vellora;
using test::wait_until;

namespace {

// An X server of its own (Xvfb) on a display number it picks, reachable only by local socket.
class VirtualScreen {
 public:
  VirtualScreen() {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) return;
    m_process.start(QStringLiteral("Xvfb"),
                    {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                     QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                     QStringLiteral("1920x1080x24")});
    QByteArray said;
    while (!said.contains('\n') && m_process.waitForReadyRead(10000))
      said += m_process.readAllStandardOutput();
    if (said.trimmed().isEmpty()) return;
    m_display = QStringLiteral(":") + QString::fromLatin1(said.trimmed());
  }
  ~VirtualScreen() {
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) m_process.kill();
    m_process.waitForFinished(3000);
  }
  QString display() const { return m_display; }

 private:
  QProcess m_process;
  QString m_display;
};

// Runs the real program against `ws` until its workspace page has run, then ends it. The page
// script reads the ticket feed a few seconds after the workspace page has loaded.
void run_until_the_page_ran(QProcess& program, const test::DevWorkspace& ws) {
  program.start(QStringLiteral(VELLORA_BINARY), {QStringLiteral("--url"), ws.url()});
  ASSERT_TRUE(program.waitForStarted(5000));
  EXPECT_TRUE(wait_until([&] { return ws.feed_reads() > 0; }, 40000))
      << "the workspace page never ran";
  program.terminate();
  if (!program.waitForFinished(10000)) program.kill();
  program.waitForFinished(5000);
}

}  // namespace

TEST(RealProgram, PlainStartWritesOnlyItsOwnLinesToStandardError) {
  VirtualScreen screen;
  if (screen.display().isEmpty()) GTEST_SKIP() << "no Xvfb on this computer";
  // Chromium has something to report at every start of these runs: the DevTools port it is told
  // to use is taken.
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> set;  // the person's own variables
    bool report;                                           // the web engine's start-up report
    bool chromium;                                         // Chromium's log lines
  };
  const Case cases[] = {
      {"plain start", {}, false, false},
      {"own logging rules", {{"QT_LOGGING_RULES", "vellora.tests.debug=true"}}, true, false},
      {"own Chromium switches", {{"QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox"}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempXdg xdg;
    test::DevWorkspace ws;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"QT_LOGGING_RULES", "QTWEBENGINE_CHROMIUM_FLAGS", "QTWEBENGINE_DISABLE_SANDBOX"})
      environment.remove(QLatin1String(name));
    for (const auto& [name, value] : c.set)
      environment.insert(QLatin1String(name), QLatin1String(value));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), screen.display());
    environment.insert(QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING"),
                       QStringLiteral("127.0.0.1:%1").arg(taken.serverPort()));

    QProcess program;
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::SeparateChannels);
    program.setStandardOutputFile(QProcess::nullDevice());
    ASSERT_NO_FATAL_FAILURE(run_until_the_page_ran(program, ws));

    const QString output = QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_EQ(output.contains(QLatin1String("qt.webenginecontext:")), c.report)
        << output.toStdString();
    EXPECT_EQ(output.contains(QLatin1String(":ERROR:")), c.chromium) << output.toStdString();
    if (!c.report && !c.chromium) {
      EXPECT_EQ(output.toStdString(), "");
    }
  }
}

// A plain start and a page that ran leave files only in the program's own configuration, data and
// cache folders: never in the home folder or in another program's folder under the base folders.
TEST(RealProgram, WritesNothingOutsideItsOwnFolders) {
  test::DevWorkspace ws;
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString base = root.path();
  const QString identifier = test::test_config().identifier;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* folder : {"home", "config", "data", "cache"})
    ASSERT_TRUE(QDir().mkpath(base + QLatin1Char('/') + QLatin1String(folder)));
  environment.insert(QStringLiteral("HOME"), base + QStringLiteral("/home"));
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), base + QStringLiteral("/config"));
  environment.insert(QStringLiteral("XDG_DATA_HOME"), base + QStringLiteral("/data"));
  environment.insert(QStringLiteral("XDG_CACHE_HOME"), base + QStringLiteral("/cache"));

  QProcess program;
  program.setProcessEnvironment(environment);
  program.setStandardOutputFile(QProcess::nullDevice());
  program.setStandardErrorFile(QProcess::nullDevice());
  ASSERT_NO_FATAL_FAILURE(run_until_the_page_ran(program, ws));

  const QStringList own = {
      QStringLiteral("config/") + identifier,
      QStringLiteral("data/") + identifier,
      QStringLiteral("cache/") + identifier,
  };
  QStringList outside;
  QDirIterator it(base, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString rel = QDir(base).relativeFilePath(it.next());
    const bool inside = std::ranges::any_of(own, [&](const QString& folder) {
      return rel == folder || rel.startsWith(folder + QLatin1Char('/')) ||
             folder.startsWith(rel + QLatin1Char('/'));
    });
    if (!inside && !QStringList{"home", "config", "data", "cache"}.contains(rel))
      outside.push_back(rel);
  }
  EXPECT_TRUE(outside.isEmpty()) << outside.join(QLatin1Char('\n')).toStdString();
  // The web view did keep its profile, in its own folder.
  EXPECT_TRUE(
      QFileInfo(base + QStringLiteral("/data/") + identifier + QStringLiteral("/web")).isDir());
}
