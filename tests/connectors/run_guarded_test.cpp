#include "connectors/run_guarded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "runtime/clock.h"

namespace quorvane {
namespace {

using connectors::ConnectorError;
using connectors::ConnectorResult;
using Kind = ConnectorError::Kind;

// The guards run on a pool of the tests' own.
runtime::BlockingContext on(runtime::Clock& clock) {
  static auto* pool = new runtime::BlockingPool();
  return {pool, &clock};
}

// A work that blocks until released (by the test or by the interrupt), shared with the
// background thread so it may outlive the guard.
struct BlockingWork {
  std::latch started{1};
  std::latch release{1};
  std::latch finished{1};
  std::atomic<bool> interrupted{false};
  std::atomic<bool> ran{false};

  static std::function<ConnectorResult<int>()> run(std::shared_ptr<BlockingWork> w) {
    return [w]() -> ConnectorResult<int> {
      w->ran = true;
      w->started.count_down();
      w->release.wait();
      w->finished.count_down();
      return 7;
    };
  }
  // The engine's interrupt: stops the blocking call.
  static std::function<void()> interrupt(std::shared_ptr<BlockingWork> w) {
    return [w] {
      w->interrupted = true;
      w->release.count_down();
    };
  }
};

TEST(RunGuarded, WorkFirstReturnsItsValue) {
  runtime::ManualClock clock;
  runtime::CancellationToken token;
  bool interrupted = false;
  for (uint64_t timeout : {0u, 5000u}) {
    auto r = run_guarded<int>(
        on(clock), token, timeout, [] { return ConnectorResult<int>(42); },
        [&] { interrupted = true; });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 42);
  }
  EXPECT_FALSE(interrupted);
  EXPECT_EQ(clock.pending(), 0u);  // the timer went with the guard
}

TEST(RunGuarded, WorkErrorPassesThroughUnchanged) {
  runtime::ManualClock clock;
  runtime::CancellationToken token;
  auto r = run_guarded<int>(
      on(clock), token, 1000,
      [] { return ConnectorResult<int>(std::unexpected(ConnectorError::query("syntax error"))); },
      nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ConnectorError::query("syntax error"));
}

TEST(RunGuarded, ThrowingWorkIsAnInternalError) {
  runtime::CancellationToken token;
  auto r = run_guarded<int>(
      on(runtime::default_clock()), token, 0,
      []() -> ConnectorResult<int> { throw std::runtime_error("bad"); }, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ConnectorError::internal("bad"));
}

TEST(RunGuarded, CancelledBeforeEntryNeverStartsTheWork) {
  runtime::ManualClock clock;
  runtime::CancellationToken token;
  token.cancel();
  std::atomic<bool> ran = false;
  bool interrupted = false;
  auto r = run_guarded<int>(
      on(clock), token, 1000,
      [&] {
        ran = true;
        return ConnectorResult<int>(1);
      },
      [&] { interrupted = true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Cancelled);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(interrupted);
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(RunGuarded, CancelDuringBlockingWorkInterruptsAndReturnsAtOnce) {
  runtime::ManualClock clock;
  runtime::CancellationToken token;
  auto w = std::make_shared<BlockingWork>();
  // The interrupt only records; the work stays blocked until the test releases it, which
  // proves that the guard did not wait for it.
  std::promise<void> interrupted;
  std::jthread canceller([&] {
    w->started.wait();
    token.cancel();
  });
  auto r =
      run_guarded<int>(on(clock), token, 0, BlockingWork::run(w), [&] { interrupted.set_value(); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Cancelled);
  interrupted.get_future().wait();
  EXPECT_FALSE(w->finished.try_wait());
  w->release.count_down();
  w->finished.wait();
}

TEST(RunGuarded, TimeoutFirstInterruptsTheWork) {
  runtime::ManualClock clock;
  runtime::CancellationToken token;
  auto w = std::make_shared<BlockingWork>();
  std::jthread ticker([&] {
    w->started.wait();
    clock.wait_for_pending(1);
    clock.advance(std::chrono::milliseconds(999));
    clock.advance(std::chrono::milliseconds(1));
  });
  auto r =
      run_guarded<int>(on(clock), token, 1000, BlockingWork::run(w), BlockingWork::interrupt(w));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ConnectorError::timeout(1000));
  w->finished.wait();  // only the interrupt releases the work
  EXPECT_TRUE(w->interrupted);
}

TEST(RunGuarded, TimeoutOnTheSteadyClock) {
  runtime::CancellationToken token;
  auto w = std::make_shared<BlockingWork>();
  auto r = run_guarded<int>(on(runtime::default_clock()), token, 1, BlockingWork::run(w),
                            BlockingWork::interrupt(w));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ConnectorError::timeout(1));
  w->finished.wait();  // only the interrupt releases the work
  EXPECT_TRUE(w->interrupted);
}

TEST(RunGuarded, ZeroTimeoutArmsNoTimer) {
  runtime::ManualClock clock;
  runtime::CancellationToken token;
  auto w = std::make_shared<BlockingWork>();
  std::atomic<size_t> pending_while_running = 99;
  std::jthread observer([&] {
    w->started.wait();
    pending_while_running = clock.pending();
    clock.advance(std::chrono::hours(24));
    w->release.count_down();
  });
  auto r = run_guarded<int>(on(clock), token, 0, BlockingWork::run(w), nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  observer.join();
  EXPECT_EQ(pending_while_running, 0u);
}

TEST(RunGuarded, ManyConcurrentGuardsEachGetTheirOwnOutcome) {
  runtime::CancellationToken token;
  std::vector<std::jthread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto r = run_guarded<int>(
          on(runtime::default_clock()), token, 60000, [i] { return ConnectorResult<int>(i); },
          nullptr);
      if (r && *r == i) ++ok;
    });
  }
  threads.clear();
  EXPECT_EQ(ok, 16);
}

// The guard answers while the interrupt is still busy (a KILL QUERY that has to connect first),
// and neither the work nor the interrupt runs on the caller's thread.
TEST(RunGuarded, CancelAnswersWithoutWaitingForTheInterrupt) {
  runtime::ManualClock clock;
  runtime::CancellationToken token;
  auto w = std::make_shared<BlockingWork>();
  auto interrupt_may_end = std::make_shared<std::latch>(1);
  std::promise<std::thread::id> interrupt_thread;
  std::jthread canceller([&] {
    w->started.wait();
    token.cancel();
  });
  auto r = run_guarded<int>(on(clock), token, 0, BlockingWork::run(w), [&, interrupt_may_end, w] {
    interrupt_thread.set_value(std::this_thread::get_id());
    interrupt_may_end->wait();
    w->release.count_down();
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Cancelled);
  EXPECT_NE(interrupt_thread.get_future().get(), std::this_thread::get_id());
  interrupt_may_end->count_down();
  w->finished.wait();
}

TEST(RunGuarded, WorkRunsOnTheGivenPool) {
  runtime::BlockingPool pool;
  runtime::CancellationToken token;
  std::thread::id worker;
  auto r = run_guarded<int>(
      {&pool, &runtime::default_clock()}, token, 0,
      [&] {
        worker = std::this_thread::get_id();
        return ConnectorResult<int>(1);
      },
      nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(pool.threads(), 1u);
}

}  // namespace
}  // namespace quorvane
