// A small alarm that a coroutine waits on together with a time limit: whoever has news (an answer
// on a channel, finished blocking work) rings it; and the wait itself, for the alarm or any other
// signal.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <memory>

namespace vellora::link {

class Waker : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  void ring() { Q_EMIT rung(); }

 Q_SIGNALS:
  void rung();
};

// Awaits the first of `signal` of `sender` and `limit` passing; gives whether the signal came.
// The signal reaches the waiting coroutine through the event loop of the thread that awaits.
// Unlike the coroutine library's own wait with a time limit, an emission that is still queued when
// the time ends the wait goes away with the wait (the receiving object is deleted, and with it
// its queued calls) instead of reaching an awaiter that no longer exists. The sender must live on
// the awaiting thread or outlive the wait.
template <class Sender, class Signal>
class SignalOrTime {
 public:
  SignalOrTime(Sender* sender, Signal signal, std::chrono::milliseconds limit)
      : m_sender(sender), m_signal(signal), m_limit(limit) {}
  // A copy is a new wait with the same sender, signal and limit: g++ 12 awaits a copy of an
  // awaiter that is awaited by name. Only the copy that suspends owns a receiver, and it lets it
  // go on resuming, so destroying it (once or, as that compiler may, twice) does nothing.
  SignalOrTime(const SignalOrTime& other)
      : m_sender(other.m_sender), m_signal(other.m_signal), m_limit(other.m_limit) {}
  SignalOrTime& operator=(const SignalOrTime&) = delete;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    m_receiver = std::make_unique<QObject>();
    auto* timer = new QTimer(m_receiver.get());
    timer->setSingleShot(true);
    QObject::connect(
        m_sender, m_signal, m_receiver.get(), [this, handle] { wake(handle, true); },
        Qt::QueuedConnection);
    QObject::connect(timer, &QTimer::timeout, m_receiver.get(),
                     [this, handle] { wake(handle, false); });
    timer->start(m_limit);
  }
  bool await_resume() {
    // Drops the other source and anything of it still queued. Safe inside the call that woke us:
    // the framework keeps a running call's slot alive until it returns.
    m_receiver.reset();
    return m_signalled;
  }

 private:
  void wake(std::coroutine_handle<> handle, bool signalled) {
    if (m_woken) return;
    m_woken = true;
    m_signalled = signalled;
    handle.resume();
  }

  Sender* m_sender;
  Signal m_signal;
  std::chrono::milliseconds m_limit;
  std::unique_ptr<QObject> m_receiver;
  bool m_woken = false;
  bool m_signalled = false;
};

template <class Sender, class Signal>
SignalOrTime<Sender, Signal> signal_or_time(Sender* sender, Signal signal,
                                            std::chrono::milliseconds limit) {
  return SignalOrTime<Sender, Signal>(sender, signal, limit);
}

inline SignalOrTime<Waker, void (Waker::*)()> wait_for_ring(Waker* waker,
                                                            std::chrono::milliseconds limit) {
  return signal_or_time(waker, &Waker::rung, limit);
}

}  // namespace vellora::link
