// Page fetches and statement runs: the two operations that run under run_guarded.
//
// Stopping: the work and the guard's interrupt share a RunControl. The token's cancellation
// and the guard's interrupt (cancel or time-out) both stop the connection the work is using
// at that moment (sqlite3_interrupt plus the connection's stop flag, which also vetoes any
// later commit), and refuse every later statement; that connection is then discarded.

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>

#include "connectors/sqlite/quote_ident.h"
#include "connectors/sqlite/sqlite_connector.h"
#include "connectors/sqlite/sqlite_values.h"
#include "exec_guard.h"
#include "sql_util.h"

namespace quorvane::connectors {

using sqlite::AttachedConnection;
using sqlite::RunControl;

namespace {

using Clock = std::chrono::steady_clock;

// A statement of a page fetch on a connection of its own, read whole.
ConnectorResult<sqlite::RowSet> run_page_statement(sqlite::Pool& pool, RunControl& control,
                                                   const std::string& sql) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error());
  AttachedConnection attached(*lease, control);
  if (!attached.ok()) return std::unexpected(ConnectorError::cancelled());
  sqlite3* db = (*lease)->db();
  auto stmt = sqlite::prepare_single(db, sql);
  if (!stmt) return std::unexpected(stmt.error());
  return sqlite::read_rows(db, stmt->get());
}

// Runs `work` under the guard, with the token's cancellation also reaching the connection.
ConnectorResult<QueryResult> guarded(const runtime::BlockingContext& on,
                                     const runtime::CancellationToken& cancel, uint64_t timeout_ms,
                                     std::shared_ptr<RunControl> control,
                                     std::function<ConnectorResult<QueryResult>()> work) {
  return run_guarded<QueryResult>(
      on, cancel, timeout_ms,
      [cancel, control, work = std::move(work)]() -> ConnectorResult<QueryResult> {
        auto registration = cancel.on_cancel([control] { control->interrupt(); });
        return work();
      },
      [control] { control->interrupt(); });
}

}  // namespace

namespace sqlite {

std::string count_statement(const std::string& table, const FetchOptions& options) {
  return "SELECT COUNT(*) AS c FROM " + table + page_where(options.filter);
}

std::string page_statement(const std::string& table, const FetchOptions& options) {
  std::string order;
  if (options.sort)
    order = " ORDER BY " + quote_ident(options.sort->column) +
            (options.sort->direction == SortDirection::Asc ? " ASC" : " DESC");
  return fmt::format("SELECT * FROM {}{}{} LIMIT {} OFFSET {}", table, page_where(options.filter),
                     order, options.limit, options.offset);
}

ConnectorResult<QueryResult> run_one_statement(const std::string& statement,
                                               SqliteConnection& connection, uint32_t max_rows) {
  const auto start = Clock::now();
  sqlite3* db = connection.db();
  auto stmt = prepare_single(db, statement);
  if (!stmt) return std::unexpected(stmt.error());
  QueryResult r;
  // A row set whenever the statement has result columns (SHOW-like pragmas, a SELECT after a
  // comment, RETURNING), as well as by its first word.
  if (statement_returns_rows(statement) ||
      (!stmt->empty() && sqlite3_column_count(stmt->get()) > 0)) {
    RowSet set;
    if (!stmt->empty()) {
      auto read = read_rows(db, stmt->get(), max_rows);
      if (!read) return std::unexpected(read.error());
      set = std::move(*read);
    }
    r.columns = std::move(set.columns);
    r.rows = std::move(set.rows);
    r.row_count = set.received;
    r.truncated = max_rows != 0 && set.received > max_rows;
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

}  // namespace sqlite

ConnectorResult<QueryResult> SqliteConnector::fetch_data(
    const ObjectPath& path, const FetchOptions& options,
    const runtime::CancellationToken& cancel) const {
  if (path.empty())
    return std::unexpected(ConnectorError::invalid_input("expected an object name"));
  const std::string table = sqlite::quote_ident(path[0]);
  auto control = std::make_shared<RunControl>();
  auto work = [pool = pool_, control, count_sql = sqlite::count_statement(table, options),
               page_sql =
                   sqlite::page_statement(table, options)]() -> ConnectorResult<QueryResult> {
    const auto start = Clock::now();
    auto counted = run_page_statement(*pool, *control, count_sql);
    if (!counted) return std::unexpected(counted.error());
    int64_t total = 0;
    if (!counted->rows.empty() && !counted->rows[0].empty() &&
        counted->rows[0][0].kind() == CellValue::Kind::Int)
      total = counted->rows[0][0].as_int();
    auto page = run_page_statement(*pool, *control, page_sql);
    if (!page) return std::unexpected(page.error());
    QueryResult r;
    r.columns = std::move(page->columns);
    r.rows = std::move(page->rows);
    r.row_count = static_cast<uint64_t>(std::max<int64_t>(total, 0));
    r.duration_ms = elapsed_ms(start);
    return r;
  };
  return guarded(run_on_, cancel, 0, control, std::move(work));
}

ConnectorResult<QueryResult> SqliteConnector::execute(
    const ExecuteRequest& request, const runtime::CancellationToken& cancel) const {
  auto statements = split_sql_statements(request.sql, SqlDialect::Sqlite);
  if (statements.empty())
    return std::unexpected(ConnectorError::invalid_input("no statement to execute"));
  auto control = std::make_shared<RunControl>();
  auto work = [pool = pool_, control, statements = std::move(statements),
               max_rows = request.max_rows]() -> ConnectorResult<QueryResult> {
    auto lease = pool->acquire();
    if (!lease) return std::unexpected(lease.error());
    AttachedConnection attached(*lease, *control);
    if (!attached.ok()) return std::unexpected(ConnectorError::cancelled());
    const bool several = statements.size() > 1;
    std::vector<std::string> notices;
    QueryResult last;
    std::optional<ConnectorError> failure;
    for (size_t n = 0; n < statements.size(); ++n) {
      if ((*lease)->stopped()) {
        failure = ConnectorError::cancelled();
        break;
      }
      auto r = sqlite::run_one_statement(statements[n], **lease, max_rows);
      if (!r) {
        failure = std::move(r.error());
        break;
      }
      if (several) {
        notices.push_back(statement_notice(n, r->row_count, r->rows_affected, r->duration_ms));
      }
      last = std::move(*r);
    }
    // A transaction left open would hold the file's lock for as long as the pooled connection
    // lives (other writers fail with "database is locked") and vanish at disconnect: roll it
    // back and close the connection, as the other SQL engines do.
    const bool left_open = sqlite3_get_autocommit((*lease)->db()) == 0;
    if (left_open && !(*lease)->stopped())
      sqlite3_exec((*lease)->db(), "ROLLBACK", nullptr, nullptr, nullptr);
    // Pragmas, temporary objects and attached files stay with the connection that ran them and
    // would reach whichever later run or page fetch receives it: the run's connection goes.
    lease->discard();
    if (failure) return std::unexpected(std::move(*failure));
    if (left_open) notices.push_back(kOpenTransactionNotice);
    last.notices = std::move(notices);
    return last;
  };
  return guarded(run_on_, cancel, request.timeout_ms, control, std::move(work));
}

}  // namespace quorvane::connectors
