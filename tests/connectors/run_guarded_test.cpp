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

namespace quorvane {
namespace {

// A statement run waits, after its stop, for the statement to end: what ended with success
// took effect before the stop reached it, and is the answer; what is still running when the
// wait is over may have taken effect, and the answer says so.
TEST(RunGuardedSettle, AStopIsFollowedByTheStatementsOwnEnd) {
  enum class End { Success, Failure, Never };
  struct Case {
    const char* name;
    bool timeout;  // stopped by the time-out, else by a cancel
    End end;
    ConnectorResult<int> expect;
  };
  const Case cases[] = {
      {"cancelled, then succeeded", false, End::Success, 7},
      {"cancelled, then failed", false, End::Failure, std::unexpected(ConnectorError::cancelled())},
      {"cancelled, never ended", false, End::Never,
       std::unexpected(ConnectorError::cancelled().unconfirmed())},
      {"timed out, then succeeded", true, End::Success, 7},
      {"timed out, never ended", true, End::Never,
       std::unexpected(ConnectorError::timeout(1000).unconfirmed())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    runtime::CancellationToken token;
    auto w = std::make_shared<BlockingWork>();
    std::atomic<bool> fail = false;
    auto work = [w, &fail]() -> ConnectorResult<int> {
      w->started.count_down();
      w->release.wait();
      const bool failed = fail;  // read before the test may go on and end `fail`
      w->finished.count_down();
      if (failed) return std::unexpected(ConnectorError::query("canceling statement"));
      return 7;
    };
    std::promise<void> interrupted;
    std::jthread driver([&] {
      w->started.wait();
      if (c.timeout) {
        clock.wait_for_pending(1);
        clock.advance(std::chrono::milliseconds(1000));
      } else {
        token.cancel();
      }
      interrupted.get_future().wait();
      clock.wait_for_pending(1);  // the guard waits for the statement now
      if (c.end == End::Never) {
        clock.advance(std::chrono::milliseconds(2000));
      } else {
        fail = c.end == End::Failure;
        w->release.count_down();
      }
    });
    auto r = run_guarded<int>(
        on(clock), token, c.timeout ? 1000 : 0, work, [&] { interrupted.set_value(); },
        std::chrono::milliseconds(2000));
    EXPECT_EQ(r, c.expect);
    driver.join();
    w->release.count_down();
    w->finished.wait();
  }
  EXPECT_EQ(ConnectorError::cancelled().unconfirmed().display(),
            "the cancel was sent, but whether the statement took effect is not known");
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// What a verdict does depends on what the work had sent: nothing sent answers at once (and
// nothing is sent after it); what was sent is waited for and answered by its outcome, which is
// the work's own where nothing could stop it; a link that broke, or a write that had succeeded
// before the stopped one, leaves it not known.
TEST(RunGuardedSends, TheVerdictFollowsWhatWasSent) {
  enum class End { Success, Failure, LinkLost, Never, NextWrite };
  struct Case {
    const char* name;
    int writes;      // sent before the work blocks
    bool stoppable;  // an interrupt is given
    End end;
    std::chrono::milliseconds settle;
    ConnectorResult<int> expect;
    bool let_go;                   // abandon is posted
    SendGate::Effect effect = {};  // what the work records before it blocks
  };
  const auto query = ConnectorError::query("WRONGTYPE");
  const auto cancelled = ConnectorError::cancelled();
  const std::chrono::milliseconds settle{2000}, none{0};
  const Case cases[] = {
      {"nothing sent", 0, false, End::NextWrite, settle, std::unexpected(cancelled), true},
      {"sent, no settle", 1, false, End::Success, none, std::unexpected(cancelled), true},
      {"unstoppable, succeeded", 1, false, End::Success, settle, 7, false},
      {"unstoppable, failed", 1, false, End::Failure, settle, std::unexpected(query), false},
      {"unstoppable, never ended", 1, false, End::Never, settle,
       std::unexpected(cancelled.unconfirmed()), true},
      {"stopped, failed", 1, true, End::Failure, settle, std::unexpected(cancelled), false},
      {"stopped, link lost", 1, true, End::LinkLost, settle,
       std::unexpected(cancelled.unconfirmed()), false},
      {"one write done, the next refused", 1, false, End::NextWrite, settle,
       std::unexpected(cancelled.unconfirmed()), false},
      {"one write done, the second stopped", 2, true, End::Failure, settle,
       std::unexpected(cancelled.unconfirmed()), false},
      {"statements had taken effect, the next stopped",
       1,
       true,
       End::Failure,
       settle,
       std::unexpected(cancelled.after_statements_took_effect(2)),
       false,
       {2, false}},
      {"statements had taken effect, the next never ended",
       1,
       true,
       End::Never,
       settle,
       std::unexpected(cancelled.unconfirmed().after_statements_took_effect(2)),
       true,
       {2, false}},
      {"a statement may have been committed unseen",
       1,
       true,
       End::Failure,
       settle,
       std::unexpected(cancelled.unconfirmed().after_statements_took_effect(1)),
       false,
       {1, true}},
      {"statements recorded, the next succeeded",
       1,
       true,
       End::Success,
       settle,
       7,
       false,
       {2, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    runtime::CancellationToken token;
    auto w = std::make_shared<BlockingWork>();
    auto gate = std::make_shared<SendGate>();
    auto refused = std::make_shared<std::atomic<bool>>(false);
    auto work = [w, gate, refused, c, query]() -> ConnectorResult<int> {
      for (int i = 0; i < c.writes; ++i)
        if (!gate->sending()) return std::unexpected(ConnectorError::cancelled());
      gate->record(c.effect);
      w->started.count_down();
      w->release.wait();
      auto end = [&]() -> ConnectorResult<int> {
        switch (c.end) {
          case End::Success:
          case End::Never:
            return 7;
          case End::Failure:
            return std::unexpected(query);
          case End::LinkLost:
            return std::unexpected(ConnectorError::connection_lost("reset by peer"));
          case End::NextWrite:
            if (!gate->sending()) {
              *refused = true;
              return std::unexpected(ConnectorError::cancelled());
            }
            return 7;
        }
        return 7;
      }();
      w->finished.count_down();
      return end;
    };
    std::promise<void> let_go;
    std::jthread driver([&] {
      w->started.wait();
      token.cancel();
      if (c.writes == 0 || c.settle == none) return;  // answered at once
      clock.wait_for_pending(1);                      // the guard waits for what was sent
      if (c.end == End::Never)
        clock.advance(c.settle);
      else
        w->release.count_down();
    });
    GuardStops stops{gate, nullptr, [&] { let_go.set_value(); }, c.settle};
    if (c.stoppable) stops.interrupt = [] {};
    auto r = run_guarded<int>(on(clock), token, 0, work, stops);
    EXPECT_EQ(r, c.expect);
    driver.join();
    if (c.let_go) let_go.get_future().wait();
    w->release.count_down();
    w->finished.wait();
    if (c.writes == 0) {
      EXPECT_TRUE(*refused) << "a write went out after the verdict";
    }
    if (!c.let_go) {  // it would have run before the guard answered
      EXPECT_EQ(let_go.get_future().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
  }
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// A work that had ended when the verdict came (here it cancels its own token, then ends) is
// answered by its outcome where it may have written, whichever the guard saw first; where
// nothing is waited for, the verdict stands.
TEST(RunGuardedSends, AWorkThatEndedAsTheVerdictCameIsAnsweredByItsOutcome) {
  const auto cancelled = ConnectorError::cancelled();
  struct Case {
    const char* name;
    bool succeeds;
    std::chrono::milliseconds settle;
    ConnectorResult<int> expect;
  };
  const Case cases[] = {
      {"succeeded", true, std::chrono::milliseconds(2000), 7},
      {"failed after a statement had taken effect", false, std::chrono::milliseconds(2000),
       std::unexpected(cancelled.after_statements_took_effect(1))},
      {"succeeded, nothing waited for", true, std::chrono::milliseconds(0),
       std::unexpected(cancelled)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 50; ++round) {
      runtime::ManualClock clock;
      runtime::CancellationToken token;
      auto gate = std::make_shared<SendGate>();
      auto work = [gate, token, c]() -> ConnectorResult<int> {
        if (!gate->sending()) return std::unexpected(ConnectorError::cancelled());
        gate->record({1, false});
        token.cancel();
        if (c.succeeds) return 7;
        return std::unexpected(ConnectorError::query("interrupted"));
      };
      auto r =
          run_guarded<int>(on(clock), token, 0, work, GuardStops{gate, [] {}, nullptr, c.settle});
      ASSERT_EQ(r, c.expect) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace quorvane
