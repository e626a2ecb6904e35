/*
 * Gives the link's tests seals with a known secret, whole-file reads and writes, and a way to run
 * one test case in a process of its own. The child is this same test executable started again with
 * a filter, so a case can run under an environment that the parent process doesn't have.
 */
#include "support.hpp"

#include <QCoreApplication>
#include <QProcess>
#include <fstream>
#include <iterator>

namespace link_test {

vellora::link::KeySeal test_seal(unsigned char fill) {
  vellora::link::KeySeal seal;
  vellora::link::KeySeal::Secret secret{};
  secret.fill(fill);
  seal.set_secret(secret);
  return seal;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

ChildRun run_child_case(const QString& filter, const QProcessEnvironment& environment,
                        int timeout_ms) {
  QProcess child;
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // The second flag lets the filter name a case that ordinary runs skip as disabled.
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=") + filter,
               QStringLiteral("--gtest_also_run_disabled_tests")});
  ChildRun run;
  // False also when the child never started. Either way status keeps its default of -1, the value
  // a crash gives below.
  if (!child.waitForFinished(timeout_ms)) {
    child.kill();
    child.waitForFinished();
    run.output = QString::fromLocal8Bit(child.readAll());
    return run;
  }
  run.status = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
  run.output = QString::fromLocal8Bit(child.readAll());
  return run;
}

}  // namespace link_test
