// Starting and ending command processes on this platform: the command line goes to /bin/sh -c in
// a process group of its own (so the whole group can be ended at once), with input from the null
// device and its output on two pipes.
// Thread-safety: a Process belongs to one thread; kill_group may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace desk::platform {

class Process {
 public:
  // Starts `/bin/sh -c command` in the folder that `folder_fd` (a directory descriptor) is open on,
  // with this program's environment plus `extra` (which replaces variables of the same name). The
  // failure is the system's reason.
  static std::expected<Process, std::error_code> start_shell(
      int folder_fd, std::string_view command,
      const std::vector<std::pair<std::string, std::string>>& extra);

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  ~Process();  // closes what it still holds; never ends the process

  int pid() const { return pid_; }
  // The read ends of standard output and standard error; the caller then owns them.
  int take_stdout() { return std::exchange(out_, -1); }
  int take_stderr() { return std::exchange(err_, -1); }

  // Its exit code when it has ended (without waiting), else nothing.
  std::expected<std::optional<std::int32_t>, std::error_code> try_wait();
  // Waits until it ends and gives its exit code.
  std::expected<std::int32_t, std::error_code> wait();
  // Sleeps at most `most`, waking early when the process ends.
  void pause(std::chrono::milliseconds most);

 private:
  Process(int pid, int pidfd, int out, int err) : pid_(pid), pidfd_(pidfd), out_(out), err_(err) {}
  int pid_;
  int pidfd_;  // -1 when the kernel has none; pause() then just sleeps
  int out_;
  int err_;
};

// Ends every process in the group that `pid` leads, at once and without a chance to linger.
// Failures (a group already gone) are ignored.
void kill_group(int pid);

}  // namespace desk::platform
