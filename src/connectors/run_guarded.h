#pragma once
// run_guarded: races an engine's page fetch or statement run against the cancellation token
// and, when timeout_ms > 0, a timer. On every wake-up the contenders are polled in this fixed
// order: token, timer, work; the first one found finished decides.
//
// - The work starts on a thread of the context's blocking pool; the calling thread waits.
// - Token cancelled before entry: Cancelled at once, the work never starts, nothing is sent.
// - Token or timer wins while the work runs (the verdict): the work may write nothing more
//   (SendGate), and `interrupt` is posted to the same pool to stop on the server what was sent
//   (sqlite3_interrupt, PQcancel, KILL QUERY, ...). The guard never waits for the interrupt,
//   which may need a network round trip. It is not posted when the work had already finished
//   at the moment the token or timer won. `interrupt` may race with the work's own end: the
//   engine makes a late interrupt harmless. The SQL engines do it with the RunControl of
//   connectors/sql_runs.h: the work disarms it before its lease goes back, and an interrupt
//   that came first makes the work discard the connection.
// - "Cancelled" means nothing was done. A verdict that finds nothing sent is the answer at
//   once. So is one without `settle` (page fetches, and runs that cannot write). Otherwise
//   what was sent is waited for up to `settle` on the context's clock and answered by its
//   outcome: a work that succeeded meanwhile took effect, and that is the answer; one that
//   failed although its server could stop it (an `interrupt` is given) took no effect, and the
//   verdict stands, unless its link broke, which leaves it unknown; one that failed where
//   nothing stops it (no `interrupt`: a Redis command, a MongoDB write) ran to that end, and
//   its own failure is the answer; one still running gives the verdict marked unconfirmed
//   (ConnectorError::unconfirmed): whether it took effect is not known. So does a failed run
//   of several writes after one of them had succeeded.
// - When the guard answers while the work still runs, `abandon` is posted: it lets the work go
//   (closes its link, drops its transfer). The work goes on in the background until it
//   notices, and its outcome is dropped; whatever it holds must therefore be owned by the work
//   (shared_ptr captures), and a pooled connection it used must be discarded, not returned.
// - Otherwise the work's own outcome, unchanged. A work that throws yields an Internal error.
//
// The timer, on the context's clock, is armed when the guard is entered. Thread-safe; any
// thread but the main thread may call it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "connectors/connector_error.h"
#include "core/mutex.h"
#include "runtime/cancellation_token.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/thread_pool.h"

namespace quorvane {

// Whether a guarded work has written anything to its server that may take effect (a
// statement, a command): the work asks sending() just before each such write, and writes the
// next one only after the previous one succeeded. Once the guard has its verdict, sending()
// answers false and nothing more may be written; a verdict that found nothing sent is
// therefore final: the server never got the command. Shared between the guard and the work
// (shared_ptr); thread-safe.
class SendGate {
 public:
  // True: the write may go out (and counts as sent from now on). False: the guard has given
  // its verdict; the work writes nothing more and ends with Cancelled.
  bool sending() {
    core::MutexLock lock(mutex_);
    if (closed_) {
      refused_ = true;
      return false;
    }
    ++sent_;
    return true;
  }
  bool sent() const {
    core::MutexLock lock(mutex_);
    return sent_ > 0;
  }
  // At the verdict (the guard, or an engine's stop that comes first): closes the gate; whether
  // anything had been sent.
  bool close() {
    core::MutexLock lock(mutex_);
    closed_ = true;
    return sent_ > 0;
  }
  // For a work that ended with a failure: whether a write before its last one had succeeded
  // (one was refused after a write, or it failed at its second write or later).
  bool earlier_write_succeeded() const {
    core::MutexLock lock(mutex_);
    return sent_ > (refused_ ? 0 : 1);
  }

 private:
  mutable core::Mutex mutex_;
  bool closed_ QV_GUARDED_BY(mutex_) = false;
  bool refused_ QV_GUARDED_BY(mutex_) = false;
  size_t sent_ QV_GUARDED_BY(mutex_) = 0;
};

// How long a statement run whose stop was sent waits for what it sent to end (the interrupt's
// own latency is 4-27 ms on loopback; a Redis command or a MongoDB write cannot be stopped and
// is given the same time): what ended with success meanwhile took effect, and that is the
// run's answer.
inline constexpr std::chrono::milliseconds kSettleAfterStop{2000};

// What the guard does at its verdict (see the top of this file).
struct GuardStops {
  // What the work asks before each write. None: the work counts as sent from its start.
  std::shared_ptr<SendGate> gate;
  // Stops on the server what the work sent. None where the server cannot stop what it
  // received: what was sent then runs to its own end.
  std::function<void()> interrupt;
  // Lets the work go when the guard answers while it still runs. Optional.
  std::function<void()> abandon;
  // How long what was sent is waited for after the verdict; 0: the verdict is the answer.
  std::chrono::milliseconds settle{};
};

namespace detail {

template <class T>
struct GuardShared {
  core::Mutex mutex;
  core::CondVar woken;
  bool cancelled QV_GUARDED_BY(mutex) = false;
  bool timed_out QV_GUARDED_BY(mutex) = false;
  bool settled QV_GUARDED_BY(mutex) = false;  // the wait after a stop is over
  std::optional<connectors::ConnectorResult<T>> outcome QV_GUARDED_BY(mutex);

  void raise(bool GuardShared::*flag) {
    {
      core::MutexLock lock(mutex);
      this->*flag = true;
    }
    woken.notify_all();
  }
};

// Runs `job` on `on`'s pool, or here when the pool is shutting down: a stop is better sent late
// than not at all. Whatever the job throws is dropped: the verdict stands.
inline void post_stop(const runtime::BlockingContext& on, std::function<void()> job) {
  auto run = [job = std::move(job)] {
    try {
      job();
    } catch (...) {  // NOLINT(bugprone-empty-catch): as the comment says
    }
  };
  if (!on.pool->post(run)) run();
}

}  // namespace detail

template <class T>
connectors::ConnectorResult<T> run_guarded(const runtime::BlockingContext& on,
                                           const runtime::CancellationToken& cancel,
                                           uint64_t timeout_ms,
                                           std::function<connectors::ConnectorResult<T>()> work,
                                           GuardStops stops) {
  using connectors::ConnectorError;
  if (cancel.is_cancelled()) return std::unexpected(ConnectorError::cancelled());

  using Shared = detail::GuardShared<T>;
  auto shared = std::make_shared<Shared>();
  std::shared_ptr<SendGate> gate = stops.gate;
  if (!gate) {
    gate = std::make_shared<SendGate>();
    gate->sending();
  }

  runtime::Timer timer;
  // A delay beyond about 34 years is never reached; capping it keeps the clock's nanosecond
  // arithmetic from overflowing on huge values.
  constexpr uint64_t kLongestTimerMs = uint64_t{1} << 40;
  if (timeout_ms > 0)
    timer = on.clock->call_after(std::chrono::milliseconds(std::min(timeout_ms, kLongestTimerMs)),
                                 [shared] { shared->raise(&Shared::timed_out); });
  auto registration = cancel.on_cancel([shared] { shared->raise(&Shared::cancelled); });

  // A token cancelled between the first check and the registration is seen by the
  // registration (it then ran inline): the work is still not started.
  {
    core::MutexLock lock(shared->mutex);
    if (shared->cancelled) return std::unexpected(ConnectorError::cancelled());
  }

  bool posted = on.pool->post([shared, work = std::move(work)]() mutable {
    std::optional<connectors::ConnectorResult<T>> result;
    try {
      if (work)
        result.emplace(work());
      else
        result.emplace(std::unexpected(ConnectorError::internal("no work to run")));
    } catch (const std::exception& e) {
      result.emplace(std::unexpected(ConnectorError::internal(e.what())));
    } catch (...) {
      result.emplace(std::unexpected(ConnectorError::internal("unknown failure")));
    }
    work = nullptr;
    {
      core::MutexLock lock(shared->mutex);
      shared->outcome = std::move(result);
    }
    shared->woken.notify_all();
  });
  if (!posted) return std::unexpected(ConnectorError::internal("runtime is shutting down"));

  std::optional<connectors::ConnectorResult<T>> decided;
  bool work_finished = false;
  {
    core::MutexLock lock(shared->mutex);
    shared->woken.wait(lock, [&] {
      shared->mutex.assert_held();
      return shared->cancelled || shared->timed_out || shared->outcome.has_value();
    });
    work_finished = shared->outcome.has_value();
    if (shared->cancelled)
      decided.emplace(std::unexpected(ConnectorError::cancelled()));
    else if (shared->timed_out)
      decided.emplace(std::unexpected(ConnectorError::timeout(timeout_ms)));
    else
      // NOLINTNEXTLINE(bugprone-unchecked-optional-access): else the wait ended on an outcome
      decided.emplace(std::move(*shared->outcome));
  }
  timer.cancel();
  registration.reset();
  if (work_finished) return std::move(*decided);

  const bool sent = gate->close();
  const bool stoppable = static_cast<bool>(stops.interrupt);
  if (stoppable) detail::post_stop(on, std::move(stops.interrupt));
  bool let_go = true;
  if (sent && stops.settle.count() > 0) {
    runtime::Timer settle_timer =
        on.clock->call_after(stops.settle, [shared] { shared->raise(&Shared::settled); });
    {
      core::MutexLock lock(shared->mutex);
      shared->woken.wait(lock, [&] {
        shared->mutex.assert_held();
        return shared->settled || shared->outcome.has_value();
      });
      auto& outcome = shared->outcome;
      if (!outcome) {
        decided.emplace(std::unexpected(decided->error().unconfirmed()));
      } else {
        let_go = false;
        if (outcome->has_value() || !stoppable)
          decided.emplace(std::move(*outcome));
        else if (outcome->error().lost())
          decided.emplace(std::unexpected(decided->error().unconfirmed()));
        // A run of several writes stopped after one of them had taken effect: not "cancelled".
        if (!decided->has_value() && gate->earlier_write_succeeded() &&
            (decided->error().kind() == ConnectorError::Kind::Cancelled ||
             decided->error().kind() == ConnectorError::Kind::Timeout))
          decided.emplace(std::unexpected(decided->error().unconfirmed()));
      }
    }
    settle_timer.cancel();  // outside the lock: its callback takes it
  }
  if (let_go && stops.abandon) detail::post_stop(on, std::move(stops.abandon));
  return std::move(*decided);
}

// The same for a work that counts as sent from its start, stopped by `interrupt` (optional)
// and waited for up to `settle` after it.
template <class T>
connectors::ConnectorResult<T> run_guarded(const runtime::BlockingContext& on,
                                           const runtime::CancellationToken& cancel,
                                           uint64_t timeout_ms,
                                           std::function<connectors::ConnectorResult<T>()> work,
                                           std::function<void()> interrupt,
                                           std::chrono::milliseconds settle = {}) {
  return run_guarded<T>(on, cancel, timeout_ms, std::move(work),
                        GuardStops{nullptr, std::move(interrupt), nullptr, settle});
}

}  // namespace quorvane
