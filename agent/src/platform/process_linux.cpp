#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "platform/process.hpp"

extern char** environ;

namespace desk::platform {

namespace {

using Clock = std::chrono::steady_clock;

// After the order to end, how long the reaper has before the runner ends the command itself, and
// how long the runner then waits for the last of it before it stops waiting.
constexpr auto reaper_grace = std::chrono::seconds(2);
constexpr auto kill_grace = std::chrono::seconds(1);

std::atomic<Isolation> chosen_isolation{Isolation::automatic};
// Set once the system refused a namespace, so later runs don't try again.
std::atomic<bool> namespaces_refused{false};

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

// The reaper's first word to the runner (well under the pipe's atomic size).
struct Start {
  enum Kind : std::int32_t { started, shell_failed, isolation_failed };
  std::int32_t kind = started;
  std::int32_t value = 0;  // the shell's process id as the reaper sees it, or an error number
};

// What the reaper tells the runner when the shell has ended by itself.
struct Report {
  std::int32_t ended = 0;   // 1
  std::int32_t status = 0;  // the shell's wait status
};

// The arguments of clone3 that are used here (the kernel's first version of the record).
struct CloneArgs {
  std::uint64_t flags = 0;
  std::uint64_t pidfd = 0;
  std::uint64_t child_tid = 0;
  std::uint64_t parent_tid = 0;
  std::uint64_t exit_signal = 0;
  std::uint64_t stack = 0;
  std::uint64_t stack_size = 0;
  std::uint64_t tls = 0;
};

// Everything below up to start_shell runs in the reaper or the shell's child: copies of a program
// that has other threads, so only calls that are safe there (plain system calls, no allocation)
// are made.

template <class T>
void write_all(int fd, const T& value) {
  while (::write(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// 0, or the error number.
int write_file(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const auto size = static_cast<ssize_t>(std::strlen(text));
  const int error = ::write(fd, text, static_cast<std::size_t>(size)) == size ? 0 : errno;
  ::close(fd);
  return error;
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
  int out;
  int err;
  char* const* argv;
  char* const* envp;
};

struct ReaperSetup {
  int folder;
  ShellSetup shell;
  int order;
  int started;
  int report;
  bool isolated;        // the first process of a new process id namespace
  const char* uid_map;  // for a new user namespace, else null
  const char* gid_map;
};

// In the child of vfork: the reaper waits, suspended, until the exec or the exit. `failed` is the
// reaper's own variable (vfork shares its memory): it gets the error number when the shell can't
// start.
[[noreturn]] void start_the_shell(const ShellSetup& s, volatile int* failed) {
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(s.out, STDOUT_FILENO) < 0 ||
      ::dup2(s.err, STDERR_FILENO) < 0) {
    *failed = errno;
    ::_exit(127);
  }
  // Its own group, so that a first kill ends all of it that stayed together at once.
  ::setpgid(0, 0);
  // Should the reaper be killed, the shell stops where it is, with what it started still its
  // children, so that the runner can end them.
  ::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(SIGSTOP), 0UL, 0UL, 0UL);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  // The reaper ignores SIGPIPE; a host that does must not pass that on either.
  ::sigaction(SIGPIPE, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  close_on_exec_from_3();
  ::execve("/bin/sh", s.argv, s.envp);
  *failed = errno;
  ::_exit(127);
}

// Calls `each` for every process id in a list of decimal numbers that may come in several reads
// (a number cut between two reads is carried over; `carry` starts at -1). Returns at the end.
template <class Each>
void each_number(const char* text, ssize_t size, int& carry, Each each) {
  for (ssize_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      carry = (carry < 0 ? 0 : carry * 10) + (c - '0');
    } else {
      if (carry > 0) each(carry);
      carry = -1;
    }
  }
}

// SIGKILL to every child this process has: those it started and those it adopted, zombies
// among them. Returns how many were signalled.
long kill_children(pid_t self) {
  static char buffer[65536];
  long signalled = 0;
  const auto kill_one = [&](int pid) {
    ::kill(pid, SIGKILL);
    ++signalled;
  };
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    int pid = -1;
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) each_number(buffer, got, pid, kill_one);
    ::close(fd);
    if (got == 0) {
      if (pid > 0) kill_one(pid);
      return signalled;
    }
  }
  // Without the children list (an older or trimmed kernel): every process whose parent we are.
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return signalled;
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
      buffer[size] = ' ';  // ends the last number
      // "pid (name) state ppid ...": the name may hold anything, so read after its last ")".
      const char* close_paren = nullptr;
      for (ssize_t i = 0; i < size; ++i)
        if (buffer[i] == ')') close_paren = buffer + i;
      if (close_paren == nullptr || close_paren + 4 >= buffer + size) continue;
      int ppid = -1, carry = -1;
      each_number(close_paren + 4, buffer + size - (close_paren + 4) + 1, carry, [&](int v) {
        if (ppid < 0) ppid = v;
      });
      if (ppid != self) continue;
      int pid = -1;
      carry = -1;
      each_number(d->d_name, static_cast<ssize_t>(std::strlen(d->d_name)) + 1, carry,
                  [&](int v) { pid = v; });
      if (pid > 0) kill_one(pid);
    }
  }
  ::close(proc);
  return signalled;
}

// Ends every process of the command and returns once they are all gone.
[[noreturn]] void end_everything(pid_t shell, bool isolated) {
  if (isolated) {
    // The first process of the namespace reaches every other one at once, and all that is left
    // comes to it to be waited for.
    ::kill(-1, SIGKILL);
    while (::waitpid(-1, nullptr, 0) >= 0 || errno == EINTR) {
    }
    ::_exit(0);
  }
  ::kill(-shell, SIGKILL);
  ::kill(shell, SIGKILL);
  // Round after round: kill every child, then wait for exactly those, by which time their own
  // children have come to us for the next round. Each process is signalled and listed once or
  // twice, so a wide tree ends in time that grows with its size.
  const pid_t self = ::getpid();
  while (true) {
    long left = kill_children(self);
    if (left == 0) left = 1;  // none listed: one wait says whether any is left at all
    for (; left > 0; --left) {
      pid_t got;
      while ((got = ::waitpid(-1, nullptr, 0)) < 0 && errno == EINTR) {
      }
      if (got < 0) ::_exit(0);  // ECHILD: nothing of the command is left
    }
  }
}

// After the shell ended by itself, the first process of a namespace stays while anything the
// command left running is there (they would end with it), waiting for each as it ends. It still
// ends them when the runner says so; the runner letting go leaves them running.
[[noreturn]] void stay_for_the_rest(pid_t shell, int order, int child_ended) {
  while (true) {
    pid_t got;
    while ((got = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (got < 0 && errno == ECHILD) ::_exit(0);
    pollfd watch[2] = {{child_ended, POLLIN, 0}, {order, POLLIN, 0}};
    const int ready = ::poll(watch, order >= 0 ? 2 : 1, child_ended >= 0 ? -1 : 40);
    if (ready < 0 && errno != EINTR) ::_exit(0);
    if (child_ended >= 0 && watch[0].revents != 0) {
      signalfd_siginfo info;
      while (::read(child_ended, &info, sizeof info) > 0) {
      }
    }
    if (order >= 0 && watch[1].revents != 0) {
      char word = 0;
      if (::recv(order, &word, 1, MSG_DONTWAIT) == 1) end_everything(shell, true);
      ::close(order);
      order = -1;
    }
  }
}

// `started` gets a Start record; `report` gets how the shell ended by itself.
[[noreturn]] void reap(const ReaperSetup& r) {
  close_all_but({r.folder, r.shell.out, r.shell.err, r.order, r.started, r.report});
  const auto say = [&](Start::Kind kind, int value) {
    write_all(r.started, Start{kind, value});
    ::_exit(0);
  };
  if (r.uid_map != nullptr) {
    // The person's own user and group, as outside; what has no name here (other people, root)
    // shows as the overflow user.
    const int denied = write_file("/proc/self/setgroups", "deny");
    if (denied != 0 && denied != ENOENT) say(Start::isolation_failed, denied);
    if (const int e = write_file("/proc/self/uid_map", r.uid_map); e != 0)
      say(Start::isolation_failed, e);
    if (const int e = write_file("/proc/self/gid_map", r.gid_map); e != 0)
      say(Start::isolation_failed, e);
  }
  // The folder is entered here, before any mount namespace of our own, so that it is the same
  // folder there.
  if (::fchdir(r.folder) != 0) say(Start::shell_failed, errno);
  if (r.isolated && ::unshare(CLONE_NEWNS) == 0) {
    // A /proc of the namespace, so that process ids read there are the ones the command counts
    // in. Private first, so that nothing of it reaches the mounts outside.
    if (::mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  }
  // A group of our own: a terminal's Ctrl-C meant for the runner must not end us before we
  // have ended the command (the runner's end closes the order channel, and that ends it all).
  ::setpgid(0, 0);
  // Orphans anywhere below us become our children instead of going to init (the first process
  // of a namespace gets them anyway).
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
  // to start and said why in `failed`).
  volatile int failed = 0;
  const pid_t shell = ::vfork();
  if (shell == 0) start_the_shell(r.shell, &failed);
  ::close(r.shell.out);
  ::close(r.shell.err);
  ::close(r.folder);
  if (shell < 0) say(Start::shell_failed, errno);
  if (failed != 0) {
    while (::waitpid(shell, nullptr, 0) < 0 && errno == EINTR) {
    }
    say(Start::shell_failed, failed);
  }
  write_all(r.started, Start{Start::started, shell});
  ::close(r.started);

  while (true) {
    pollfd watch[2] = {{r.order, POLLIN, 0}, {child_ended, POLLIN, 0}};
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
      // The command ended by itself: what it left running stays running.
      if (ended == shell) {
        write_all(r.report, Report{1, status});
        ::close(r.report);
        if (r.isolated) stay_for_the_rest(shell, r.order, child_ended);
        ::_exit(0);  // what is left goes to init
      }
    }
  }
  end_everything(shell, r.isolated);
}

// From here on: the runner's side, ordinary code.

struct ProcStat {
  char state = 0;
  unsigned long long started = 0;
};

// The state and start time of a process, or nothing when it is gone.
std::optional<ProcStat> stat_of(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  const ssize_t size = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (size <= 0) return std::nullopt;
  text[size] = '\0';
  // "pid (name) state ppid ...": the name may hold anything, so read after its last ")".
  const char* at = std::strrchr(text, ')');
  if (at == nullptr || at[1] != ' ') return std::nullopt;
  ProcStat out;
  out.state = at[2];
  // The start time is the 20th field after the state.
  for (int field = 0; field < 19 && at != nullptr; ++field) at = std::strchr(at + 1, ' ');
  if (at == nullptr) return std::nullopt;
  out.started = std::strtoull(at + 1, nullptr, 10);
  return out;
}

// The children of every thread of `pid`.
void children_of(int pid, std::vector<int>& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", pid);
  DIR* tasks = ::opendir(path);
  if (tasks == nullptr) return;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
    char list[320];
    std::snprintf(list, sizeof list, "/proc/%d/task/%s/children", pid, task->d_name);
    const int fd = ::open(list, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[4096];
    int carry = -1;
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
      each_number(buffer, got, carry, [&](int child) { out.push_back(child); });
    if (carry > 0) out.push_back(carry);
    ::close(fd);
  }
  ::closedir(tasks);
}

bool stopped_or_gone(int pid) {
  const auto stat = stat_of(pid);
  return !stat || stat->state == 'T' || stat->state == 't' || stat->state == 'Z' ||
         stat->state == 'X';
}

}  // namespace

void set_isolation_for_tests(Isolation isolation) {
  chosen_isolation = isolation;
}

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
  const std::string uid_map =
      std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
  const std::string gid_map =
      std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";

  const Isolation chosen = chosen_isolation.load();
  bool isolated = chosen != Isolation::without_namespaces &&
                  !(chosen == Isolation::automatic && namespaces_refused.load());
  while (true) {
    const bool user_ns = isolated && (chosen == Isolation::user_namespace || ::geteuid() != 0);
    // Close-on-exec, so that commands started at the same time from other threads don't inherit
    // these and hold them open. The order channel is a socket, so that a word to a reaper that
    // has gone can't raise SIGPIPE here.
    int pipes[4][2];
    int order[2] = {-1, -1};
    int made = 0;
    for (; made < 4; ++made)
      if (::pipe2(pipes[made], O_CLOEXEC) != 0) break;
    if (made < 4 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, order) != 0) {
      const auto e = last_error();
      for (int i = 0; i < made; ++i) {
        close_fd(pipes[i][0]);
        close_fd(pipes[i][1]);
      }
      return std::unexpected(e);
    }
    auto& [out_read, out_write] = pipes[0];
    auto& [err_read, err_write] = pipes[1];
    auto& [report_read, report_write] = pipes[2];
    auto& [started_read, started_write] = pipes[3];
    auto& [order_write, order_read] = order;

    const ReaperSetup setup{folder_fd,
                            {out_write, err_write, argv, env.data()},
                            order_read,
                            started_write,
                            report_write,
                            isolated,
                            user_ns ? uid_map.c_str() : nullptr,
                            user_ns ? gid_map.c_str() : nullptr};
    int pidfd = -1;
    pid_t pid;
    bool refused = false, lasting = true;
    if (isolated) {
      CloneArgs args;
      args.flags = CLONE_NEWPID | CLONE_PIDFD | (user_ns ? CLONE_NEWUSER : 0);
      args.pidfd = reinterpret_cast<std::uintptr_t>(&pidfd);
      args.exit_signal = SIGCHLD;
      pid = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
      // Out of processes or memory is this run's failure; anything else says no namespace here.
      refused = pid < 0 && errno != EAGAIN && errno != ENOMEM;
      // Too many namespaces at once is no lasting refusal.
      lasting = errno != ENOSPC && errno != EUSERS;
    } else {
      // _Fork runs no fork handlers of this program's libraries: the reaper needs none of their
      // state.
      pid = ::_Fork();
    }
    if (pid == 0) reap(setup);
    const auto fork_error = last_error();
    close_fd(out_write);
    close_fd(err_write);
    close_fd(order_read);
    close_fd(report_write);
    close_fd(started_write);
    const auto give_up = [&]() {
      close_fd(out_read);
      close_fd(err_read);
      close_fd(order_write);
      close_fd(report_read);
      close_fd(started_read);
      close_fd(pidfd);
    };
    if (pid < 0) {
      give_up();
      if (refused) {
        if (lasting && chosen == Isolation::automatic) namespaces_refused = true;
        isolated = false;
        continue;
      }
      return std::unexpected(fork_error);
    }

    Start start{Start::shell_failed, EIO};
    ssize_t got;
    while ((got = ::read(started_read, &start, sizeof start)) < 0 && errno == EINTR) {
    }
    close_fd(started_read);
    if (got != sizeof start || start.kind != Start::started) {
      // The reaper ends by itself once it has said why.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      give_up();
      if (got == sizeof start && start.kind == Start::isolation_failed) {
        if (chosen == Isolation::automatic) namespaces_refused = true;
        isolated = false;
        continue;
      }
      return std::unexpected(
          std::error_code(got == sizeof start ? start.value : EIO, std::generic_category()));
    }
    if (pidfd < 0) {
      // pidfd_open lets waits wake as soon as the reaper ends (Linux 5.3 and later).
      pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    }
    ::fcntl(report_read, F_SETFL, O_NONBLOCK);
    Process process(pid, pidfd, isolated, out_read, err_read, order_write, report_read);
    if (!isolated) {
      process.shell_ = start.value;
      if (const auto stat = stat_of(start.value))
        process.seen_.push_back({start.value, stat->started});
    }
    return process;
  }
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::exchange(other.pidfd_, -1)),
      isolated_(other.isolated_),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      order_(std::exchange(other.order_, -1)),
      report_(std::exchange(other.report_, -1)),
      shell_(other.shell_),
      reaped_(std::exchange(other.reaped_, true)),
      reaper_status_(other.reaper_status_),
      reported_(other.reported_),
      seen_(std::move(other.seen_)),
      next_look_(other.next_look_) {}

Process::~Process() {
  // The reaper ends a command that still runs once the order channel closes; one that stays for
  // what an ended command left running is waited for by a thread of its own.
  close_fd(order_);
  close_fd(out_);
  close_fd(err_);
  close_fd(report_);
  if (!reaped_ && !reaper_gone(Clock::now())) {
    try {
      std::thread([pid = pid_] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // Without a thread it stays a zombie until this program ends.
    }
  }
  close_fd(pidfd_);
}

std::optional<std::int32_t> Process::read_report() {
  if (reported_) return reported_;
  Report report;
  ssize_t got;
  while ((got = ::read(report_, &report, sizeof report)) < 0 && errno == EINTR) {
  }
  if (got == sizeof report && report.ended == 1) reported_ = exit_code(report.status);
  return reported_;
}

// True once the reaper has ended and was waited for; waits until `until` at most.
bool Process::reaper_gone(Clock::time_point until) {
  while (!reaped_) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_ || (got < 0 && errno == ECHILD)) {
      reaped_ = true;
      reaper_status_ = status;
      break;
    }
    const auto now = Clock::now();
    if (now >= until) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), pidfd_ >= 0 ? 1000 : 5));
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, wait_ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }
  }
  return true;
}

std::expected<std::optional<std::int32_t>, std::error_code> Process::try_wait() {
  if (auto code = read_report()) return code;
  if (!reaped_) {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(last_error());
    if (got == pid_) {
      reaped_ = true;
      reaper_status_ = status;
    }
  }
  if (reaped_) {
    // It may have reported just before it ended.
    if (auto code = read_report()) return code;
    // Ended from outside, or by the command itself where nothing shields it: its namespace
    // took everything with it; else what is left is ended from here.
    if (!isolated_) end_from_outside();
    return std::optional<std::int32_t>(exit_code(reaper_status_));
  }
  if (!isolated_ && Clock::now() >= next_look_) {
    // Note the command's processes, so that they can be found should the reaper be killed; a
    // tree so large that looking takes long is looked at less often.
    const auto began = Clock::now();
    std::vector<Seen> now;
    std::vector<int> frontier{pid_}, next;
    while (!frontier.empty() && now.size() < 100'000) {
      next.clear();
      for (int pid : frontier) children_of(pid, next);
      for (int pid : next)
        if (const auto stat = stat_of(pid)) now.push_back({pid, stat->started});
      frontier.swap(next);
    }
    seen_.swap(now);
    next_look_ = Clock::now() + 9 * (Clock::now() - began);
  }
  return std::optional<std::int32_t>();
}

// Without a namespace, when the reaper can't do it (stopped, or killed): every process of the
// command that can still be found is stopped where it is, so that it can't start another or
// leave its children to init, then its children are looked for, and at last all are killed.
void Process::end_from_outside() {
  std::unordered_map<int, unsigned long long> known;
  std::vector<int> frontier;
  if (!reaped_) frontier.push_back(pid_);  // stopped, with what it adopted still its children
  for (const auto& seen : seen_) {
    const auto stat = stat_of(seen.pid);
    if (stat && stat->started == seen.started && known.emplace(seen.pid, seen.started).second)
      frontier.push_back(seen.pid);
  }
  if (shell_ > 0) ::kill(-shell_, SIGSTOP);
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  std::vector<int> next;
  while (!frontier.empty()) {
    for (int pid : frontier) ::kill(pid, SIGSTOP);
    for (int pid : frontier)
      while (!stopped_or_gone(pid) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    next.clear();
    std::vector<int> children;
    for (int pid : frontier) children_of(pid, children);
    for (int child : children) {
      const auto stat = stat_of(child);
      if (stat && known.emplace(child, stat->started).second) next.push_back(child);
    }
    frontier.swap(next);
  }
  if (shell_ > 0) ::kill(-shell_, SIGKILL);
  for (const auto& [pid, started] : known) ::kill(pid, SIGKILL);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

void Process::end_tree() {
  if (order_ >= 0) {
    const char word = 'k';
    ::send(order_, &word, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    close_fd(order_);
  }
  if (reaper_gone(Clock::now() + reaper_grace)) {
    // Without a namespace, a reaper killed before it was done leaves the rest to us.
    if (!isolated_ && !WIFEXITED(reaper_status_)) end_from_outside();
    return;
  }
  // The reaper is stopped or stuck. Killing the first process of a namespace ends everything in
  // it; without one, the command is ended from here.
  if (isolated_)
    ::kill(pid_, SIGKILL);
  else
    end_from_outside();
  reaper_gone(Clock::now() + kill_grace);
}

void Process::pause(std::chrono::milliseconds most) {
  // The report channel wakes this when the shell has ended, and when the reaper has gone.
  pollfd watch[2] = {{report_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
  ::poll(watch, pidfd_ >= 0 ? 2 : 1, static_cast<int>(most.count()));
}

void kill_group(int pid) {
  if (pid > 0) ::kill(-pid, SIGKILL);
}

}  // namespace desk::platform
