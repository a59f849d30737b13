#pragma once
// The task runtime the application wires once at start-up and hands to whoever runs
// asynchronous operations: a task pool, the pool commands that wait run on, a blocking pool
// and the clock whose timers they use. Thread-safe.
//
// No fixed task worker may wait on blocking work: a command that blocks (every command that
// reads the store or works on a connector) runs on `commands()`, whose threads grow on demand
// up to a bound, and the driver calls it waits for run on `blocking()`, which has no bound. So
// however many statements run, another command still finds a thread.

#include <cstddef>
#include <functional>
#include <future>

#include "runtime/clock.h"
#include "runtime/thread_pool.h"

namespace quorvane::runtime {

// Where an engine connector runs its guarded driver calls and their interrupts, and the clock
// of their time-outs. Both must outlive every connector given them.
struct BlockingContext {
  BlockingPool* pool = &shared_blocking_pool();
  Clock* clock = &default_clock();
};

// Far above any number of requests a user interface keeps open; it only keeps a runaway
// client from making threads without end.
inline constexpr size_t kDefaultCommandThreads = 256;

struct RuntimeOptions {
  size_t workers = 0;                // 0: one per hardware thread
  Clock* clock = nullptr;            // nullptr: default_clock()
  BlockingPool* blocking = nullptr;  // nullptr: shared_blocking_pool()
  size_t command_threads = kDefaultCommandThreads;
  // How long destroying the runtime waits for commands and tasks still running (each pool).
  std::chrono::milliseconds shutdown_grace = kShutdownGrace;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {})
      : tasks_(options.workers, options.shutdown_grace),
        commands_(std::chrono::seconds(30), options.command_threads, options.shutdown_grace),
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
  // Where commands that block run; destroyed first, so a command still running may use the
  // other pools until it ends.
  BlockingPool& commands() { return commands_; }
  BlockingPool& blocking() const { return blocking_; }
  BlockingContext blocking_context() const { return {&blocking_, &clock_}; }

 private:
  TaskPool tasks_;
  BlockingPool commands_;
  Clock& clock_;
  BlockingPool& blocking_;
};

}  // namespace quorvane::runtime
