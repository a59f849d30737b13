#pragma once
// run_guarded: races an engine's page fetch or statement run against the cancellation token
// and, when timeout_ms > 0, a timer. On every wake-up the contenders are polled in this fixed
// order: token, timer, work; the first one found finished decides.
//
// - The work starts on a thread of the runtime's blocking pool; the calling thread waits.
// - Token cancelled before entry: Cancelled at once, the work never starts, nothing is sent.
// - Token or timer wins while the work runs: `interrupt` is called (the engine stops the
//   statement: sqlite3_interrupt, PQcancel, KILL QUERY, ...) and the guard returns
//   Cancelled / Timeout(timeout_ms) at once. The work goes on in the background until it
//   notices, and its outcome is dropped; whatever it holds must therefore be owned by the work
//   (shared_ptr captures), and a pooled connection it used must be discarded, not returned.
// - Otherwise the work's own outcome, unchanged.
//
// Thread-safe; any thread but the main thread may call it.

#include <cstdint>
#include <functional>

#include "connectors/connector_error.h"
#include "runtime/cancellation_token.h"

namespace quorvane {

template <class T>
connectors::ConnectorResult<T> run_guarded(const runtime::CancellationToken& cancel,
                                           uint64_t timeout_ms,
                                           std::function<connectors::ConnectorResult<T>()> work,
                                           std::function<void()> interrupt);

}  // namespace quorvane
