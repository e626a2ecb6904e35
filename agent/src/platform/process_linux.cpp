#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/process.hpp"

extern char** environ;

namespace desk::platform {

namespace {

std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& kv) {
      return text.size() > kv.first.size() && text.starts_with(kv.first) &&
             text[kv.first.size()] == '=';
    });
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// Shells report a process ended by a signal as 128 plus the signal's number; so do we, so that a
// command that ended by itself always has a code.
std::int32_t exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// What the reaper tells the runner when the shell has ended by itself (well under the pipe's
// atomic size).
struct Report {
  std::int32_t ended = 0;   // 1
  std::int32_t status = 0;  // the shell's wait status
};

// Everything below runs in the reaper or the shell's child: forked from a program that has
// other threads, so only calls that are safe there (plain system calls, no allocation) are made.

void write_int(int fd, std::int32_t value) {
  while (::write(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// Marks every descriptor from 3 up close-on-exec, so that the shell gets only its streams.
void close_on_exec_from_3() {
  constexpr unsigned cloexec = 4;  // CLOSE_RANGE_CLOEXEC
  if (::syscall(SYS_close_range, 3U, ~0U, cloexec) == 0) return;
  const long most = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (most > 0 && most < 65536 ? most : 65536); ++fd)
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Closes every descriptor from 3 up but those in `keep`, so that the reaper holds no pipe of a
// command that another thread started at the same time.
void close_all_but(std::array<int, 6> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < 0 || static_cast<unsigned>(fd) < from) continue;
    if (static_cast<unsigned>(fd) > from)
      if (::syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1, 0U) != 0)
        for (unsigned f = from; f < static_cast<unsigned>(fd); ++f) ::close(static_cast<int>(f));
    from = static_cast<unsigned>(fd) + 1;
  }
  if (::syscall(SYS_close_range, from, ~0U, 0U) != 0) {
    const long most = ::sysconf(_SC_OPEN_MAX);
    for (long f = from; f < (most > 0 && most < 65536 ? most : 65536); ++f)
      ::close(static_cast<int>(f));
  }
}

struct ShellSetup {
  int folder;
  int out;
  int err;
  char* const* argv;
  char* const* envp;
};

// In the child of vfork: the reaper waits, suspended, until the exec or the exit.
[[noreturn]] void start_the_shell(const ShellSetup& s, int failed) {
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(s.out, STDOUT_FILENO) < 0 ||
      ::dup2(s.err, STDERR_FILENO) < 0 || ::fchdir(s.folder) != 0) {
    write_int(failed, errno);
    ::_exit(127);
  }
  // Its own group, so that a first kill ends all of it that stayed together at once.
  ::setpgid(0, 0);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  // The reaper ignores SIGPIPE; a host that does must not pass that on either.
  ::sigaction(SIGPIPE, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  close_on_exec_from_3();
  ::execve("/bin/sh", s.argv, s.envp);
  write_int(failed, errno);
  ::_exit(127);
}

// Parses decimal process ids out of `text`, calling `each` for each.
template <class Each>
void each_number(const char* text, ssize_t size, Each each) {
  int value = -1;
  for (ssize_t i = 0; i <= size; ++i) {
    const char c = i < size ? text[i] : ' ';
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
    } else {
      if (value > 0) each(value);
      value = -1;
    }
  }
}

// SIGKILL to every child this process has: those it started and those it adopted.
void kill_children(pid_t self) {
  static char buffer[65536];
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // A long list comes in several reads, and one may end inside a number: its digits are
    // carried over to the next, or the two halves would be taken for two other processes.
    int pid = -1;
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
      for (ssize_t i = 0; i < got; ++i) {
        const char c = buffer[i];
        if (c >= '0' && c <= '9') {
          pid = (pid < 0 ? 0 : pid * 10) + (c - '0');
        } else {
          if (pid > 0) ::kill(pid, SIGKILL);
          pid = -1;
        }
      }
    }
    ::close(fd);
    if (got == 0) {
      if (pid > 0) ::kill(pid, SIGKILL);
      return;
    }
  }
  // Without the children list (an older or trimmed kernel): every process whose parent we are.
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  static char entries[16384];
  long got;
  while ((got = ::syscall(SYS_getdents64, proc, entries, sizeof entries)) > 0) {
    for (long at = 0; at < got;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(entries + at);
      at += d->d_reclen;
      if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
      char path[64] = "/proc/";
      std::size_t n = 6;
      for (const char* c = d->d_name; *c && n < 50; ++c) path[n++] = *c;
      std::memcpy(path + n, "/stat", 6);
      const int stat = ::open(path, O_RDONLY | O_CLOEXEC);
      if (stat < 0) continue;
      const ssize_t size = ::read(stat, buffer, sizeof buffer - 1);
      ::close(stat);
      if (size <= 0) continue;
      // "pid (name) state ppid ...": the name may hold anything, so read after its last ")".
      const char* close_paren = nullptr;
      for (ssize_t i = 0; i < size; ++i)
        if (buffer[i] == ')') close_paren = buffer + i;
      if (close_paren == nullptr || close_paren + 4 >= buffer + size) continue;
      int ppid = -1;
      each_number(close_paren + 4, buffer + size - (close_paren + 4), [&](int v) {
        if (ppid < 0) ppid = v;
      });
      if (ppid == self) {
        int pid = -1;
        each_number(d->d_name, static_cast<ssize_t>(std::strlen(d->d_name)), [&](int v) {
          if (pid < 0) pid = v;
        });
        if (pid > 0) ::kill(pid, SIGKILL);
      }
    }
  }
  ::close(proc);
}

// Ends the shell's group, then every child until none is left: each killed process's own
// children are adopted by us on its death, and are killed in the next round.
void end_everything(pid_t shell) {
  ::kill(-shell, SIGKILL);
  ::kill(shell, SIGKILL);
  const pid_t self = ::getpid();
  while (true) {
    kill_children(self);
    const pid_t got = ::waitpid(-1, nullptr, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return;  // ECHILD: nothing of the command is left
  }
}

// `started` gets the system's error number when the shell could not start, and is closed once
// it has (the runner reads it to its end); `report` gets how the shell ended by itself.
[[noreturn]] void reap(const ShellSetup& shell_setup, int order, int started, int report) {
  close_all_but({shell_setup.folder, shell_setup.out, shell_setup.err, order, started, report});
  // A group of our own: a terminal's Ctrl-C meant for the runner must not end us before we
  // have ended the command (the runner's end closes the order pipe, and that ends it all).
  ::setpgid(0, 0);
  // Orphans anywhere below us become our children instead of going to init.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &action, nullptr);  // a runner that has gone must not end us mid-cleanup
  action.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &action, nullptr);  // an ignored SIGCHLD would reap children unasked
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &child, nullptr);
  const int child_ended = ::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);

  // vfork: nothing of this process is copied, and it goes on only once the shell runs (or failed
  // to start and said why on `started`).
  const pid_t shell = ::vfork();
  if (shell == 0) start_the_shell(shell_setup, started);
  if (shell < 0) write_int(started, errno);
  ::close(started);
  ::close(shell_setup.out);
  ::close(shell_setup.err);
  ::close(shell_setup.folder);
  if (shell < 0) ::_exit(0);

  while (true) {
    pollfd watch[2] = {{order, POLLIN, 0}, {child_ended, POLLIN, 0}};
    // Without a signalfd, look for ended children every 40 ms instead.
    const int ready = ::poll(watch, child_ended >= 0 ? 2 : 1, child_ended >= 0 ? -1 : 40);
    if (ready < 0 && errno != EINTR) break;
    if (watch[0].revents != 0) break;  // told to end, or the runner has gone
    if (child_ended >= 0 && watch[1].revents != 0) {
      signalfd_siginfo info;
      while (::read(child_ended, &info, sizeof info) > 0) {
      }
    }
    int status = 0;
    pid_t ended;
    while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
      // The command ended by itself: what it left running stays running, with init as parent.
      if (ended == shell) {
        const Report done{1, status};
        while (::write(report, &done, sizeof done) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
    }
  }
  end_everything(shell);
  ::_exit(0);
}

}  // namespace

std::expected<Process, std::error_code> Process::start_shell(
    int folder_fd, std::string_view command,
    const std::vector<std::pair<std::string, std::string>>& extra) {
  // The shell would only see the text up to a zero byte and run something else than was asked.
  if (command.find('\0') != std::string_view::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  // Everything the children need is made here: after the fork only plain system calls are safe.
  const std::string command_text(command);
  std::vector<std::string> env_text = child_environment(extra);
  std::vector<char*> env;
  env.reserve(env_text.size() + 1);
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  char sh[] = "/bin/sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command_text.c_str()), nullptr};

  // Close-on-exec, so that commands started at the same time from other threads don't inherit
  // these pipes and hold them open.
  int pipes[5][2];
  int made = 0;
  for (; made < 5; ++made)
    if (::pipe2(pipes[made], O_CLOEXEC) != 0) break;
  if (made < 5) {
    const auto e = last_error();
    for (int i = 0; i < made; ++i) {
      close_fd(pipes[i][0]);
      close_fd(pipes[i][1]);
    }
    return std::unexpected(e);
  }
  auto& [out_read, out_write] = pipes[0];
  auto& [err_read, err_write] = pipes[1];
  auto& [order_read, order_write] = pipes[2];
  auto& [report_read, report_write] = pipes[3];
  auto& [started_read, started_write] = pipes[4];

  const ShellSetup setup{folder_fd, out_write, err_write, argv, env.data()};
  // _Fork runs no fork handlers of this program's libraries: the reaper needs none of their state.
  const pid_t pid = ::_Fork();
  if (pid == 0) reap(setup, order_read, started_write, report_write);
  const auto fork_error = last_error();
  close_fd(out_write);
  close_fd(err_write);
  close_fd(order_read);
  close_fd(report_write);
  close_fd(started_write);
  const auto give_up = [&](std::error_code e) {
    close_fd(out_read);
    close_fd(err_read);
    close_fd(order_write);
    close_fd(report_read);
    close_fd(started_read);
    return std::unexpected(e);
  };
  if (pid < 0) return give_up(fork_error);

  // Its end comes once the shell runs; an error number before it says why it could not start.
  std::int32_t start_error = 0;
  ssize_t got;
  while ((got = ::read(started_read, &start_error, sizeof start_error)) < 0 && errno == EINTR) {
  }
  close_fd(started_read);
  if (got != 0) {
    // The reaper ends by itself once the shell it could not start has gone.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got == sizeof start_error)
      return give_up(std::error_code(start_error, std::generic_category()));
    return give_up(std::make_error_code(std::errc::io_error));
  }
  // pidfd_open lets pause() wake as soon as the command ends (Linux 5.3 and later).
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return Process(pid, pidfd, out_read, err_read, order_write, report_read);
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::exchange(other.pidfd_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      order_(std::exchange(other.order_, -1)),
      report_(std::exchange(other.report_, -1)) {}

Process::~Process() {
  close_fd(pidfd_);
  close_fd(out_);
  close_fd(err_);
  close_fd(order_);
  close_fd(report_);
}

std::int32_t Process::reported_code(int reaper_status) {
  Report report;
  ssize_t got;
  while ((got = ::read(report_, &report, sizeof report)) < 0 && errno == EINTR) {
  }
  if (got == sizeof report && report.ended == 1) return exit_code(report.status);
  return exit_code(reaper_status);  // the reaper itself was ended from outside
}

std::expected<std::optional<std::int32_t>, std::error_code> Process::try_wait() {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(last_error());
  if (got == 0) return std::optional<std::int32_t>();
  return std::optional<std::int32_t>(reported_code(status));
}

void Process::end_tree() {
  close_fd(order_);
}

std::expected<std::int32_t, std::error_code> Process::wait() {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(last_error());
  return reported_code(status);
}

void Process::pause(std::chrono::milliseconds most) {
  if (pidfd_ < 0) {
    std::this_thread::sleep_for(most);
    return;
  }
  pollfd p{pidfd_, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(most.count()));
}

void kill_group(int pid) {
  if (pid > 0) ::kill(-pid, SIGKILL);
}

}  // namespace desk::platform
