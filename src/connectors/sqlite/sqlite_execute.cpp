// Page fetches and statement runs, on the shared run skeleton (sql_runs.h). The interrupt (the
// guard's, and the token's at once on the cancelling thread) stops the connection the work holds
// at that moment: sqlite3_interrupt plus the connection's stop flag, which also vetoes any later
// commit; that connection is then discarded.

#include <chrono>
#include <memory>
#include <optional>

#include "connectors/sql_runs.h"
#include "connectors/sqlite/sqlite_connector.h"
#include "connectors/sqlite/sqlite_values.h"
#include "sql/sql_util.h"

namespace quorvane::connectors::sqlite {

namespace {

using Clock = std::chrono::steady_clock;
using Hooks = SqlRunHooks<SqliteConn>;

Hooks stopping_hooks() {
  Hooks hooks;
  hooks.stopper = [](SqliteConn& c) { return c.stopper(); };
  hooks.stop_on_cancelling_thread = true;
  return hooks;
}

// `r`, its error marked write_refused when query_only refused a write.
template <class T>
ConnectorResult<T> marked(SqliteConn& c, ConnectorResult<T> r) {
  if (!r && sqlite3_extended_errcode(c.db()) == SQLITE_READONLY)
    return std::unexpected(r.error().as_write_refused());
  return r;
}

// A statement of a page fetch, read whole.
ConnectorResult<RowsRead> read_page_statement(SqliteConn& c, const std::string& sql) {
  auto stmt = prepare_single(c.db(), sql);
  if (!stmt) return std::unexpected(stmt.error());
  return marked(c, read_rows(c.db(), stmt->get()));
}

}  // namespace

ConnectorResult<QueryResult> run_one_statement(const std::string& statement, SqliteConn& connection,
                                               uint32_t max_rows,
                                               const std::shared_ptr<json::AnswerBuffer>& answer) {
  const auto start = Clock::now();
  sqlite3* db = connection.db();
  auto stmt = prepare_single(db, statement);
  if (!stmt) return std::unexpected(stmt.error());
  QueryResult r;
  // A row set whenever the statement has result columns (SHOW-like pragmas, a SELECT after a
  // comment, RETURNING), as well as by its first word.
  if (statement_returns_rows(statement) ||
      (!stmt->empty() && sqlite3_column_count(stmt->get()) > 0)) {
    RowsRead set;
    if (!stmt->empty()) {
      auto read = read_rows(db, stmt->get(), max_rows, answer);
      if (!read) return std::unexpected(read.error());
      set = std::move(*read);
    }
    set_rows(r, std::move(set), max_rows);
  } else {
    const int64_t before = sqlite3_total_changes64(db);
    if (!stmt->empty()) {
      int rc;
      while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) return std::unexpected(map_driver_err(last_error(db)));
    }
    // sqlite3_changes64 keeps the count of the last INSERT/UPDATE/DELETE: a CREATE or a
    // statement that changed nothing must not report an earlier statement's rows.
    r.rows_affected =
        sqlite3_total_changes64(db) != before ? static_cast<uint64_t>(sqlite3_changes64(db)) : 0;
  }
  r.duration_ms = elapsed_ms(start);
  return r;
}

ConnectorResult<QueryResult> SqliteConnector::fetch_data(
    const ObjectPath& path, const FetchOptions& options,
    const runtime::CancellationToken& cancel) const {
  if (path.empty())
    return std::unexpected(ConnectorError::invalid_input("expected an object name"));
  // sqlite3_prepare_v2 ends a statement at a NUL: the page statement would be cut short.
  if (auto bad = refuse_page_text(path, options)) return std::unexpected(std::move(*bad));
  const std::string table = quote_identifier(path[0], SqlDialect::Sqlite);
  Hooks hooks = stopping_hooks();
  hooks.count = [](SqliteConn& c, const std::string& sql) -> ConnectorResult<int64_t> {
    auto counted = read_page_statement(c, sql);
    if (!counted) return std::unexpected(counted.error());
    if (!counted->rows.empty() && !counted->rows[0].empty() &&
        counted->rows[0][0].kind() == CellValue::Kind::Int)
      return counted->rows[0][0].as_int();
    return 0;
  };
  hooks.page = read_page_statement;
  hooks.end_page_statement = [](Hooks::Lease& lease) {
    if (lease->stopped()) lease.discard();
  };
  return fetch_page(run_on_, pool_, std::move(hooks), page_count_sql(table, options),
                    page_select_sql(table, options, SqlDialect::Sqlite), cancel);
}

ConnectorResult<QueryResult> SqliteConnector::execute(
    const ExecuteRequest& request, const runtime::CancellationToken& cancel) const {
  if (auto bad = refuse_driver_text("statement", request.sql))
    return std::unexpected(std::move(*bad));
  auto statements =
      request.statements ? *request.statements : split_sql_run(request.sql, SqlDialect::Sqlite);
  if (statements.empty()) return nothing_to_send(request.sql, SqlDialect::Sqlite);
  Hooks hooks = stopping_hooks();
  hooks.run_statement = [answer = request.answer](SqliteConn& c, const std::string& sql,
                                                  uint32_t max_rows) {
    return marked(c, run_one_statement(sql, c, max_rows, answer));
  };
  // A confirmed run lifts query_only for itself: its connection is discarded at the end.
  // (A statement cannot lift it unconfirmed: the risk check asks first for every pragma given
  // a value.)
  const SessionMode mode = session_mode(read_only_, confirm_writes_, request.writes_confirmed);
  hooks.may_write = mode == SessionMode::ReadWrite || mode == SessionMode::Confirmed;
  hooks.dialect = SqlDialect::Sqlite;
  hooks.in_transaction = [](SqliteConn& c) { return sqlite3_get_autocommit(c.db()) == 0; };
  if (mode == SessionMode::Confirmed)
    hooks.begin_run = [](SqliteConn& c) -> std::optional<ConnectorError> {
      if (sqlite3_exec(c.db(), "PRAGMA query_only = OFF", nullptr, nullptr, nullptr) == SQLITE_OK)
        return std::nullopt;
      return map_driver_err(last_error(c.db()));
    };
  // A transaction left open would hold the file's lock for as long as the pooled connection
  // lives (other writers fail with "database is locked") and vanish at disconnect: roll it
  // back and close the connection, as the other SQL engines do.
  hooks.end_run = [](Hooks::Lease& lease, bool) {
    const bool left_open = sqlite3_get_autocommit(lease->db()) == 0;
    if (left_open && !lease->stopped())
      sqlite3_exec(lease->db(), "ROLLBACK", nullptr, nullptr, nullptr);
    // Pragmas, temporary objects and attached files stay with the connection that ran them and
    // would reach whichever later run or page fetch receives it: the run's connection goes.
    lease.discard();
    return left_open;
  };
  return run_statements(run_on_, pool_, std::move(hooks), std::move(statements), request.max_rows,
                        request.timeout_ms, cancel);
}

}  // namespace quorvane::connectors::sqlite
