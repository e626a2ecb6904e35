// The link's tests run with an event loop (requests, awaited channels, the keychain's D-Bus calls)
// and may build plain windows, so the test program owns a QApplication (offscreen in session.sh).
#include <gtest/gtest.h>
#include <QApplication>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
