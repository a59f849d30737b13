#pragma once
// run_guarded: races an engine's page fetch or statement run against the cancellation token
// and, when timeout_ms > 0, a timer. On every wake-up the contenders are polled in this fixed
// order: token, timer, work; the first one found finished decides.
//
// - The work starts on a thread of the context's blocking pool; the calling thread waits.
// - Token cancelled before entry: Cancelled at once, the work never starts, nothing is sent.
// - Token or timer wins while the work runs: `interrupt` is posted to the same pool (the
//   engine stops the statement: sqlite3_interrupt, PQcancel, KILL QUERY, ...) and the guard
//   returns Cancelled / Timeout(timeout_ms) at once, without waiting for the interrupt, which
//   may need a network round trip. The work goes on in the background until it notices, and
//   its outcome is dropped; whatever it holds must therefore be owned by the work (shared_ptr
//   captures), and a pooled connection it used must be discarded, not returned.
//   `interrupt` may race with the work's own end (the work can finish just as the interrupt
//   is sent): the engine makes a late interrupt harmless. The SQL engines do it with the
//   RunControl of connectors/sql_runs.h: the work disarms it before its lease goes back, and
//   an interrupt that came first makes the work discard the connection. It is not posted when
//   the work had already finished at the moment the token or timer won.
// - With `settle` (statement runs, which may write), the guard then waits up to `settle` on the
//   context's clock for the work to end: a work that succeeded meanwhile did so before the
//   interrupt reached it (the statement took effect), and its outcome is the answer; a work
//   that failed leaves the verdict as it was; a work still running gives the verdict marked
//   unconfirmed (ConnectorError::unconfirmed): the stop was sent, whether the statement took
//   effect is not known.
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

}  // namespace detail

template <class T>
connectors::ConnectorResult<T> run_guarded(const runtime::BlockingContext& on,
                                           const runtime::CancellationToken& cancel,
                                           uint64_t timeout_ms,
                                           std::function<connectors::ConnectorResult<T>()> work,
                                           std::function<void()> interrupt,
                                           std::chrono::milliseconds settle = {}) {
  using connectors::ConnectorError;
  if (cancel.is_cancelled()) return std::unexpected(ConnectorError::cancelled());

  using Shared = detail::GuardShared<T>;
  auto shared = std::make_shared<Shared>();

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
      decided.emplace(std::move(*shared->outcome));
  }
  timer.cancel();
  registration.reset();
  if (!work_finished && interrupt) {
    auto run_interrupt = [interrupt = std::move(interrupt)] {
      try {
        interrupt();
      } catch (...) {  // NOLINT(bugprone-empty-catch): as the comment says
        // The verdict stands whatever the interrupt does; the work's connection is discarded.
      }
    };
    // A pool that is shutting down refuses the job: stop the statement here rather than not
    // at all.
    if (!on.pool->post(run_interrupt)) run_interrupt();
  }
  if (!work_finished && settle.count() > 0) {
    runtime::Timer settle_timer =
        on.clock->call_after(settle, [shared] { shared->raise(&Shared::settled); });
    {
      core::MutexLock lock(shared->mutex);
      shared->woken.wait(lock, [&] {
        shared->mutex.assert_held();
        return shared->settled || shared->outcome.has_value();
      });
      if (!shared->outcome)
        decided.emplace(std::unexpected(decided->error().unconfirmed()));
      else if (shared->outcome->has_value())
        decided.emplace(std::move(*shared->outcome));
    }
    settle_timer.cancel();  // outside the lock: its callback takes it
  }
  return std::move(*decided);
}

}  // namespace quorvane
