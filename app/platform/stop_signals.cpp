/*
 * Turns a signal into a callback on the event loop: on_signal writes one byte into a pipe, the
 * notifier watches the read end, and take() empties it and calls m_stop. The pipe is global
 * because a signal handler is given no object to work with.
 */
#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <array>
#include <cerrno>

namespace vellora::platform {

namespace {

constexpr std::array<int, 3> stop_signals{SIGTERM, SIGINT, SIGHUP};

// The handler only writes the signal's number into this pipe (async-signal-safe); the event loop
// reads it.
int g_pipe[2] = {-1, -1};

void on_signal(int signal) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &number, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> stop, QObject* parent)
    : QObject(parent), m_stop(std::move(stop)) {
  // Without a pipe no handler is installed and m_notifier stays null, which tells the destructor
  // there is nothing to undo.
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
  connect(m_notifier.get(), &QSocketNotifier::activated, this, &StopSignals::take);
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : stop_signals) ::sigaction(signal, &action, nullptr);
}

StopSignals::~StopSignals() {
  if (!m_notifier) return;
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  // The handlers go before the pipe closes, or a late signal would write to a closed descriptor.
  for (const int signal : stop_signals) ::sigaction(signal, &standard, nullptr);
  m_notifier.reset();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

void StopSignals::take() {
  unsigned char number = 0;
  // Signals that wait together make one call: SIGINT followed by SIGTERM passes on SIGTERM alone.
  int last = 0;
  while (::read(g_pipe[0], &number, 1) == 1) last = number;
  if (last != 0 && m_stop) m_stop(last);
}

}  // namespace vellora::platform
