#pragma once
// The two thread pools of the runtime.
// - TaskPool: a fixed number of workers for the asynchronous operations (spawn).
// - BlockingPool: threads for blocking calls (driver calls, file writes, commands that wait).
//   It grows whenever every thread is busy, so a call that blocks for a long time (or forever,
//   after the guard abandoned it) never holds up the next one; idle threads end after
//   `keep_alive`. A pool given a bound stops growing there and queues what comes beyond it.
// Both are thread-safe; jobs must not throw (an escaping exception ends the process).
//
// A pool's destructor waits for its jobs at most its shutdown grace: a job blocked in a driver
// call (or sleeping in a back-off) must not hold up the application's shutdown. Jobs still
// running then finish on their own threads, which keep the pool's internals alive; whatever
// else they use must be theirs (shared), or the process must end without running destructors.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace quorvane::runtime {

// The application's bound on waiting for blocked work at shutdown.
inline constexpr std::chrono::milliseconds kShutdownGrace{1000};
// No bound: the destructor returns once every job ran.
inline constexpr std::chrono::milliseconds kWaitForAll = std::chrono::milliseconds::max();

// Runs `f` through `pool.post`; the future gets its value or its exception.
template <class Pool, class F>
auto spawn_on(Pool& pool, F f) -> std::future<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto fut = task->get_future();
  pool.post([task] { (*task)(); });
  return fut;
}

class TaskPool {
 public:
  // `workers` 0 means the number of hardware threads (at least 2).
  explicit TaskPool(size_t workers = 0, std::chrono::milliseconds shutdown_grace = kWaitForAll);
  // Runs the jobs already queued, then joins the workers; after the grace it leaves the
  // workers still busy to end on their own.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a job; false (job dropped) once the pool is shutting down.
  bool post(std::function<void()> job);

  // Runs `f` on a worker; the future gets its value or its exception.
  template <class F>
  auto spawn(F f) -> std::future<std::invoke_result_t<F&>> {
    return spawn_on(*this, std::move(f));
  }

  size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class BlockingPool {
 public:
  // `max_threads` 0: no bound.
  explicit BlockingPool(std::chrono::milliseconds keep_alive = std::chrono::seconds(30),
                        size_t max_threads = 0,
                        std::chrono::milliseconds shutdown_grace = kWaitForAll);
  // Waits for the running jobs and the queued ones to finish, at most the grace; what is
  // still running or queued then is left to the pool's threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  bool post(std::function<void()> job);

  template <class F>
  auto spawn(F f) -> std::future<std::invoke_result_t<F&>> {
    return spawn_on(*this, std::move(f));
  }

  // Threads alive right now (busy or idle).
  size_t threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process's blocking pool (used by run_guarded); lives until the process ends, so work
// abandoned by a guard never holds up shutdown.
BlockingPool& shared_blocking_pool();

}  // namespace quorvane::runtime
