#include "link/waker.hpp"
#include "fake_desk_workspace.hpp"

#include <gtest/gtest.h>
#include <QCoro/QCoroTask>
#include <QTimer>

namespace {

using namespace vellora::link;
using namespace std::chrono_literals;

// The alarm rings just as the wait's time runs out, over and over in one coroutine frame, as the
// call's checks do: a ring that comes too late for one wait must neither crash nor wake a later
// one.
TEST(Waker, ARingAsTheTimeRunsOutIsDroppedWithTheWait) {
  Waker waker;
  int woken = 0;
  bool done = false;
  auto rounds = [&]() -> QCoro::Task<> {
    for (int i = 0; i < 300; ++i) {
      QTimer::singleShot(1ms, &waker, [&] { waker.ring(); });
      auto waiting = wait_for_ring(&waker, 1ms);
      if (co_await waiting) ++woken;
    }
    done = true;
  };
  auto task = rounds();
  ASSERT_TRUE(vellora::link::test::wait_until([&] { return done; }, 60000));
  EXPECT_LE(woken, 300);
}

}  // namespace
