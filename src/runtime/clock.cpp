/*
 * Runs timers for both clocks through a shared TimerEntry whose atomic `cancelled` flag settles,
 * once, whether the callback runs or is cancelled. Timer::cancel and run_entry both exchange the
 * flag, and only the side that flips it first touches `fn`. SteadyClock keeps entries in a
 * deadline-ordered multimap served by one thread, started lazily, that sleeps until the earliest
 * deadline and runs due callbacks with the lock released. ManualClock keeps the same kind of map
 * but runs due entries only when set() or advance() moves its time, on the calling thread.
 */
#include "runtime/clock.h"

#include <atomic>
#include <thread>
#include <vector>

namespace quorvane::runtime {

namespace detail {
// Shared by the Timer handle and the clock's map, so either side may be the last to drop it.
struct TimerEntry {
  std::function<void()> fn;
  std::atomic<bool> cancelled{false};
};
}  // namespace detail

using detail::TimerEntry;

// The handle's previous timer is cancelled before it takes the other's entry; the moved-from
// shared_ptr is left empty, so the other's destructor cancels nothing.
Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void Timer::cancel() {
  // Whoever flips the flag first owns the callback: here it is released at once, so what it
  // captured does not wait in the queue until the deadline.
  if (entry_ && !entry_->cancelled.exchange(true)) entry_->fn = nullptr;
  entry_.reset();
}

// The exchange makes running and cancelling mutually exclusive. Moving `fn` out means its captures
// die once it returns, and callers invoke this with the clock lock released.
static void run_entry(const std::shared_ptr<TimerEntry>& e) {
  if (e->cancelled.exchange(true)) return;
  auto fn = std::move(e->fn);
  if (fn) fn();
}

struct SteadyClock::State {
  core::Mutex mutex;
  core::CondVar changed;
  std::multimap<time_point, std::shared_ptr<TimerEntry>> timers QV_GUARDED_BY(mutex);
  bool stopping QV_GUARDED_BY(mutex) = false;
  std::thread thread QV_UNGUARDED("started under the lock, joined once no caller is left");
};

SteadyClock::SteadyClock() : state_(std::make_shared<State>()) {}

// Clearing the map drops pending callbacks. If a callback destroys the clock on the timer thread,
// that thread cannot join itself, so it is detached; it still owns `state_` and leaves its loop on
// `stopping`.
SteadyClock::~SteadyClock() {
  {
    core::MutexLock lock(state_->mutex);
    state_->stopping = true;
    state_->timers.clear();
  }
  state_->changed.notify_all();
  if (state_->thread.joinable()) {
    if (state_->thread.get_id() == std::this_thread::get_id())
      state_->thread.detach();
    else
      state_->thread.join();
  }
}

Timer SteadyClock::call_at(time_point deadline, std::function<void()> fn) {
  auto entry = std::make_shared<TimerEntry>();
  entry->fn = std::move(fn);
  core::MutexLock lock(state_->mutex);
  // Once destruction has begun the entry is not queued and an empty Timer comes back, so `fn`
  // never runs.
  if (state_->stopping) return Timer{};
  state_->timers.emplace(deadline, entry);
  // The thread starts on the first call_at and holds the state through its own shared_ptr.
  if (!state_->thread.joinable()) {
    state_->thread = std::thread([s = state_] {
      core::MutexLock lock(s->mutex);
      while (!s->stopping) {
        // Cancelled entries are dropped here rather than searched for by cancel().
        while (!s->timers.empty() && s->timers.begin()->second->cancelled)
          s->timers.erase(s->timers.begin());
        if (s->timers.empty()) {
          s->changed.wait(lock);
          continue;
        }
        auto due = s->timers.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
          // Woken early by a new, earlier timer or periodically to shed cancelled ones.
          s->changed.wait_until(
              lock, std::min(due, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
          continue;
        }
        // The entry is copied before erasing so it outlives its map slot; unlocking lets the
        // callback call call_at without deadlocking.
        auto e = s->timers.begin()->second;
        s->timers.erase(s->timers.begin());
        lock.unlock();
        run_entry(e);
        lock.lock();
      }
    });
  }
  // Wakes a thread sleeping until a later deadline so it sees a new, earlier one.
  state_->changed.notify_all();
  return Timer{entry};
}

Clock& default_clock() {
  // Never destroyed: timers may be armed by threads that outlive static destruction.
  static auto* clock = new SteadyClock();
  return *clock;
}

ManualClock::time_point ManualClock::now() const {
  core::MutexLock lock(mutex_);
  return now_;
}

Timer ManualClock::call_at(time_point deadline, std::function<void()> fn) {
  auto entry = std::make_shared<TimerEntry>();
  entry->fn = std::move(fn);
  {
    core::MutexLock lock(mutex_);
    timers_.emplace(deadline, entry);
  }
  changed_.notify_all();
  return Timer{entry};
}

// Reads now under the lock, then set() locks again: now 10s, advance(5s) calls set(15s).
void ManualClock::advance(duration d) {
  core::MutexLock lock(mutex_);
  auto target = now_ + d;
  lock.unlock();
  set(target);
}

void ManualClock::set(time_point t) {
  std::vector<std::shared_ptr<TimerEntry>> due;
  {
    core::MutexLock lock(mutex_);
    // Time never moves backwards: an earlier `t` leaves `now_` alone but still runs entries
    // already due at `now_`.
    if (t > now_) now_ = t;
    // Deadlines equal to now are due: at 15s, timers for 10s and 15s run but one for 16s does not.
    // Cancelled entries are collected too; run_entry skips them.
    while (!timers_.empty() && timers_.begin()->first <= now_) {
      due.push_back(timers_.begin()->second);
      timers_.erase(timers_.begin());
    }
  }
  // Runs outside the lock so callbacks can arm new timers on this clock.
  for (auto& e : due) run_entry(e);
  changed_.notify_all();
}

size_t ManualClock::pending() const {
  core::MutexLock lock(mutex_);
  size_t n = 0;
  // Cancelled entries stay in the map until set() passes their deadline, so they are skipped when
  // counting.
  for (auto& [_, e] : timers_) n += e->cancelled ? 0 : 1;
  return n;
}

void ManualClock::wait_for_pending(size_t n) const {
  core::MutexLock lock(mutex_);
  // The count is redone on each wake; call_at and set() notify, Timer::cancel does not.
  changed_.wait(lock, [&] {
    mutex_.assert_held();
    size_t live = 0;
    for (auto& [_, e] : timers_) live += e->cancelled ? 0 : 1;
    return live >= n;
  });
}

}  // namespace quorvane::runtime
