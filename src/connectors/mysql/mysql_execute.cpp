// Page fetches and statement runs, both under run_guarded. An interrupted statement is
// stopped on the server with KILL QUERY from a connection of its own; the connection the
// abandoned work used is closed, never returned to the pool.

#include <errmsg.h>
#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "connectors/mysql/mysql_connector.h"
#include "connectors/mysql/mysql_values.h"
#include "connectors/run_guarded.h"
#include "sql/sql_util.h"

namespace quorvane::connectors::mysql {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by a guarded work and its interrupt: which server session is running a statement
// now, and whether the guard gave up on the work. Thread-safe.
class RunState {
 public:
  // Before each statement; false once the run was abandoned (nothing more is sent).
  bool begin(unsigned long thread_id) {
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    running_ = thread_id;
    return true;
  }
  void end() {
    std::lock_guard lock(mutex_);
    running_ = 0;
  }
  // Marks the run abandoned; the session to stop, if a statement is in flight.
  unsigned long abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    return running_;
  }
  bool abandoned() {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

 private:
  std::mutex mutex_;  // guards the two members below
  unsigned long running_ = 0;
  bool abandoned_ = false;
};

bool client_side_error(MYSQL* m) {
  const unsigned e = mysql_errno(m);
  return e >= CR_MIN_ERROR && e <= CR_MAX_ERROR;
}

struct Rows {
  std::vector<ResultColumn> columns;
  ResultRows rows;
  uint64_t received = 0;
};

// Streams the current result, converting at most `keep` rows (0 = all); the others are only
// counted.
std::expected<Rows, std::string> read_rows(MYSQL* m, uint32_t keep) {
  Rows out;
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
  PackedRows packed;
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
  if (out.received > 0) {
    for (unsigned i = 0; i < n; ++i) {
      out.columns.push_back(
          ResultColumn{std::string(fields[i].name, fields[i].name_length), types[i], std::nullopt});
    }
  }
  mysql_free_result(res);  // owns `fields`
  return out;
}

// One SELECT-like statement whose rows are all wanted.
std::expected<Rows, std::string> select_rows(MyConn& conn, std::string_view sql, uint32_t keep) {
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
bool session_read_only(MyConn& conn) {
  MYSQL* m = conn.get();
  if (server_status(m) & SERVER_STATUS_IN_TRANS)
    return (server_status(m) & SERVER_STATUS_IN_TRANS_READONLY) != 0;
  if (!run_for_effect(conn, "START TRANSACTION")) return false;
  const bool read_only = (server_status(m) & SERVER_STATUS_IN_TRANS_READONLY) != 0;
  if (!run_for_effect(conn, "ROLLBACK")) return false;
  return read_only;
}

// Whether what ran on `conn` since the last check may have changed its session.
bool session_changed(MyConn& conn, bool returned_rows) {
  if (!conn.tracks_state) return !returned_rows;
  return (server_status(conn.get()) & SERVER_SESSION_STATE_CHANGED) != 0;
}

}  // namespace

std::string page_count_sql(std::string_view table, const FetchOptions& options) {
  return fmt::format("SELECT COUNT(*) AS n FROM {}{}", table, page_where(options.filter));
}

std::string page_select_sql(std::string_view table, const FetchOptions& options) {
  std::string order;
  if (options.sort) {
    order = fmt::format(" ORDER BY {} {}", quote_ident(options.sort->column),
                        options.sort->direction == SortDirection::Asc ? "ASC" : "DESC");
  }
  return fmt::format("SELECT * FROM {}{}{} LIMIT {} OFFSET {}", table, page_where(options.filter),
                     order, options.limit, options.offset);
}

// One statement of a run on the held connection.
ConnectorResult<QueryResult> run_one_statement(std::string_view sql, MyConn& conn,
                                               uint32_t max_rows) {
  const auto start = Clock::now();
  MYSQL* m = conn.get();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0)
    return std::unexpected(map_driver_err(mysql_error(m)));
  QueryResult r;
  // A row set whenever the server sends one (SHOW, DESCRIBE, CALL, CHECK TABLE …), as well as
  // by the statement's first word.
  if (mysql_field_count(m) != 0 || statement_returns_rows(sql)) {
    auto rows = read_rows(m, max_rows);
    if (!rows) return std::unexpected(map_driver_err(std::move(rows.error())));
    if (!drain_results(m)) return std::unexpected(map_driver_err(mysql_error(m)));
    r.columns = std::move(rows->columns);
    r.rows = std::move(rows->rows);
    r.row_count = rows->received;
    r.truncated = max_rows != 0 && rows->received > max_rows;
  } else {
    const my_ulonglong a = mysql_affected_rows(m);
    // All ones means "no count" (an error or a result set), never a real count.
    uint64_t affected = a == static_cast<my_ulonglong>(-1) ? 0 : a;
    if (!drain_results(m, &affected)) return std::unexpected(map_driver_err(mysql_error(m)));
    r.rows_affected = affected;
  }
  r.duration_ms = elapsed_ms(start);
  return r;
}

ConnectorResult<QueryResult> MySqlConnector::fetch_data(
    const ObjectPath& path, const FetchOptions& options,
    const runtime::CancellationToken& cancel) const {
  if (path.size() != 2) {
    return std::unexpected(ConnectorError::invalid_input("expected [database, object]"));
  }
  const std::string table = quote_qualified(path[0], path[1]);
  const std::string count_sql = page_count_sql(table, options);
  const std::string page_sql = page_select_sql(table, options);
  auto state = std::make_shared<RunState>();
  auto pool = pool_;
  auto params = params_;

  auto work = [pool, state, count_sql, page_sql]() -> ConnectorResult<QueryResult> {
    const auto start = Clock::now();
    // Runs one statement on a connection of its own, closing the connection afterwards when
    // the work was abandoned, the link broke, or the filter changed the session.
    auto on_lease = [&](auto&& body) -> decltype(body(std::declval<MyConn&>())) {
      auto lease = pool->acquire();
      if (!lease) return std::unexpected(lease.error());
      if (!state->begin((*lease)->thread_id())) {
        lease->discard();
        return std::unexpected(ConnectorError::cancelled());
      }
      auto out = body(**lease);
      state->end();
      if (state->abandoned() || client_side_error((*lease)->get()) ||
          session_changed(**lease, true)) {
        lease->discard();
      }
      return out;
    };

    auto total = on_lease([&](MyConn& c) -> ConnectorResult<int64_t> {
      auto t = query_table(c, count_sql);
      if (!t) return std::unexpected(map_driver_err(std::move(t.error())));
      if (t->rows.empty() || t->rows[0].empty()) return 0;
      return std::max<int64_t>(0, read_count(t->rows[0][0]).value_or(0));
    });
    if (!total) return std::unexpected(total.error());

    auto page = on_lease([&](MyConn& c) -> ConnectorResult<Rows> {
      auto rows = select_rows(c, page_sql, 0);
      if (!rows) return std::unexpected(map_driver_err(std::move(rows.error())));
      return std::move(*rows);
    });
    if (!page) return std::unexpected(page.error());

    QueryResult r;
    r.columns = std::move(page->columns);
    r.rows = std::move(page->rows);
    r.row_count = static_cast<uint64_t>(*total);
    r.duration_ms = elapsed_ms(start);
    return r;
  };
  auto interrupt = [state, params] {
    if (const unsigned long id = state->abandon()) kill_query(*params, id);
  };
  return run_guarded<QueryResult>(run_on_, cancel, 0, work, interrupt);
}

ConnectorResult<QueryResult> MySqlConnector::execute(
    const ExecuteRequest& request, const runtime::CancellationToken& cancel) const {
  std::vector<std::string> statements = split_sql_statements(request.sql, SqlDialect::MySql);
  if (statements.empty()) {
    return std::unexpected(ConnectorError::invalid_input("no statement to execute"));
  }
  auto state = std::make_shared<RunState>();
  auto pool = pool_;
  auto params = params_;
  const uint32_t max_rows = request.max_rows;

  const bool read_only = params_->read_only;
  auto work = [pool, state, statements, max_rows, read_only]() -> ConnectorResult<QueryResult> {
    auto lease = pool->acquire();
    if (!lease) return std::unexpected(lease.error());
    MyConn& conn = **lease;
    const bool several = statements.size() > 1;
    std::vector<std::string> notices;
    QueryResult last;
    bool changed = false;
    std::optional<ConnectorError> failure;
    for (size_t i = 0; i < statements.size(); ++i) {
      if (!state->begin(conn.thread_id())) {
        failure = ConnectorError::cancelled();
        break;
      }
      auto r = run_one_statement(statements[i], conn, max_rows);
      state->end();
      changed = changed || session_changed(conn, r && r->row_count.has_value());
      if (!r) {
        failure = std::move(r.error());
        break;
      }
      // A statement may have turned read-only off for the session or for the next
      // transaction: nothing more may run, and what it began is rolled back.
      if (read_only && !session_read_only(conn)) {
        (void)run_for_effect(conn, "ROLLBACK");
        lease->discard();
        return std::unexpected(ConnectorError::unsupported(kReadOnlyTurnedOff));
      }
      if (several) {
        notices.push_back(statement_notice(i, r->row_count, r->rows_affected, r->duration_ms));
      }
      last = std::move(*r);
    }

    // Session state must not reach the next user of the pool: a transaction left open, a
    // changed default database or session variable would make a later statement run in
    // another database or time zone. Closing the connection rolls the transaction back.
    const bool in_transaction =
        !client_side_error(conn.get()) && (server_status(conn.get()) & SERVER_STATUS_IN_TRANS);
    if (state->abandoned() || client_side_error(conn.get()) || changed || in_transaction) {
      lease->discard();
    }
    if (failure) return std::unexpected(std::move(*failure));
    if (in_transaction) notices.push_back(kOpenTransactionNotice);
    last.notices = std::move(notices);
    return last;
  };
  auto interrupt = [state, params] {
    if (const unsigned long id = state->abandon()) kill_query(*params, id);
  };
  return run_guarded<QueryResult>(run_on_, cancel, request.timeout_ms, work, interrupt);
}

}  // namespace quorvane::connectors::mysql
