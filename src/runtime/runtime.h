#pragma once
// The task runtime the application wires once at start-up and hands to whoever runs
// asynchronous operations: a task pool, a blocking pool and the clock whose timers they use.
// Thread-safe.

#include <cstddef>
#include <functional>
#include <future>

#include "runtime/clock.h"
#include "runtime/thread_pool.h"

namespace quorvane::runtime {

struct RuntimeOptions {
  size_t workers = 0;                // 0: one per hardware thread
  Clock* clock = nullptr;            // nullptr: default_clock()
  BlockingPool* blocking = nullptr;  // nullptr: shared_blocking_pool()
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {})
      : tasks_(options.workers),
        clock_(options.clock ? *options.clock : default_clock()),
        blocking_(options.blocking ? *options.blocking : shared_blocking_pool()) {}

  // An asynchronous operation on the task pool.
  template <class F>
  auto spawn(F f) {
    return tasks_.spawn(std::move(f));
  }
  // A blocking call on the blocking pool.
  template <class F>
  auto spawn_blocking(F f) {
    return blocking_.spawn(std::move(f));
  }
  [[nodiscard]] Timer call_after(Clock::duration delay, std::function<void()> fn) {
    return clock_.call_after(delay, std::move(fn));
  }

  Clock& clock() const { return clock_; }
  TaskPool& tasks() { return tasks_; }
  BlockingPool& blocking() const { return blocking_; }

 private:
  TaskPool tasks_;
  Clock& clock_;
  BlockingPool& blocking_;
};

}  // namespace quorvane::runtime
