#pragma once
// The run skeleton the SQL engines (SQLite, PostgreSQL, MySQL/MariaDB) share: the page SQL, the
// control a guarded run shares with its interrupt, the page fetch (count, then page, each on a
// lease of its own) and the statement loop with its notices, both under run_guarded. An engine
// supplies only what differs, as SqlRunHooks: how one statement runs and is read, how a
// statement in flight is stopped, and what is checked on the session after a statement and
// before its connection goes back to the pool.
//
// The pool invariant the skeleton keeps: a connection whose run was interrupted is closed, never
// returned, and no interrupt reaches a connection after it went back (RunControl).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector_error.h"
#include "connectors/pool.h"
#include "connectors/request_types.h"
#include "connectors/result_types.h"
#include "connectors/run_guarded.h"
#include "core/mutex.h"
#include "runtime/cancellation_token.h"
#include "runtime/runtime.h"
#include "sql/lexer.h"
#include "sql/sql_util.h"

namespace quorvane::connectors {

// The two statements of a page fetch of `table` (already quoted, qualified as the engine needs).
// The filter goes on lines of its own inside parentheses (page_where), so a trailing line
// comment or an unbalanced operator cannot swallow the ORDER BY / LIMIT that follow; the sort
// column is quoted as an identifier of `dialect`.
std::string page_count_sql(std::string_view table, const FetchOptions& options);
std::string page_select_sql(std::string_view table, const FetchOptions& options,
                            SqlDialect dialect);

// A text a driver reads as a C string (libpq's options, parameters and statements,
// Connector/C's log-in fields, sqlite3_open_v2) ends at its first NUL: the driver would act on a
// shorter text than the one judged and shown. `non_empty` is for the texts a driver reads as
// "use the default" when empty (libpq's host, user and database, the client's user name).
// InvalidInput "{what} contains a NUL character" / "{what} is empty"; nullopt when fine.
std::optional<ConnectorError> refuse_driver_text(std::string_view what, std::string_view text,
                                                 bool non_empty = false);
// The same for every name of an object path.
std::optional<ConnectorError> refuse_path_text(const std::vector<std::string>& path);
// The same for a page fetch: the path's names, the filter and the sort column.
std::optional<ConnectorError> refuse_page_text(const std::vector<std::string>& path,
                                               const FetchOptions& options);

// The answer of a run with no statement to send (split_sql_run gave none): InvalidInput "no
// statement to execute" when `sql` holds only white space and delimiters; for a text of comments
// only the result of a statement that changed nothing, as the server is not asked to run one.
ConnectorResult<QueryResult> nothing_to_send(std::string_view sql, SqlDialect dialect);

// The rows one statement read: the first rows converted into cells, every row counted.
struct RowsRead {
  std::vector<ResultColumn> columns;
  ResultRows rows;
  uint64_t received = 0;  // also the rows past the cap, which are not kept
};

// `read` as the row set of a statement run under the cap `max_rows` (0 = none).
void set_rows(QueryResult& result, RowsRead read, uint32_t max_rows);

// How one statement of a run bears on what the run made take effect, read from its text with
// the dialect's lexer. Conservative: a statement not known to change nothing counts as a change.
enum class StatementEffect {
  Reads,      // changes nothing and ends no transaction: SELECT, VALUES, TABLE, SHOW, WITH …
              // SELECT, calling none but a few built-in functions known to change nothing
  Opens,      // BEGIN, START TRANSACTION; on MySQL/MariaDB it commits one that is open
  Commits,    // COMMIT, END, also AND CHAIN, which leaves a new one open
  RollsBack,  // ROLLBACK, ABORT: what the open transaction held is undone
  Savepoint,  // SAVEPOINT, RELEASE, ROLLBACK TO: nothing of its own; the transaction goes on
  Changes,    // may change something; ends a transaction only by leaving none open
  MayCommit,  // MySQL/MariaDB, anything but a data change, SET or a read: it may commit an open
              // transaction (an implicit commit: CALL, DDL, LOCK TABLES, …) and leave one open
};
StatementEffect statement_effect(std::string_view statement, SqlDialect dialect);

// What of a run of statements on one session is known to have taken effect, fed after every
// statement that succeeded with whether a transaction is open after it: a change took effect
// once no transaction is open after it, or at the COMMIT of the one it ran in.
class RunEffect {
 public:
  // `open`: a transaction is open before the first statement.
  RunEffect(SqlDialect dialect, bool open) : dialect_(dialect), open_(open) {}
  // Statement `index` (0 = the first) succeeded; `open`: a transaction is open after it.
  void succeeded(size_t index, std::string_view statement, bool open);
  SendGate::Effect effect() const { return effect_; }

 private:
  void committed(size_t statements);

  SqlDialect dialect_;
  bool open_;
  bool pending_ = false;  // a change that only the open transaction's commit makes take effect
  SendGate::Effect effect_;
};

// Shared by a guarded run and its interrupt (shared_ptr: the work may outlive the guard).
// Thread-safe.
//
// The work arms the control with how to stop a statement on the connection it leased, and
// disarms it before that lease is released. interrupt() marks the run abandoned in the same
// critical section in which it takes the armed stop, and calls the stop after leaving it. So an
// interrupt either came first - disarm() then answers true and the connection is discarded,
// whatever the stop reaches - or it came after disarm() and stops nothing: a late interrupt never
// reaches the next user of a pooled connection.
class RunControl {
 public:
  // `gate`: the guard's (run_guarded.h). An armed connection counts as sent to, and none is
  // armed once the guard has its verdict or the run was interrupted. None: no guard watches
  // what is sent.
  explicit RunControl(std::shared_ptr<SendGate> gate = nullptr) : gate_(std::move(gate)) {}

  // Stops the statement in flight on the armed connection (sqlite3_interrupt, PQcancel, KILL
  // QUERY). Called on the interrupting thread, outside the lock, possibly after the work has
  // disarmed and dropped its lease: it must own what it touches (shared_ptr or value captures).
  using Stop = std::function<void()>;

  // Before a leased connection is used. False when the run was already abandoned, or its guard
  // has its verdict: nothing may run on the connection, which is to be discarded.
  bool arm(Stop stop);
  // Before the lease is released. True when the run was abandoned since it was armed (an
  // interrupt took the stop or is calling it): the connection must be discarded.
  bool disarm();
  // Interrupted, or its guard has its verdict: nothing more may be sent.
  bool abandoned() const;
  // What of the run had taken effect so far, for the guard's answer (SendGate::record).
  void record(SendGate::Effect effect);
  // Marks the run abandoned and stops what is armed, once; later calls change nothing.
  void interrupt();

 private:
  const std::shared_ptr<SendGate> gate_;
  mutable core::Mutex mutex_;
  Stop stop_ QV_GUARDED_BY(mutex_);
  bool abandoned_ QV_GUARDED_BY(mutex_) = false;
};

// What an engine supplies to the skeleton. Each operation fills the hooks it needs; all are
// called on the work's thread with the leased connection, except what `stopper` returns.
template <class Conn>
struct SqlRunHooks {
  using Lease = typename ConnectionPool<Conn>::Lease;

  // How the interrupt stops a statement on `conn` (see RunControl::Stop).
  std::function<RunControl::Stop(Conn&)> stopper;
  // Whether a cancelled token also stops the statement at once on the cancelling thread; only
  // for a stop that never waits (a flag and sqlite3_interrupt, no network round trip).
  bool stop_on_cancelling_thread = false;
  // Whether the run's session may write: a stopped run then waits for its statement's end
  // (kSettleAfterStop), as one that ended with success took effect. A read-only session's
  // statement takes no effect, and its stopped run answers at once.
  bool may_write = true;
  // The dialect the statements are read in, and whether `conn` has a transaction open
  // (PQtransactionStatus, SERVER_STATUS_IN_TRANS, sqlite3_get_autocommit): together they tell
  // which statements of a stopped run had taken effect (RunEffect). Without it every statement
  // counts as committed at its end.
  SqlDialect dialect = SqlDialect::Postgres;
  std::function<bool(Conn&)> in_transaction;

  // Statement runs. Before the first statement (e.g. a confirmed run's session made read-write);
  // an error ends the run with it, and the connection is discarded. Optional.
  std::function<std::optional<ConnectorError>(Conn&)> begin_run;
  // One statement on the held connection.
  std::function<ConnectorResult<QueryResult>(Conn&, const std::string& sql, uint32_t max_rows)>
      run_statement;
  // After each statement that succeeded (e.g. the read-only session check); an error ends the
  // run with it, and the connection is discarded. Optional.
  std::function<std::optional<ConnectorError>(Conn&)> after_statement;
  // The same, only between two statements: after every one that succeeded but the last.
  std::function<std::optional<ConnectorError>(Conn&)> between_statements;
  // When the run ends, failed or not: discards the lease when the connection carries state that
  // must not reach the next user. True when it rolled back a transaction the run left open.
  std::function<bool(Lease&, bool failed)> end_run;

  // Page fetches. The count statement's number and the page statement's rows.
  std::function<ConnectorResult<int64_t>(Conn&, const std::string& sql)> count;
  std::function<ConnectorResult<RowsRead>(Conn&, const std::string& sql)> page;
  // After each statement of a page fetch: discards the lease when the connection must not go
  // back (a broken link, a session the filter changed). Optional.
  std::function<void(Lease&)> end_page_statement;
};

// The bodies of the two guarded operations below, on the caller's thread and control (for the
// guard's work and for tests).

// Count, then page, each on a lease of its own; the page's rows with the count as row_count.
template <class Conn>
ConnectorResult<QueryResult> fetch_page_with(ConnectionPool<Conn>& pool, RunControl& control,
                                             const SqlRunHooks<Conn>& hooks,
                                             const std::string& count_sql,
                                             const std::string& page_sql);

// The statements in order on one connection: the last one's result, with the notices of a run
// of several ("Statement N: ...") and kOpenTransactionNotice when end_run rolled one back. The
// run stops with Cancelled before a statement once it is abandoned; the first error ends it,
// naming the statement it came from (ConnectorError::statement). Where the session may write,
// what had taken effect after each statement is recorded for the guard (RunEffect).
template <class Conn>
ConnectorResult<QueryResult> run_statements_with(ConnectionPool<Conn>& pool, RunControl& control,
                                                 const SqlRunHooks<Conn>& hooks,
                                                 const std::vector<std::string>& statements,
                                                 uint32_t max_rows);

// The page fetch under run_guarded on `on`: cancellable, never timed out.
template <class Conn>
ConnectorResult<QueryResult> fetch_page(const runtime::BlockingContext& on,
                                        std::shared_ptr<ConnectionPool<Conn>> pool,
                                        SqlRunHooks<Conn> hooks, std::string count_sql,
                                        std::string page_sql,
                                        const runtime::CancellationToken& cancel);

// A statement run under run_guarded on `on`, with the request's time-out (0 = none), settling
// for kSettleAfterStop after a stop (run_guarded.h) when its session may write.
template <class Conn>
ConnectorResult<QueryResult> run_statements(const runtime::BlockingContext& on,
                                            std::shared_ptr<ConnectionPool<Conn>> pool,
                                            SqlRunHooks<Conn> hooks,
                                            std::vector<std::string> statements, uint32_t max_rows,
                                            uint64_t timeout_ms,
                                            const runtime::CancellationToken& cancel);

// ---- implementation ----

namespace detail {

// One lease for `body`, armed for the time it runs; the lease is checked and disarmed before it
// goes back.
template <class Conn, class Body>
auto on_armed_lease(ConnectionPool<Conn>& pool, RunControl& control, const SqlRunHooks<Conn>& hooks,
                    Body&& body) -> decltype(body(std::declval<Conn&>())) {
  if (control.abandoned()) return std::unexpected(ConnectorError::cancelled());
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error());
  if (!control.arm(hooks.stopper(**lease))) {
    lease->discard();
    return std::unexpected(ConnectorError::cancelled());
  }
  auto out = body(**lease);
  if (hooks.end_page_statement) hooks.end_page_statement(*lease);
  if (control.disarm()) lease->discard();
  return out;
}

template <class Conn>
ConnectorResult<QueryResult> guarded(
    const runtime::BlockingContext& on, const runtime::CancellationToken& cancel,
    uint64_t timeout_ms, bool stop_on_cancelling_thread, std::chrono::milliseconds settle,
    std::function<ConnectorResult<QueryResult>(RunControl&)> body) {
  auto gate = std::make_shared<SendGate>();
  auto control = std::make_shared<RunControl>(gate);
  return run_guarded<QueryResult>(
      on, cancel, timeout_ms,
      [cancel, control, stop_on_cancelling_thread,
       body = std::move(body)]() -> ConnectorResult<QueryResult> {
        runtime::CancellationToken::Registration registration;
        if (stop_on_cancelling_thread)
          registration = cancel.on_cancel([control] { control->interrupt(); });
        return body(*control);
      },
      GuardStops{gate, [control] { control->interrupt(); }, nullptr, settle});
}

}  // namespace detail

template <class Conn>
ConnectorResult<QueryResult> fetch_page_with(ConnectionPool<Conn>& pool, RunControl& control,
                                             const SqlRunHooks<Conn>& hooks,
                                             const std::string& count_sql,
                                             const std::string& page_sql) {
  const auto start = std::chrono::steady_clock::now();
  auto total = detail::on_armed_lease(pool, control, hooks,
                                      [&](Conn& c) { return hooks.count(c, count_sql); });
  if (!total) return std::unexpected(std::move(total.error()));
  auto page = detail::on_armed_lease(pool, control, hooks,
                                     [&](Conn& c) { return hooks.page(c, page_sql); });
  if (!page) return std::unexpected(std::move(page.error()));
  QueryResult r;
  r.columns = std::move(page->columns);
  r.rows = std::move(page->rows);
  r.row_count = static_cast<uint64_t>(*total < 0 ? 0 : *total);
  r.duration_ms = elapsed_ms(start);
  return r;
}

template <class Conn>
ConnectorResult<QueryResult> run_statements_with(ConnectionPool<Conn>& pool, RunControl& control,
                                                 const SqlRunHooks<Conn>& hooks,
                                                 const std::vector<std::string>& statements,
                                                 uint32_t max_rows) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error());
  if (!control.arm(hooks.stopper(**lease))) {
    lease->discard();
    return std::unexpected(ConnectorError::cancelled());
  }
  const bool several = statements.size() > 1;
  std::vector<std::string> notices;
  QueryResult last;
  std::optional<ConnectorError> failure;
  auto stopped = [&](const ConnectorError& stop) -> ConnectorResult<QueryResult> {
    control.disarm();
    lease->discard();
    return std::unexpected(stop);
  };
  if (hooks.begin_run)
    if (auto stop = hooks.begin_run(**lease)) return stopped(*stop);
  auto open = [&] { return hooks.in_transaction && hooks.in_transaction(**lease); };
  // What a stopped run had done is told only where it may write.
  std::optional<RunEffect> effect;
  if (hooks.may_write) effect.emplace(hooks.dialect, open());
  for (size_t n = 0; n < statements.size(); ++n) {
    if (control.abandoned()) {
      failure = ConnectorError::cancelled();
      break;
    }
    auto r = hooks.run_statement(**lease, statements[n], max_rows);
    if (!r) {
      failure = r.error().at_statement(n);
      break;
    }
    if (effect) {
      effect->succeeded(n, statements[n], open());
      control.record(effect->effect());
    }
    if (hooks.after_statement)
      if (auto stop = hooks.after_statement(**lease)) return stopped(stop->at_statement(n));
    if (hooks.between_statements && n + 1 < statements.size())
      if (auto stop = hooks.between_statements(**lease)) return stopped(stop->at_statement(n));
    if (several)
      notices.push_back(statement_notice(n, r->row_count, r->rows_affected, r->duration_ms));
    last = std::move(*r);
  }
  const bool rolled_back = hooks.end_run && hooks.end_run(*lease, failure.has_value());
  if (control.disarm()) lease->discard();
  if (failure) return std::unexpected(std::move(*failure));
  if (rolled_back) notices.push_back(kOpenTransactionNotice);
  last.notices = std::move(notices);
  return last;
}

template <class Conn>
ConnectorResult<QueryResult> fetch_page(const runtime::BlockingContext& on,
                                        std::shared_ptr<ConnectionPool<Conn>> pool,
                                        SqlRunHooks<Conn> hooks, std::string count_sql,
                                        std::string page_sql,
                                        const runtime::CancellationToken& cancel) {
  const bool inline_stop = hooks.stop_on_cancelling_thread;
  return detail::guarded<Conn>(
      on, cancel, 0, inline_stop, std::chrono::milliseconds(0),
      [pool = std::move(pool), hooks = std::move(hooks), count_sql = std::move(count_sql),
       page_sql = std::move(page_sql)](RunControl& control) {
        return fetch_page_with(*pool, control, hooks, count_sql, page_sql);
      });
}

template <class Conn>
ConnectorResult<QueryResult> run_statements(const runtime::BlockingContext& on,
                                            std::shared_ptr<ConnectionPool<Conn>> pool,
                                            SqlRunHooks<Conn> hooks,
                                            std::vector<std::string> statements, uint32_t max_rows,
                                            uint64_t timeout_ms,
                                            const runtime::CancellationToken& cancel) {
  const bool inline_stop = hooks.stop_on_cancelling_thread;
  const auto settle = hooks.may_write ? kSettleAfterStop : std::chrono::milliseconds(0);
  return detail::guarded<Conn>(on, cancel, timeout_ms, inline_stop, settle,
                               [pool = std::move(pool), hooks = std::move(hooks),
                                statements = std::move(statements), max_rows](RunControl& control) {
                                 return run_statements_with(*pool, control, hooks, statements,
                                                            max_rows);
                               });
}

}  // namespace quorvane::connectors
