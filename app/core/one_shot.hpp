// A one-shot channel: one value goes from a sender to one receiver, once. The sender may live on
// any thread; the receiver either blocks (`wait`, for blocking work) or is awaited from a coroutine
// on a thread with a Qt event loop, which is then resumed on that same thread. A sender dropped
// without sending closes the channel: the receiver reads no value.
//
// Thread-safety: the two ends may be used from different threads at once; each end itself is
// meant for one owner at a time.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vellora::core {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool done = false;           // a value was sent, or the sender closed the channel
  bool receiver_gone = false;  // nobody will ever read a value
  std::function<void()> wake;  // resumes an awaiting coroutine

  void finish(std::unique_lock<std::mutex>& lock) {
    done = true;
    std::function<void()> waking = std::move(wake);
    wake = nullptr;
    lock.unlock();
    changed.notify_all();
    if (waking) waking();
  }
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : m_state(std::move(state)) {}
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  OneShotSender(OneShotSender&& other) noexcept : m_state(std::move(other.m_state)) {}
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Delivers the value. False when it can't be read (the receiver has gone, or this end was used
  // already); the value is then dropped.
  bool send(T value) {
    auto state = std::exchange(m_state, nullptr);
    if (!state) return false;
    std::unique_lock lock(state->mutex);
    if (state->done) return false;
    const bool read = !state->receiver_gone;
    state->value = std::move(value);
    state->finish(lock);
    return read;
  }

  // Closes the channel without a value (as dropping the sender does).
  void close() {
    auto state = std::exchange(m_state, nullptr);
    if (!state) return;
    std::unique_lock lock(state->mutex);
    if (state->done) return;
    state->finish(lock);
  }

  // Whether this end can still send.
  bool is_open() const { return m_state != nullptr; }

 private:
  std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : m_state(std::move(state)) {}
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  ~OneShotReceiver() { leave(); }

  // Blocks until the value arrives or the channel closes. Not on the GUI thread.
  std::optional<T> wait() {
    if (!m_state) return std::nullopt;
    std::unique_lock lock(m_state->mutex);
    m_state->changed.wait(lock, [this] { return m_state->done; });
    return take(lock);
  }

  // As `wait`, giving up after `limit`: an empty outer optional means still open.
  std::optional<std::optional<T>> wait_for(std::chrono::milliseconds limit) {
    if (!m_state) return std::optional<T>{};
    std::unique_lock lock(m_state->mutex);
    if (!m_state->changed.wait_for(lock, limit, [this] { return m_state->done; }))
      return std::nullopt;
    return take(lock);
  }

  // Awaited from a coroutine: gives the value, or none when the channel closed without one. The
  // coroutine resumes on the thread that awaited, through that thread's event loop.
  auto operator co_await() {
    struct Awaiter {
      OneShotReceiver* self;
      bool await_ready() {
        if (!self->m_state) return true;
        std::lock_guard lock(self->m_state->mutex);
        return self->m_state->done;
      }
      bool await_suspend(std::coroutine_handle<> handle) {
        std::lock_guard lock(self->m_state->mutex);
        if (self->m_state->done) return false;
        // Lives on the awaiting thread, so the queued call runs there.
        auto* waker = new QObject();
        self->m_state->wake = [waker, handle] {
          QMetaObject::invokeMethod(
              waker,
              [waker, handle] {
                delete waker;
                handle.resume();
              },
              Qt::QueuedConnection);
        };
        return true;
      }
      std::optional<T> await_resume() {
        if (!self->m_state) return std::nullopt;
        std::unique_lock lock(self->m_state->mutex);
        return self->take(lock);
      }
    };
    return Awaiter{this};
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    std::optional<T> out = std::exchange(m_state->value, std::nullopt);
    return out;
  }
  void leave() {
    auto state = std::exchange(m_state, nullptr);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    // A coroutine frame that goes away with this end must not be resumed later.
    state->wake = nullptr;
  }

  std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <class T>
struct OneShot {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

// A new channel: its sending and its receiving end.
template <class T>
OneShot<T> one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return OneShot<T>{OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace vellora::core
