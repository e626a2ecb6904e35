/*
 * Covers the lock around a station's desk and the one-shot channel that carries an answer between
 * threads. An exception that leaves a holder passes on to the caller and breaks the lock, after
 * which lock() hands back an error value. The channel tests receive by blocking, by timed waiting
 * and by co_await; the last needs a running Qt event loop, because the coroutine resumes on the
 * thread that awaited.
 */
#include "link/desk.hpp"
#include "link/messages.hpp"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <stdexcept>
#include <thread>

namespace {

TEST(DeskLock, AHolderThatThrowsBreaksTheLockForGood) {
  desk::Station station;
  ASSERT_TRUE(station.desk->with([](desk::Desk& d) { d.trouble = "x"; }));
  EXPECT_THROW(station.desk->with([](desk::Desk& d) -> int {
    d.now = "half-way";
    throw std::runtime_error("failed while holding");
  }),
               std::runtime_error);
  EXPECT_TRUE(station.desk->broken());
  // Asking twice shows that a refused lock does not clear the broken state.
  for (int i = 0; i < 2; ++i) {
    auto again = station.desk->lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), QString::fromLatin1(vellora::link::messages::broken_desk));
    EXPECT_EQ(again.error().size(), 43);
  }
}

TEST(DeskLock, AnExceptionCaughtInsideTheHolderOrBeforeLockingBreaksNothing) {
  desk::Station station;
  ASSERT_TRUE(station.desk->with([](desk::Desk&) {
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }));
  // A guard taken while another exception is already unwinding only counts newer ones.
  struct LocksWhileUnwinding {
    desk::LockedDesk* desk;
    ~LocksWhileUnwinding() {
      (void)desk->with([](desk::Desk& d) { d.now = "cleanup"; });
    }
  };
  try {
    // The destructor of cleanup runs while "outside" is unwinding, so one exception is already in
    // flight when with() takes the lock. A guard that merely asked whether any exception was
    // active would break the desk here.
    LocksWhileUnwinding cleanup{station.desk.get()};
    throw std::runtime_error("outside");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(station.desk->broken());
  auto guard = station.desk->lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->now, "cleanup");
}

TEST(DeskLock, InitialValuesAndSharedCopies) {
  desk::Station station;
  const desk::Station copy = station;
  auto guard = copy.desk->lock();
  ASSERT_TRUE(guard);
  const desk::Desk& d = **guard;
  EXPECT_EQ(d.saved, desk::Saved{});
  EXPECT_FALSE(d.saved.link);
  EXPECT_FALSE(d.saved.chosen);
  EXPECT_TRUE(d.trouble.empty());
  EXPECT_TRUE(d.now.empty());
  EXPECT_TRUE(d.waiters.empty());
  EXPECT_FALSE(d.pending_link);
  EXPECT_FALSE(d.question);
  EXPECT_FALSE(d.skip);
  EXPECT_EQ(d.limits, desk::Limits{});
  EXPECT_EQ(station.generation->load(), 0u);
  // The increment through the copy is read back through the original, so both point at one
  // counter.
  copy.generation->fetch_add(1);
  EXPECT_EQ(station.generation->load(), 1u);
}

TEST(OneShot, ValueDropAndGoneReceiver) {
  {
    auto [tx, rx] = vellora::core::one_shot<std::string>();
    std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("once")); });
    EXPECT_EQ(rx.wait(), std::optional<std::string>("once"));
    sender.join();
  }
  {
    auto [tx, rx] = vellora::core::one_shot<std::string>();
    { auto dropped = std::move(tx); }
    // The sender was destroyed without sending, which ends the wait with an empty optional instead
    // of blocking.
    EXPECT_EQ(rx.wait(), std::nullopt);
  }
  {
    auto [tx, rx] = vellora::core::one_shot<std::string>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send("deny"));
    EXPECT_FALSE(tx.is_open());
  }
  {
    auto [tx, rx] = vellora::core::one_shot<bool>();
    // The outer optional is empty when the time runs out; the inner one is the result of the
    // channel itself.
    EXPECT_EQ(rx.wait_for(std::chrono::milliseconds(1)), std::nullopt);
    tx.send(true);
    EXPECT_EQ(rx.wait_for(std::chrono::milliseconds(1)), std::optional<std::optional<bool>>(true));
  }
}

QCoro::Task<void> await_answer(desk::AnswerReceiver rx, std::optional<std::string>& out,
                               Qt::HANDLE& thread) {
  out = co_await rx;
  thread = QThread::currentThreadId();
  QCoreApplication::exit(0);
}

TEST(OneShot, AnAwaitingCoroutineResumesOnItsOwnThreadWhateverThreadSends) {
  for (const bool drop : {false, true}) {
    auto [tx, rx] = vellora::core::one_shot<std::string>();
    // Starts with a value neither case produces, so an empty result after a drop can't be mistaken
    // for one that was never written.
    std::optional<std::string> got = std::string("unset");
    Qt::HANDLE resumed_on = nullptr;
    auto task = await_answer(std::move(rx), got, resumed_on);
    std::thread other([&tx, drop] {
      if (drop)
        tx.close();
      else
        tx.send("always");
    });
    QTimer limit;
    limit.setSingleShot(true);
    // A resume that never comes ends exec() with 1 after 30 s instead of hanging the run.
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    limit.start(30000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    other.join();
    EXPECT_EQ(resumed_on, QThread::currentThreadId());
    EXPECT_EQ(got, drop ? std::nullopt : std::optional<std::string>("always"));
  }
}

}  // namespace
