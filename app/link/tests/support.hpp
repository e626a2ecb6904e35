// Small helpers of the link's tests.
#pragma once

#include "link/key_seal.hpp"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <string>

namespace link_test {

// A seal with a fixed secret.
vellora::link::KeySeal test_seal(unsigned char fill = 7);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

struct ChildRun {
  int status = -1;
  QString output;  // standard output and error together
};
// Runs one case of this test program in a child process with the given environment changes.
ChildRun run_child_case(const QString& filter, const QProcessEnvironment& environment,
                        int timeout_ms = 60000);

}  // namespace link_test
