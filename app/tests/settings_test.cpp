#include "shell/settings.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>

using namespace vellora;

TEST(SavedSettings, ReadingIsExactAfterTrimming) {
  struct Case {
    const char* key;
    std::optional<QByteArray> bytes;
    shell::SavedWorkspace workspace;
    bool notify, apple_maps, told_tray;
  };
  using W = shell::SavedWorkspace;
  const std::vector<Case> cases{
      {"none", std::nullopt, W::none, true, false, false},
      {"workspace", QByteArray("live"), W::live, true, false, false},
      {"workspace", QByteArray("  demo\n"), W::demo, true, false, false},
      {"workspace", QByteArray("Live"), W::none, true, false, false},
      {"workspace", QByteArray("lived"), W::none, true, false, false},
      {"notify", QByteArray("off\n"), W::none, false, false, false},
      {"notify", QByteArray(" off "), W::none, false, false, false},
      {"notify", QByteArray("Off"), W::none, true, false, false},
      {"notify", QByteArray("off\xff"), W::none, true, false, false},
      {"maps", QByteArray("apple"), W::none, true, true, false},
      {"maps", QByteArray("Apple"), W::none, true, false, false},
      {"told-tray", QByteArray(""), W::none, true, false, true},
      {"told-tray", QByteArray("0"), W::none, true, false, true},
      {"told-tray", QByteArray("\xc3\x28"), W::none, true, false, false},
  };
  for (const Case& c : cases) {
    test::TempXdg xdg;
    if (c.bytes) xdg.write_setting(QString::fromLatin1(c.key), *c.bytes);
    const shell::Settings settings(xdg.app_config());
    const auto flags = shell::read_saved_flags(settings);
    const std::string what =
        std::string(c.key) + "=" + (c.bytes ? c.bytes->toStdString() : "(missing)");
    EXPECT_EQ(settings.saved_workspace(), c.workspace) << what;
    EXPECT_EQ(flags.notify, c.notify) << what;
    EXPECT_EQ(flags.apple_maps, c.apple_maps) << what;
    EXPECT_EQ(flags.told_tray, c.told_tray) << what;
  }
}

TEST(SavedSettings, WritesWholeValueWithoutLineEnd) {
  test::TempXdg xdg;
  const shell::Settings settings(xdg.app_config());
  settings.save_setting(QStringLiteral("workspace"), QStringLiteral("demo"));
  EXPECT_EQ(xdg.setting(QStringLiteral("workspace")), QByteArray("demo"));
  settings.save_setting(QStringLiteral("workspace"), QStringLiteral("live"));
  EXPECT_EQ(xdg.setting(QStringLiteral("workspace")), QByteArray("live"));
  EXPECT_EQ(settings.read_setting(QStringLiteral("workspace")), QStringLiteral("live"));
}

TEST(SavedSettings, UnwritableFolderReportsOneLinePerChange) {
  test::TempXdg xdg;
  // A file where the folder should be cannot be written into, even by root.
  QDir().mkpath(xdg.config_home());
  QFile blocker(xdg.app_config());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const shell::Settings settings(xdg.app_config());

  testing::internal::CaptureStderr();
  settings.save_setting(QStringLiteral("notify"), QStringLiteral("off"));
  settings.save_setting(QStringLiteral("maps"), QStringLiteral("apple"));
  const std::string err = testing::internal::GetCapturedStderr();

  const QStringList lines =
      QString::fromStdString(err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2) << err;
  EXPECT_TRUE(
      lines[0].startsWith("Could not save notify setting to " + xdg.app_config() + "/notify: "))
      << err;
  EXPECT_TRUE(lines[1].startsWith("Could not save maps setting to " + xdg.app_config() + "/maps: "))
      << err;
  EXPECT_GT(lines[0].size(),
            QString("Could not save notify setting to " + xdg.app_config() + "/notify: ").size());
  EXPECT_FALSE(settings.read_setting(QStringLiteral("notify")));
}

TEST(SavedSettings, UnnamedFolderReadsNothingAndWritesNothing) {
  const shell::Settings settings{QString()};
  EXPECT_FALSE(settings.setting_path(QStringLiteral("notify")));
  testing::internal::CaptureStderr();
  settings.save_setting(QStringLiteral("notify"), QStringLiteral("off"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(settings.saved_workspace(), shell::SavedWorkspace::none);
}
