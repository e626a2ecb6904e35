// One QApplication per test process; the web view needs it before any page exists.
#include "config/page_scheme.hpp"
#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <QApplication>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  vellora::platform::prepare_web_engine_environment();
  vellora::config::register_page_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
