#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// RAII for the spawn attribute objects, which must be destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::expected<Process, std::error_code> Process::start_shell(
    int folder_fd, std::string_view command,
    const std::vector<std::pair<std::string, std::string>>& extra) {
  // The shell would only see the text up to a zero byte and run something else than was asked.
  if (command.find('\0') != std::string_view::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  // Close-on-exec, so that commands started at the same time from other threads don't inherit
  // these pipes and hold them open.
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(last_error());
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const auto e = last_error();
    close_fd(out[0]);
    close_fd(out[1]);
    return std::unexpected(e);
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err[1], STDERR_FILENO);
  // By descriptor, before the descriptors are closed: the folder the caller checked, not
  // whatever its path names by now.
  posix_spawn_file_actions_addfchdir_np(&setup.actions, folder_fd);
  // The command gets its three streams and nothing else of this program's open files.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  sigset_t none, pipe_default;
  sigemptyset(&none);
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);  // a host that ignores SIGPIPE must not pass that on
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &pipe_default);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(
      &setup.attr,
      static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  const std::string command_text(command);
  std::vector<std::string> env_text = child_environment(extra);
  std::vector<char*> env;
  env.reserve(env_text.size() + 1);
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  char sh[] = "/bin/sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command_text.c_str()), nullptr};

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attr, argv, env.data());
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  // pidfd_open lets pause() wake as soon as the process ends (Linux 5.3 and later).
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return Process(pid, pidfd, out[0], err[0]);
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::exchange(other.pidfd_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

Process::~Process() {
  close_fd(pidfd_);
  close_fd(out_);
  close_fd(err_);
}

std::expected<std::optional<std::int32_t>, std::error_code> Process::try_wait() {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(last_error());
  if (got == 0) return std::optional<std::int32_t>();
  return std::optional<std::int32_t>(exit_code(status));
}

std::expected<std::int32_t, std::error_code> Process::wait() {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(last_error());
  return exit_code(status);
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
