// A temporary folder tree for executor and set-up tests, removed afterwards.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "vellora/agent/scope.hpp"

extern char** environ;

namespace exec_test {

namespace fs = std::filesystem;

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "vellora-exec-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    base = fs::canonical(templ);
    root = base / "work";
    fs::create_directories(root);
    scope.grants = {desk::FolderGrant{root, desk::Level::full}};
    scope.blocked = {base / "appdata"};
    scope.versions = base / "appdata" / "earlier-versions";
    scope.scratch = base / "appdata" / "scratch";
    scope.limits.level = desk::Level::full;
  }
  void TearDown() override {
    std::error_code ec;
    // Undo anything a test made unwritable before removing the tree.
    for (auto it = fs::recursive_directory_iterator(base, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
      if (!it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base, ec);
  }

  static void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs `body` in a forked child, for limits and identities the test process must not keep, and
  // gives the child's exit status (-1 when it did not exit by itself).
  template <class Body>
  static int in_child(Body body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Modes don't bind root. As root, hands `paths` to the unprivileged "nobody" account, so that a
  // child which then calls drop_root is stopped by their modes alone.
  static void give_to_nobody(std::initializer_list<fs::path> paths) {
    if (::geteuid() != 0) return;
    for (const auto& path : paths) ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0) << path;
  }
  // In a child: as root, becomes "nobody". Whether the process is now unprivileged.
  static bool drop_root() {
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0 &&
           ::geteuid() != 0;
  }
  static constexpr uid_t nobody = 65534;

  // Files this process writes can't grow past `bytes`: a stand-in for a full disk.
  static void limit_file_size(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }

  fs::path base;
  fs::path root;
  desk::Scope scope;
};

// Runs the current test again in a child process of this same test binary, with `env` ("NAME=value"
// entries) in place of those variables and every variable whose name starts with HOME=, XDG_ or
// VELLORA_TEST_ left out otherwise: for services that read the home and data folders once per
// process. The test tells its child role from the variables it was given. Gives the child's exit
// status (-1 when it did not end by itself within a minute).
inline int rerun_in_child(std::vector<std::string> env) {
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_") &&
        !entry.starts_with("VELLORA_TEST_"))
      env.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  for (int waited = 0; waited < 3000; ++waited) {
    if (::waitpid(child, &status, WNOHANG) == child)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::usleep(20'000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return -1;
}

}  // namespace exec_test
