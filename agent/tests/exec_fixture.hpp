// A temporary folder tree for executor and set-up tests, removed afterwards.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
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

}  // namespace exec_test
