#include "platform/start_detached.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QFile>
#include <cerrno>
#include <cstring>

namespace vellora::platform {

namespace {

// Marks every descriptor from `first` on close-on-exec, so the exec closes them all while a
// failure to exec can still be reported through one of them. Only async-signal-safe calls: this
// runs between fork and exec. Kernels before 5.11 lack the flag; their descriptors are marked one
// by one up to `limit`.
void close_on_exec_from(int first, long limit) {
  if (::syscall(SYS_close_range, unsigned(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (long fd = first; fd < limit; ++fd) {
    const int flags = ::fcntl(int(fd), F_GETFD);
    if (flags >= 0) ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

[[noreturn]] void fail_child(int report, int error) {
  [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::expected<void, QString> start_detached(const QString& program, const QStringList& arguments,
                                            const std::vector<std::string>& environment) {
  // Everything the child needs is made before the fork: it may only make async-signal-safe calls.
  const QByteArray path = QFile::encodeName(program);
  std::vector<QByteArray> encoded{path};
  for (const QString& argument : arguments) encoded.push_back(argument.toLocal8Bit());
  std::vector<char*> argv;
  for (QByteArray& argument : encoded) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries = environment;
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const long limit = ::sysconf(_SC_OPEN_MAX) > 0 ? ::sysconf(_SC_OPEN_MAX) : 1024;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return std::unexpected(QString::fromLocal8Bit(std::strerror(errno)));

  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(QString::fromLocal8Bit(std::strerror(error)));
  }
  if (middle == 0) {
    // The middle process only starts the program and ends, so the program is nobody's child
    // here and has no terminal of this session.
    ::setsid();
    const pid_t program_pid = ::fork();
    if (program_pid < 0) fail_child(report[1], errno);
    if (program_pid > 0) ::_exit(0);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &standard, nullptr);
    close_on_exec_from(STDERR_FILENO + 1, limit);
    ::execve(argv[0], argv.data(), envp.data());
    fail_child(report[1], errno);
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == ssize_t(sizeof error))
    return std::unexpected(QString::fromLocal8Bit(std::strerror(error)));
  return {};
}

}  // namespace vellora::platform
