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
//   of several writes after one of them had succeeded. A work that sends several statements
//   over one session records on the gate those that had taken effect (SendGate::record): the
//   verdict then names them, and is unconfirmed when one may have been committed unseen. A
//   work that had ended when the verdict came is answered so too, by its outcome.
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
  bool closed() const {
    core::MutexLock lock(mutex_);
    return closed_;
  }
  // For a work that ended with a failure: whether a write before its last one had succeeded
  // (one was refused after a write, or it failed at its second write or later).
  bool earlier_write_succeeded() const {
    core::MutexLock lock(mutex_);
    return sent_ > (refused_ ? 0 : 1);
  }

  // What a work that sends several statements over one session (the SQL statement loop) knows
  // to have taken effect so far, as it goes: its first `statements` statements had run and were
  // committed; `unknown`: a later one may have been committed unseen.
  struct Effect {
    size_t statements = 0;
    bool unknown = false;
  };
  void record(Effect effect) {
    core::MutexLock lock(mutex_);
    effect_ = effect;
  }
  Effect effect() const {
    core::MutexLock lock(mutex_);
    return effect_;
  }

 private:
  mutable core::Mutex mutex_;
  bool closed_ QV_GUARDED_BY(mutex_) = false;
  bool refused_ QV_GUARDED_BY(mutex_) = false;
  size_t sent_ QV_GUARDED_BY(mutex_) = 0;
  Effect effect_ QV_GUARDED_BY(mutex_);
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

// A stopped work's Cancelled or Timeout answer, told what the work had done before the
// statement or command in flight: an earlier write that succeeded, or one that may have been
// committed unseen, leaves it not known; statements that took effect are named.
template <class T>
connectors::ConnectorResult<T> told(const connectors::ConnectorError& answer,
                                    const SendGate& gate) {
  using Kind = connectors::ConnectorError::Kind;
  connectors::ConnectorError e = answer;
  if (e.kind() == Kind::Cancelled || e.kind() == Kind::Timeout) {
    const SendGate::Effect effect = gate.effect();
    if (effect.unknown || gate.earlier_write_succeeded()) e = e.unconfirmed();
    if (effect.statements > 0) e = e.after_statements_took_effect(effect.statements);
  }
  return std::unexpected(std::move(e));
}

// The answer to `verdict` of a work that sent something and ended with `outcome`: its success
// took effect; its failure where the server could stop it took no effect (the verdict stands),
// unless its link broke; its failure where nothing stops it ran to that end.
template <class T>
connectors::ConnectorResult<T> by_outcome(const connectors::ConnectorError& verdict,
                                          connectors::ConnectorResult<T> outcome, bool stoppable,
                                          const SendGate& gate) {
  if (outcome.has_value()) return outcome;
  if (!stoppable) return told<T>(outcome.error(), gate);
  if (outcome.error().lost()) return told<T>(verdict.unconfirmed(), gate);
  return told<T>(verdict, gate);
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
  ConnectorError verdict = ConnectorError::cancelled();
  {
    core::MutexLock lock(shared->mutex);
    shared->woken.wait(lock, [&] {
      shared->mutex.assert_held();
      return shared->cancelled || shared->timed_out || shared->outcome.has_value();
    });
    const bool stopped = shared->cancelled || shared->timed_out;
    if (!shared->cancelled && shared->timed_out) verdict = ConnectorError::timeout(timeout_ms);
    auto& outcome = shared->outcome;
    if (!stopped) {
      decided = std::move(outcome);
    } else if (outcome) {
      // A work that ended as the verdict came is answered as one that ended within the settle
      // wait: what it sent may have taken effect.
      if (stops.settle.count() > 0 && gate->sent())
        decided = detail::by_outcome(verdict, std::move(*outcome),
                                     static_cast<bool>(stops.interrupt), *gate);
      else
        decided.emplace(std::unexpected(verdict));
    }
  }
  timer.cancel();
  registration.reset();
  if (decided) return std::move(*decided);

  const bool sent = gate->close();
  const bool stoppable = static_cast<bool>(stops.interrupt);
  if (stoppable) detail::post_stop(on, std::move(stops.interrupt));
  decided.emplace(std::unexpected(verdict));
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
        decided = detail::told<T>(verdict.unconfirmed(), *gate);
      } else {
        let_go = false;
        decided = detail::by_outcome(verdict, std::move(*outcome), stoppable, *gate);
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
