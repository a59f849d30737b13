// Page fetches and statement runs, on the shared run skeleton (sql_runs.h). An interrupted
// statement is stopped on the server with KILL QUERY from a connection of its own; the
// connection the abandoned work used is closed, never returned to the pool.

#include <errmsg.h>

#include <chrono>

#include "connectors/mysql/mysql_connector.h"
#include "connectors/mysql/mysql_values.h"
#include "connectors/sql_runs.h"
#include "sql/sql_util.h"

namespace quorvane::connectors::mysql {
namespace {

using Clock = std::chrono::steady_clock;

using Hooks = SqlRunHooks<MySqlConn>;

bool client_side_error(MYSQL* m) {
  const unsigned e = mysql_errno(m);
  return e >= CR_MIN_ERROR && e <= CR_MAX_ERROR;
}

// Streams the current result, converting at most `keep` rows (0 = all); the others are only
// counted. The cells go straight into `answer` when there is one.
std::expected<RowsRead, std::string> read_rows(
    MYSQL* m, uint32_t keep, const std::shared_ptr<json::AnswerBuffer>& answer = nullptr) {
  RowsRead out;
  MYSQL_RES* res = mysql_use_result(m);
  if (res == nullptr) {
    if (mysql_field_count(m) != 0) return std::unexpected(std::string(mysql_error(m)));
    return out;
  }
  const unsigned n = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<std::string> types(n);
  std::vector<Reading> readings(n);
  for (unsigned i = 0; i < n; ++i) {
    types[i] = column_type_name(fields[i]);
    readings[i] = reading_for(types[i]);
  }
  PackedRows packed(answer);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    ++out.received;
    if (keep != 0 && packed.size() >= keep) continue;
    const unsigned long* lengths = mysql_fetch_lengths(res);
    for (unsigned i = 0; i < n; ++i)
      pack_mysql_value(packed, readings[i], types[i], row[i], lengths[i]);
    packed.end_row();
  }
  out.rows = ResultRows(std::move(packed));
  if (mysql_errno(m) != 0) {
    std::string error = mysql_error(m);
    mysql_free_result(res);
    return std::unexpected(std::move(error));
  }
  // From the result's description, so that a result without rows still names its columns.
  for (unsigned i = 0; i < n; ++i) {
    out.columns.push_back(
        ResultColumn{std::string(fields[i].name, fields[i].name_length), types[i], std::nullopt});
  }
  mysql_free_result(res);  // owns `fields`
  return out;
}

// One SELECT-like statement whose rows are all wanted.
std::expected<RowsRead, std::string> select_rows(MySqlConn& conn, std::string_view sql,
                                                 uint32_t keep) {
  MYSQL* m = conn.get();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    return std::unexpected(std::string(mysql_error(m)));
  }
  auto rows = read_rows(m, keep);
  if (!rows) return rows;
  if (!drain_results(m)) return std::unexpected(std::string(mysql_error(m)));
  return rows;
}

// Whether the session of `conn` would still run the next statement read-only. Inside a
// transaction the server says so in the status flags. Outside one, the next transaction's mode
// can be set for it alone (SET TRANSACTION READ WRITE, SET @@tx_read_only = 0), which no
// variable shows: a transaction is opened to read its mode from the flags, and rolled back.
bool session_read_only(MySqlConn& conn) {
  MYSQL* m = conn.get();
  if (server_status(m) & SERVER_STATUS_IN_TRANS)
    return (server_status(m) & SERVER_STATUS_IN_TRANS_READONLY) != 0;
  if (!run_for_effect(conn, "START TRANSACTION")) return false;
  const bool read_only = (server_status(m) & SERVER_STATUS_IN_TRANS_READONLY) != 0;
  if (!run_for_effect(conn, "ROLLBACK")) return false;
  return read_only;
}

// Sets the mode of the session's transactions, read-only or read-write. SET SESSION TRANSACTION
// also drops a mode set for the next transaction alone: user code can leave that read-write (a
// function doing SET @@tx_read_only = 0), no session check shows it, and a connection so left
// would write in whatever next statement it is handed to. So a protected session's mode is set
// again before every run and every statement of a page fetch, not only checked between them.
std::optional<ConnectorError> set_session_mode(MySqlConn& conn, bool read_only) {
  if (run_for_effect(conn, read_only ? "SET SESSION TRANSACTION READ ONLY"
                                     : "SET SESSION TRANSACTION READ WRITE"))
    return std::nullopt;
  return statement_error(conn.get(), mysql_error(conn.get()));
}

// Whether what ran on `conn` since the last check may have changed its session.
bool session_changed(MySqlConn& conn, bool returned_rows) {
  if (!conn.tracks_state) return !returned_rows;
  return (server_status(conn.get()) & SERVER_SESSION_STATE_CHANGED) != 0;
}

}  // namespace

// One statement of a run on the held connection.
ConnectorResult<QueryResult> run_one_statement(std::string_view sql, MySqlConn& conn,
                                               uint32_t max_rows,
                                               const std::shared_ptr<json::AnswerBuffer>& answer) {
  const auto start = Clock::now();
  MYSQL* m = conn.get();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0)
    return std::unexpected(statement_error(m, mysql_error(m)));
  QueryResult r;
  // A row set whenever the server sends one (SHOW, DESCRIBE, CALL, CHECK TABLE …), as well as
  // by the statement's first word.
  if (mysql_field_count(m) != 0 || statement_returns_rows(sql)) {
    auto rows = read_rows(m, max_rows, answer);
    if (!rows) return std::unexpected(statement_error(m, std::move(rows.error())));
    if (!drain_results(m)) return std::unexpected(statement_error(m, mysql_error(m)));
    set_rows(r, std::move(*rows), max_rows);
  } else {
    const my_ulonglong a = mysql_affected_rows(m);
    // All ones means "no count" (an error or a result set), never a real count.
    uint64_t affected = a == static_cast<my_ulonglong>(-1) ? 0 : a;
    if (!drain_results(m, &affected)) return std::unexpected(statement_error(m, mysql_error(m)));
    r.rows_affected = affected;
  }
  r.duration_ms = elapsed_ms(start);
  return r;
}

namespace {

// KILL QUERY goes over an idle connection of the pool, kept ready beside every run (a cancel then
// costs one round trip, not a new log-in: many round trips through an SSH tunnel), or over a new
// one when none is idle.
void stop_statement(Pool& pool, const ConnectParams& params, unsigned long id) {
  if (auto lease = pool.try_idle(/*check=*/false)) {
    if (kill_query(**lease, id)) return;
    lease->discard_broken();
  }
  auto opened = open_connection(params);
  if (opened.connection) (void)kill_query(*opened.connection, id);
}

Hooks stopping_hooks(std::shared_ptr<Pool> pool, std::shared_ptr<const ConnectParams> params,
                     runtime::BlockingContext run_on) {
  Hooks hooks;
  // The session id is the server's and never reused while it runs, so a late KILL QUERY can
  // only reach this connection, which the run then discards.
  hooks.stopper = [pool = std::move(pool), params = std::move(params),
                   run_on](MySqlConn& c) -> RunControl::Stop {
    // The run holds its connection now: two more wait beside it, opened in the background so
    // that the run never waits for them: one for this run's cancel, and one so that the next
    // run, which takes an idle connection, still finds one for its cancel at once.
    if (pool->idle_connections() < 2)
      pool->prewarm_with(
          [run_on](std::function<void()> job) { return run_on.pool->post(std::move(job)); }, 2);
    return [pool, params, id = c.thread_id()] { stop_statement(*pool, *params, id); };
  };
  return hooks;
}

}  // namespace

ConnectorResult<QueryResult> MySqlConnector::fetch_data(
    const ObjectPath& path, const FetchOptions& options,
    const runtime::CancellationToken& cancel) const {
  if (path.size() != 2) {
    return std::unexpected(ConnectorError::invalid_input("expected [database, object]"));
  }
  if (auto bad = refuse_page_text(path, options)) return std::unexpected(std::move(*bad));
  const std::string table = quote_qualified(path[0], path[1], SqlDialect::MySql);
  Hooks hooks = stopping_hooks(pool_, params_, run_on_);
  const bool protect = params_->read_only || params_->confirm_writes;
  hooks.count = [protect](MySqlConn& c, const std::string& sql) -> ConnectorResult<int64_t> {
    if (protect)
      if (auto e = set_session_mode(c, true)) return std::unexpected(std::move(*e));
    auto t = query_table(c, sql);
    if (!t) return std::unexpected(statement_error(c.get(), std::move(t.error())));
    if (t->rows.empty() || t->rows[0].empty()) return 0;
    return std::max<int64_t>(0, read_count(t->rows[0][0]).value_or(0));
  };
  hooks.page = [protect](MySqlConn& c, const std::string& sql) -> ConnectorResult<RowsRead> {
    if (protect)
      if (auto e = set_session_mode(c, true)) return std::unexpected(std::move(*e));
    auto rows = select_rows(c, sql, 0);
    if (!rows) return std::unexpected(statement_error(c.get(), std::move(rows.error())));
    return std::move(*rows);
  };
  // A broken link, or a filter that changed the session, must not reach the next user.
  hooks.end_page_statement = [](Hooks::Lease& lease) {
    if (link_lost(lease->get()))
      lease.discard_broken();
    else if (client_side_error(lease->get()) || session_changed(*lease, true))
      lease.discard();
  };
  return fetch_page(run_on_, pool_, std::move(hooks), page_count_sql(table, options),
                    page_select_sql(table, options, SqlDialect::MySql), cancel);
}

ConnectorResult<QueryResult> MySqlConnector::execute(
    const ExecuteRequest& request, const runtime::CancellationToken& cancel) const {
  // The server would end the statement at a NUL: what ran would not be what was judged.
  if (auto bad = refuse_driver_text("statement", request.sql))
    return std::unexpected(std::move(*bad));
  std::vector<std::string> statements =
      request.statements ? *request.statements : split_sql_run(request.sql, SqlDialect::MySql);
  if (statements.empty()) return nothing_to_send(request.sql, SqlDialect::MySql);
  Hooks hooks = stopping_hooks(pool_, params_, run_on_);
  // Whether what ran may have changed the session; shared by the hooks of this run only.
  auto changed = std::make_shared<bool>(false);
  hooks.run_statement = [changed, answer = request.answer](MySqlConn& c, const std::string& sql,
                                                           uint32_t max_rows) {
    auto r = run_one_statement(sql, c, max_rows, answer);
    *changed = *changed || session_changed(c, r && r->row_count.has_value());
    return r;
  };
  // A statement may have turned read-only off for the session or for the next transaction:
  // nothing more may run, and what it began is rolled back. On a trial the statement that
  // turned it off ran read-only itself, so the check is needed only before the next one.
  auto still_read_only = [](bool refused_as_write) {
    return [refused_as_write](MySqlConn& c) -> std::optional<ConnectorError> {
      if (session_read_only(c)) return std::nullopt;
      if (link_lost(c.get())) return ConnectorError::connection_lost(mysql_error(c.get()));
      (void)run_for_effect(c, "ROLLBACK");
      const ConnectorError e = ConnectorError::unsupported(kReadOnlyTurnedOff);
      return refused_as_write ? e.as_write_refused() : e;
    };
  };
  const SessionMode mode =
      session_mode(params_->read_only, params_->confirm_writes, request.writes_confirmed);
  if (mode == SessionMode::ReadOnly) hooks.after_statement = still_read_only(false);
  if (mode == SessionMode::Trial) hooks.between_statements = still_read_only(true);
  hooks.may_write = mode == SessionMode::ReadWrite || mode == SessionMode::Confirmed;
  hooks.dialect = SqlDialect::MySql;
  hooks.in_transaction = [](MySqlConn& c) {
    return (server_status(c.get()) & SERVER_STATUS_IN_TRANS) != 0;
  };
  const bool confirmed = mode == SessionMode::Confirmed;
  // A confirmed run's session is read-write for this run only; every other protected run's is
  // read-only again, whatever the run before it left.
  if (mode != SessionMode::ReadWrite)
    hooks.begin_run = [confirmed](MySqlConn& c) { return set_session_mode(c, !confirmed); };
  // Session state must not reach the next user of the pool: a transaction left open, a changed
  // default database or session variable would make a later statement run in another database
  // or time zone. Closing the connection rolls the transaction back.
  hooks.end_run = [changed, confirmed](Hooks::Lease& lease, bool) {
    MYSQL* m = lease->get();
    const bool in_transaction =
        !client_side_error(m) && (server_status(m) & SERVER_STATUS_IN_TRANS);
    if (link_lost(m)) {
      lease.discard_broken();
    } else if (client_side_error(m) || *changed || in_transaction ||
               (confirmed && !run_for_effect(*lease, "SET SESSION TRANSACTION READ ONLY"))) {
      lease.discard();
    }
    return in_transaction;
  };
  return run_statements(run_on_, pool_, std::move(hooks), std::move(statements), request.max_rows,
                        request.timeout_ms, cancel);
}

}  // namespace quorvane::connectors::mysql
