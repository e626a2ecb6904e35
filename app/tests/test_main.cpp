// One QApplication per test process; the web view needs it before any page exists.
#include "config/page_scheme.hpp"
#include "platform/web_engine.hpp"

#include <gtest/gtest.h>
#include <QApplication>
#include <vector>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  vellora::config::register_page_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The web view takes Chromium switches from the program's arguments, whole (the environment
  // variable for them is split at spaces).
  std::vector<char*> args(argv, argv + argc);
  static char separator[] = "--webEngineArgs";
  args.push_back(separator);
  static char rules[] =
      "--host-resolver-rules=MAP *.example.com 127.0.0.1,MAP *.example.net 127.0.0.1";
  static char ignore[] = "--ignore-certificate-errors";
  args.push_back(rules);
  args.push_back(ignore);
  int count = int(args.size());
  args.push_back(nullptr);
  // As the program prepares it; the switches above are this run's own, so Chromium's logging is
  // left as it is.
  vellora::platform::prepare_web_engine_environment(count, args.data());
  QApplication app(count, args.data());
  return RUN_ALL_TESTS();
}
