#include "runtime/cancellation_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvane::runtime {
namespace {

TEST(CancellationToken, CancelWakesWaitersAndRunsCallbacksOnce) {
  CancellationToken t;
  std::atomic<int> calls = 0;
  auto reg = t.on_cancel([&] { ++calls; });
  std::thread waiter([&] { t.wait(); });
  t.cancel();
  t.cancel();
  waiter.join();
  EXPECT_TRUE(t.is_cancelled());
  EXPECT_EQ(calls, 1);
  // Registering after the cancel runs the callback at once.
  auto late = t.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(CancellationToken, DroppedRegistrationDoesNotRun) {
  CancellationToken t;
  bool ran = false;
  {
    auto reg = t.on_cancel([&] { ran = true; });
  }
  t.cancel();
  EXPECT_FALSE(ran);
}

// An object kept alive only by its own callback, and owning that callback's registration, goes
// when cancel() releases the callback: its registration then unregisters on the cancelling
// thread, which must not find the token locked.
TEST(CancellationToken, CallbackCapturesMayOwnTheirRegistration) {
  CancellationToken t;
  struct Holder {
    CancellationToken::Registration reg;
  };
  auto holder = std::make_shared<Holder>();
  std::weak_ptr<Holder> watch = holder;
  holder->reg = t.on_cancel([holder] {});
  holder.reset();
  t.cancel();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(t.is_cancelled());
}

TEST(CancellationToken, CopiesShareStateAndChildFollowsParent) {
  CancellationToken parent;
  CancellationToken copy = parent;
  CancellationToken child = parent.child();
  EXPECT_FALSE(child.is_cancelled());
  child.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  CancellationToken child2 = parent.child();
  copy.cancel();
  EXPECT_TRUE(parent.is_cancelled());
  EXPECT_TRUE(child2.is_cancelled());
}

TEST(CancellationToken, WaitUntilTimesOut) {
  CancellationToken t;
  EXPECT_FALSE(t.wait_until(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace quorvane::runtime
