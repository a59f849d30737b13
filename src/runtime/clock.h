#pragma once
// Time seam of the runtime: what "now" is and how a callback is run at a later time.
// The application uses default_clock() (steady time, one timer thread); tests use ManualClock
// and move time themselves, so nothing in a test waits for real time to pass.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "core/mutex.h"

namespace quorvane::runtime {

namespace detail {
struct TimerEntry;
}

// Handle of one scheduled callback; cancels it when reset or destroyed. Cancelling stops a
// callback that has not started yet; one already running finishes on its own thread, so a
// callback must own (shared_ptr) whatever it touches. Move-only; not thread-safe itself.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<detail::TimerEntry> entry) : entry_(std::move(entry)) {}
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  ~Timer() { cancel(); }
  void cancel();

 private:
  std::shared_ptr<detail::TimerEntry> entry_;
};

// Thread-safe.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Runs `fn` once, on a thread of the clock's choosing (never inline in this call), when the
  // clock reaches `deadline`.
  [[nodiscard]] virtual Timer call_at(time_point deadline, std::function<void()> fn) = 0;
  [[nodiscard]] Timer call_after(duration delay, std::function<void()> fn) {
    return call_at(now() + delay, std::move(fn));
  }
};

// std::chrono::steady_clock with one timer thread, started on first use and stopped (pending
// callbacks dropped) when the clock is destroyed.
class SteadyClock final : public Clock {
 public:
  SteadyClock();
  ~SteadyClock() override;
  time_point now() const override { return std::chrono::steady_clock::now(); }
  Timer call_at(time_point deadline, std::function<void()> fn) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process's steady clock; lives until the process ends.
Clock& default_clock();

// Time stands still until advance()/set() moves it; due callbacks then run on the thread that
// moved it, in deadline order.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{}) : now_(start) {}
  time_point now() const override;
  Timer call_at(time_point deadline, std::function<void()> fn) override;

  void advance(duration d);
  void set(time_point t);
  // Callbacks scheduled and neither run nor cancelled.
  size_t pending() const;
  // Blocks until at least `n` callbacks are pending: lets a test wait until the code under test
  // has armed its timer before moving time.
  void wait_for_pending(size_t n) const;

 private:
  mutable core::Mutex mutex_;
  mutable core::CondVar changed_;
  time_point now_ QV_GUARDED_BY(mutex_);
  std::multimap<time_point, std::shared_ptr<detail::TimerEntry>> timers_ QV_GUARDED_BY(mutex_);
};

}  // namespace quorvane::runtime
