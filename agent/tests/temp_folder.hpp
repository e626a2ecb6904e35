// Test helpers: a temporary folder named by its canonical path (the guards compare canonical
// paths) with a writer that makes the folders on the way, and an environment variable set for
// the length of a test and put back after it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "test_dir.hpp"

namespace testing_support {

class TempFolder {
 public:
  TempFolder() = default;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rest) const { return path_ / rest; }

  // Writes a file (creating its folders) and gives its path.
  std::filesystem::path write(std::string_view rest, std::string_view content) const {
    auto p = path_ / rest;
    std::filesystem::create_directories(p.parent_path());
    write_all(p, std::string(content));
    return p;
  }

 private:
  TestDir dir_;
  std::filesystem::path path_ = std::filesystem::canonical(dir_.path());
};

class ScopedEnv {
 public:
  // Sets the variable, or unsets it when value is nothing.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testing_support
