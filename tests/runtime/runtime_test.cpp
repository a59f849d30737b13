#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <vector>

#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/thread_pool.h"

namespace quorvane::runtime {
namespace {

using std::chrono::milliseconds;

TEST(ManualClock, RunsDueCallbacksInDeadlineOrderAndSkipsCancelled) {
  ManualClock clock;
  std::vector<int> order;
  auto t3 = clock.call_after(milliseconds(30), [&] { order.push_back(3); });
  auto t1 = clock.call_after(milliseconds(10), [&] { order.push_back(1); });
  auto t2 = clock.call_after(milliseconds(20), [&] { order.push_back(2); });
  auto dropped = clock.call_after(milliseconds(15), [&] { order.push_back(99); });
  dropped.cancel();
  EXPECT_EQ(clock.pending(), 3u);
  clock.advance(milliseconds(9));
  EXPECT_TRUE(order.empty());
  clock.advance(milliseconds(11));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  { Timer gone = std::move(t3); }  // destroying the handle cancels
  clock.advance(milliseconds(100));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(SteadyClock, CancelReleasesTheCallbackAtOnce) {
  SteadyClock clock;
  auto held = std::make_shared<int>(1);
  auto t = clock.call_after(std::chrono::hours(1), [held] {});
  EXPECT_EQ(held.use_count(), 2);
  t.cancel();
  EXPECT_EQ(held.use_count(), 1);
}

TEST(SteadyClock, FiresOnItsOwnThread) {
  SteadyClock clock;
  std::promise<std::thread::id> fired;
  auto t = clock.call_after(milliseconds(1), [&] { fired.set_value(std::this_thread::get_id()); });
  EXPECT_TRUE(fired.get_future().get() != std::this_thread::get_id());
}

TEST(TaskPool, SpawnDeliversValuesAndExceptions) {
  TaskPool pool(2);
  auto a = pool.spawn([] { return 6 * 7; });
  auto b = pool.spawn([]() -> int { throw std::runtime_error("x"); });
  EXPECT_EQ(a.get(), 42);
  EXPECT_THROW(b.get(), std::runtime_error);
}

TEST(TaskPool, DestructorRunsQueuedJobs) {
  std::atomic<int> done = 0;
  {
    TaskPool pool(1);
    for (int i = 0; i < 50; ++i) pool.post([&] { ++done; });
  }
  EXPECT_EQ(done, 50);
}

// A job's captures are released after it ran; whatever they do then (post another job, drop
// the last reference to something that posts) must not find the pool locked.
TEST(TaskPool, CapturesThatPostWhenReleasedDoNotDeadlock) {
  std::promise<void> follow_up;  // outlives the pool and its workers
  TaskPool pool(1);
  struct PostsWhenReleased {
    TaskPool* pool;
    std::promise<void>* done;
    ~PostsWhenReleased() {
      pool->post([d = done] { d->set_value(); });
    }
  };
  pool.post([p = std::make_shared<PostsWhenReleased>(&pool, &follow_up)] {});
  follow_up.get_future().wait();
}

TEST(BlockingPool, GrowsWhileEveryThreadIsBlocked) {
  BlockingPool pool;
  constexpr int kJobs = 8;
  // Each job waits for all the others to start: this finishes only if all run at once.
  std::latch all_started(kJobs);
  std::vector<std::future<void>> jobs;
  for (int i = 0; i < kJobs; ++i)
    jobs.push_back(pool.spawn([&] { all_started.arrive_and_wait(); }));
  for (auto& j : jobs) j.get();
  EXPECT_GE(pool.threads(), static_cast<size_t>(kJobs));
}

TEST(BlockingPool, IdleThreadsEndAndDestructorWaits) {
  std::atomic<int> done = 0;
  {
    BlockingPool pool(milliseconds(0));
    for (int i = 0; i < 20; ++i) pool.post([&] { ++done; });
  }
  EXPECT_EQ(done, 20);
}

// A job blocked for good (a driver call, a back-off's sleep) does not hold up shutdown: the
// pools give up waiting after their grace, and the job ends later on its own thread.
TEST(Shutdown, PoolsLeaveBlockedJobsBehindAfterTheirGrace) {
  struct Case {
    const char* name;
    std::function<void(std::function<void()>)> run_in_pool_then_destroy;
  } cases[] = {
      {"blocking pool",
       [](std::function<void()> job) {
         BlockingPool pool(std::chrono::seconds(30), 0, milliseconds(20));
         pool.post(std::move(job));
       }},
      {"task pool",
       [](std::function<void()> job) {
         TaskPool pool(1, milliseconds(20));
         pool.post(std::move(job));
       }},
      {"runtime's command pool",
       [](std::function<void()> job) {
         Runtime rt({.workers = 1, .shutdown_grace = milliseconds(20)});
         rt.commands().post(std::move(job));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::future<void> job_ended = ended->get_future();
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> job_started = started->get_future();
    c.run_in_pool_then_destroy([released, ended, started] {
      started->set_value();
      released.wait();
      ended->set_value();
    });
    // The pool is gone; its job is still where it was.
    job_started.wait();
    EXPECT_EQ(job_ended.wait_for(milliseconds(0)), std::future_status::timeout);
    release->set_value();
    job_ended.wait();
  }
}

TEST(Runtime, UsesTheInjectedClock) {
  ManualClock clock;
  Runtime rt({.workers = 1, .clock = &clock});
  std::atomic<bool> fired = false;
  auto t = rt.call_after(milliseconds(5), [&] { fired = true; });
  EXPECT_EQ(rt.spawn([] { return 1; }).get(), 1);
  EXPECT_EQ(rt.spawn_blocking([] { return 2; }).get(), 2);
  EXPECT_FALSE(fired);
  clock.advance(milliseconds(5));
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace quorvane::runtime
