// The folders a link needs outside the program: a temporary folder holding a granted folder and
// the program's data and configuration folders, gone with the object. The link's tests and
// bench_link both start from it.
#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <filesystem>

namespace vellora::link::test {

struct LinkFolders {
  QTemporaryDir dir;
  std::filesystem::path root;    // the granted folder
  std::filesystem::path data;    // the program's data folder
  std::filesystem::path config;  // and its configuration folder

  // `pattern` names the temporary folder as QTemporaryDir takes it.
  explicit LinkFolders(const QString& pattern = QDir::tempPath() + QStringLiteral("/link-XXXXXX"))
      : dir(pattern) {
    const std::filesystem::path base = dir.path().toStdString();
    root = base / "granted";
    data = base / "data";
    config = base / "config";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(config);
  }
};

}  // namespace vellora::link::test
