// Starting and ending command processes on this platform. Each command runs under a small
// reaper of ours: a forked child that adopts every orphan of the command (so processes that left
// its process group with setsid, or daemons that forked twice, stay its descendants) and, when
// told, ends every one of them. The command line goes to /bin/sh -c in a process group of its
// own, with input from the null device and its output on two pipes.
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
  // with this program's environment plus `extra` (which replaces variables of the same name).
  // Returns once the shell has started. The failure is the system's reason.
  static std::expected<Process, std::error_code> start_shell(
      int folder_fd, std::string_view command,
      const std::vector<std::pair<std::string, std::string>>& extra);

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  // Closes what it still holds. A command still running then ends with everything it started:
  // nobody is left to read its output or end it later.
  ~Process();

  // The read ends of standard output and standard error; the caller then owns them.
  int take_stdout() { return std::exchange(out_, -1); }
  int take_stderr() { return std::exchange(err_, -1); }

  // The shell's exit code when the command has ended by itself (without waiting), else nothing.
  // Processes it left running keep running.
  std::expected<std::optional<std::int32_t>, std::error_code> try_wait();
  // Ends the shell and every process it started, wherever they went, without a chance to linger.
  // wait() then returns once all of them are gone.
  void end_tree();
  // Waits until the command has ended (or, after end_tree, until all of it is gone) and gives
  // the shell's exit code.
  std::expected<std::int32_t, std::error_code> wait();
  // Sleeps at most `most`, waking early when the command ends.
  void pause(std::chrono::milliseconds most);

 private:
  Process(int pid, int pidfd, int out, int err, int order, int report)
      : pid_(pid), pidfd_(pidfd), out_(out), err_(err), order_(order), report_(report) {}
  std::int32_t reported_code(int reaper_status);
  int pid_;    // the reaper's
  int pidfd_;  // -1 when the kernel has none; pause() then just sleeps
  int out_;
  int err_;
  int order_;   // closing it tells the reaper to end everything
  int report_;  // what the reaper says: the shell started, and how it ended
};

// Ends every process in the group that `pid` leads, at once and without a chance to linger.
// Failures (a group already gone) are ignored.
void kill_group(int pid);

}  // namespace desk::platform
