// The main window as set-up leaves it: titled, sized, fitted to its screen and shown.
#include "shell/main_window.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <QScreen>

using namespace vellora;

TEST(MainWindow, OpensMaximisedOnlyOnScreensUnder1640By1000) {
  struct Case {
    QSize screen;
    bool maximised;
  };
  // One short side is enough: 1639 x 1200 fails on width alone and 1920 x 999 on height alone,
  // while exactly 1640 x 1000 stays unmaximised.
  for (const Case& c :
       {Case{{1536, 864}, true}, Case{{1920, 1080}, false}, Case{{1639, 1200}, true},
        Case{{1920, 999}, true}, Case{{1640, 1000}, false}, Case{{800, 600}, true}})
    EXPECT_EQ(shell::opens_maximised(c.screen), c.maximised)
        << c.screen.width() << " x " << c.screen.height();
}

TEST(MainWindow, SetUpSizesFitsAndShowsIt) {
  test::TempXdg xdg;
  test::Program program({QStringLiteral("--url=http://127.0.0.1:%1").arg(test::free_port())});
  ASSERT_TRUE(program.ready);
  shell::MainWindow* window = program.app->main_window();
  EXPECT_EQ(window->windowTitle(), "VELLORA");
  EXPECT_EQ(window->minimumSize(), QSize(960, 600));
  EXPECT_TRUE(window->isVisible());
  QScreen* screen = window->screen();
  ASSERT_NE(screen, nullptr);
  // The outcome depends on the screen the test runs on, so the same rule picks the branch.
  if (shell::opens_maximised(screen->size())) {
    EXPECT_TRUE(window->isMaximized());
    // A maximised window keeps its 1600 x 960 as the size it returns to when restored.
    EXPECT_EQ(window->normalGeometry().size(), QSize(1600, 960));
  } else {
    EXPECT_FALSE(window->isMaximized());
    EXPECT_EQ(window->size(), QSize(1600, 960));
    // Centred in the area left free by panels and docks, not on the full screen.
    EXPECT_EQ(window->geometry().center(), screen->availableGeometry().center());
  }
}
