// The real `vellora` program as a process: it reaches the workspace, and a second start hands over.
#include "platform/single_instance.hpp"
#include "platform/folders.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <QProcess>

using namespace vellora;
using test::wait_until;

namespace {

struct Started {
  explicit Started(const QStringList& arguments) {
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(QStringLiteral(VELLORA_BINARY), arguments);
  }
  std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
  ~Started() {
    if (process->state() != QProcess::NotRunning) {
      process->terminate();
      if (!process->waitForFinished(5000)) process->kill();
      process->waitForFinished(5000);
    }
  }
};

}  // namespace

TEST(RealProgram, ReachesTheWorkspaceAndASecondStartHandsOver) {
  test::TempXdg xdg;
  test::FakeWorkspace ws;
  ws.serve_workspace_page();
  ws.start();
  Started first({QStringLiteral("--url"), ws.url()});
  ASSERT_TRUE(wait_until([&] { return ws.count("/loaded") == 1; }, 30000));

  Started second({QStringLiteral("--url=http://127.0.0.1:1/")});
  ASSERT_TRUE(second.process->waitForFinished(20000));
  EXPECT_EQ(second.process->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.process->exitCode(), 0);
  EXPECT_EQ(first.process->state(), QProcess::Running);
  EXPECT_EQ(ws.count("/loaded"), 1);  // the running window kept its page
}

TEST(SingleInstance, SecondStartBringsTheFirstWindowForward) {
  test::TempXdg xdg;
  const int port = test::free_port();
  test::Program program({QStringLiteral("--url=http://127.0.0.1:%1").arg(port)});
  ASSERT_TRUE(program.ready);
  platform::SingleInstance instance(platform::SingleInstance::instance_name(
      test::test_config().identifier, platform::config_folder(test::test_config().identifier)));
  ASSERT_EQ(instance.acquire({}, QString()), platform::SingleInstance::Outcome::first);
  QStringList handed;
  QObject::connect(&instance, &platform::SingleInstance::second_instance,
                   [&](const QStringList& arguments) {
                     handed = arguments;
                     program.app->show_main();
                   });

  shell::MainWindow* window = program.app->main_window();
  window->showMinimized();
  ASSERT_TRUE(wait_until([&] { return window->isMinimized(); }, 5000));

  QProcess second;
  second.setProcessChannelMode(QProcess::ForwardedChannels);
  second.start(QStringLiteral(VELLORA_BINARY),
               {QStringLiteral("--url"), QStringLiteral("https://elsewhere.example/")});
  ASSERT_TRUE(wait_until([&] { return second.state() == QProcess::NotRunning; }, 20000));
  EXPECT_EQ(second.exitCode(), 0);
  ASSERT_TRUE(wait_until([&] { return !window->isMinimized() && window->isVisible(); }, 5000));
  EXPECT_EQ(handed,
            (QStringList{QStringLiteral("--url"), QStringLiteral("https://elsewhere.example/")}));
  // The address of the running program does not change.
  EXPECT_EQ(program.app->shell().target.port(), port);
}

TEST(SingleInstance, OtherProfilesRunSideBySide) {
  test::TempXdg xdg;
  const QString identifier = test::test_config().identifier;
  platform::SingleInstance a(
      platform::SingleInstance::instance_name(identifier, xdg.root() + "/one"));
  platform::SingleInstance b(
      platform::SingleInstance::instance_name(identifier, xdg.root() + "/two"));
  EXPECT_EQ(a.acquire({}, QString()), platform::SingleInstance::Outcome::first);
  EXPECT_EQ(b.acquire({}, QString()), platform::SingleInstance::Outcome::first);
  // Once the first lets go, a new start becomes the running one.
  a.release();
  platform::SingleInstance again(
      platform::SingleInstance::instance_name(identifier, xdg.root() + "/one"));
  EXPECT_EQ(again.acquire({}, QString()), platform::SingleInstance::Outcome::first);
}
