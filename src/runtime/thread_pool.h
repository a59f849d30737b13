#pragma once
// The two thread pools of the runtime.
// - TaskPool: a fixed number of workers for the asynchronous operations (spawn).
// - BlockingPool: threads for blocking calls (driver calls, file writes, commands that wait).
//   It grows whenever every thread is busy, so a call that blocks for a long time (or forever,
//   after the guard abandoned it) never holds up the next one; idle threads end after
//   `keep_alive`. A pool given a bound stops growing there and queues what comes beyond it.
// Both are thread-safe; jobs must not throw (an escaping exception ends the process).

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace quorvane::runtime {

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
  explicit TaskPool(size_t workers = 0);
  // Runs the jobs already queued, then joins the workers.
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
                        size_t max_threads = 0);
  // Waits for the running jobs and the queued ones to finish.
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
