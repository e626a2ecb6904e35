// Starting a program as a process of its own: only the three standard streams reach it, with the
// environment given, and not as our child; a program that can't run is reported.
#include "platform/start_detached.hpp"
#include "support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <QFile>
#include <QTemporaryDir>

using namespace vellora;
using test::wait_until;

TEST(StartDetached, HandsOnOnlyTheStandardStreamsAndTheGivenEnvironment) {
  QTemporaryDir dir;
  const QString out = dir.filePath(QStringLiteral("out"));
  // Open without close-on-exec, as the web engine's descriptors were.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaky = ::fcntl(opened, F_DUPFD, 200);
  ::close(opened);
  ASSERT_GE(leaky, 200);
  const QString script = QStringLiteral(
                             "fds=; for f in /proc/$$/fd/*; do fds=\"$fds ${f##*/}\"; done; "
                             "echo \"$fds|$MARK|$PPID\" > '%1.tmp' && mv '%1.tmp' '%1'")
                             .arg(out);
  const auto started = platform::start_detached(QStringLiteral("/bin/sh"),
                                                {QStringLiteral("-c"), script}, {"MARK=given"});
  ::close(leaky);
  ASSERT_TRUE(started) << started.error().toStdString();
  ASSERT_TRUE(wait_until([&] { return QFile::exists(out); }, 10000));
  QFile file(out);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QList<QByteArray> parts = file.readAll().trimmed().split('|');
  ASSERT_EQ(parts.size(), 3);
  // 3 is the listing's own descriptor of the folder.
  EXPECT_EQ(parts[0].trimmed(), QByteArray("0 1 2 3"));
  EXPECT_EQ(parts[1], QByteArray("given"));
  EXPECT_NE(parts[2].toInt(), int(::getpid())) << "the program is our own child";
}

TEST(StartDetached, AProgramThatCannotRunIsReported) {
  struct Case {
    const char* program;
    const char* reason;
  };
  QTemporaryDir dir;
  QFile plain(dir.filePath(QStringLiteral("not-a-program")));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  const QByteArray plain_path = QFile::encodeName(plain.fileName());
  for (const Case& c : {Case{"/nonexistent/vellora", "No such file or directory"},
                        Case{plain_path.constData(), "Permission denied"}}) {
    const auto started = platform::start_detached(QString::fromLocal8Bit(c.program), {}, {});
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error(), QLatin1String(c.reason)) << c.program;
  }
}
