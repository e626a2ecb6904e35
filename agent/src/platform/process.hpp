// Starting and ending command processes on this platform. Each command runs under a small
// reaper of ours that ends every process of the command when told. Where the system allows, the
// reaper is the first process of a process id namespace of its own (with a user namespace when
// the person is not root): nothing inside can stop or kill it, and the kernel ends everything
// inside when it goes. Elsewhere it is a plain child that adopts the command's orphans. The
// command line goes to /bin/sh -c in a process group of its own, with input from the null device
// and its output on two pipes.
// Thread-safety: a Process belongs to one thread; kill_group may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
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

  // Without waiting: the shell's exit code when the command has ended by itself (processes it
  // left running keep running), else nothing. When the reaper was ended from outside, what is
  // left of the command is ended first and the code says how the reaper went.
  std::expected<std::optional<std::int32_t>, std::error_code> try_wait();
  // Ends the shell and every process it started, wherever they went, without a chance to linger,
  // and returns once they are gone; also when the command stopped or killed its reaper, and in
  // any case within a few seconds.
  void end_tree();
  // Sleeps at most `most`, waking early when the command ends.
  void pause(std::chrono::milliseconds most);

 private:
  // A process of the command as the fallback reaper's watcher saw it: the start time tells a
  // process id taken again by another process apart.
  struct Seen {
    int pid;
    unsigned long long started;
  };

  Process(int pid, int pidfd, bool isolated, int out, int err, int order, int report)
      : pid_(pid),
        pidfd_(pidfd),
        isolated_(isolated),
        out_(out),
        err_(err),
        order_(order),
        report_(report) {}
  std::optional<std::int32_t> read_report();
  bool reaper_gone(std::chrono::steady_clock::time_point until);
  void end_from_outside();

  int pid_;        // the reaper's
  int pidfd_;      // -1 when the kernel has none; waits then look every few milliseconds
  bool isolated_;  // the reaper leads a process id namespace
  int out_;
  int err_;
  int order_;   // a byte on it tells the reaper to end everything; its end does so too while the
                // command runs
  int report_;  // what the reaper says: the shell's process id, and how the shell ended
  int shell_ = -1;  // the shell's process id, seen from here
  bool reaped_ = false;
  int reaper_status_ = 0;
  std::optional<std::int32_t> reported_;  // the shell's code, once the reaper told it
  std::vector<Seen> seen_;  // without a namespace: the command's processes at the last look
  std::chrono::steady_clock::time_point next_look_;
};

// How commands are isolated; tests and benchmarks choose, the program leaves it automatic (a
// namespace where the system allows one, else the plain reaper).
enum class Isolation { automatic, user_namespace, without_namespaces };
void set_isolation_for_tests(Isolation isolation);

// Ends every process in the group that `pid` leads, at once and without a chance to linger.
// Failures (a group already gone) are ignored.
void kill_group(int pid);

}  // namespace desk::platform
