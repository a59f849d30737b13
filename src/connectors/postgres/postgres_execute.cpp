// Page fetches and statement runs, on the shared run skeleton (sql_runs.h). Each statement goes
// alone to the server with the extended protocol (which refuses a second command in the text)
// and is read in single-row mode, so rows past the cap are counted without being kept. The
// interrupt sends the server's cancel request for the connection the run holds.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "connectors/postgres/postgres_connector.h"
#include "connectors/postgres/postgres_values.h"
#include "connectors/sql_runs.h"
#include "sql/sql_util.h"
#include "text/ascii.h"

namespace quorvane::connectors::postgres {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCopyRefused = "COPY to or from the client is not supported";

using Hooks = SqlRunHooks<PgConn>;

struct ColumnPlan {
  PgOid oid = 0;
  PgCellRule rule = PgCellRule::Placeholder;
  std::string upper;
  bool deferred = false;  // type name known only after a catalogue lookup
};

struct StatementRows {
  std::vector<ResultColumn> columns;
  std::vector<ColumnPlan> plans;
  PackedRows packed;  // while reading; then `rows`
  ResultRows rows;
  uint64_t received = 0;
  uint64_t command_rows = 0;
  bool row_set = false;  // the server described rows (SELECT, SHOW, FETCH, RETURNING …)
};

uint64_t cmd_tuples(PGresult* r) {
  const char* t = PQcmdTuples(r);
  uint64_t n = 0;
  if (t && *t) std::from_chars(t, t + std::strlen(t), n);
  return n;
}

// The columns of the result `r` describes. Its rows go straight into `answer` unless a column's
// type is known only after a catalogue lookup (its cells are made once the rows are in).
void plan_columns(PgConn& conn, const PGresult* r, StatementRows& out,
                  const std::shared_ptr<json::AnswerBuffer>& answer) {
  const int n = PQnfields(r);
  out.columns.reserve(n);
  out.plans.reserve(n);
  for (int i = 0; i < n; ++i) {
    ColumnPlan p;
    p.oid = PQftype(r, i);
    std::string name;
    if (auto b = builtin_type_name(p.oid)) {
      name = std::string(*b);
    } else if (auto it = conn.type_names.find(p.oid); it != conn.type_names.end()) {
      name = it->second;
    } else {
      p.deferred = true;
    }
    p.rule = cell_rule_for(name);
    p.upper = text::to_ascii_upper(name);
    out.columns.push_back(ResultColumn{valid_utf8(PQfname(r, i)), name, std::nullopt});
    out.plans.push_back(std::move(p));
  }
  if (answer && std::none_of(out.plans.begin(), out.plans.end(),
                             [](const ColumnPlan& p) { return p.deferred; }))
    out.packed = PackedRows(answer);
}

void convert_row(const PGresult* r, int row, const std::vector<ColumnPlan>& plans,
                 PackedRows& rows) {
  for (int i = 0; i < static_cast<int>(plans.size()); ++i) {
    if (PQgetisnull(r, row, i)) {
      rows.null();
      continue;
    }
    std::string_view v(PQgetvalue(r, row, i), PQgetlength(r, row, i));
    const auto& p = plans[i];
    if (p.deferred)
      rows.text(CellValue::Kind::Text, v);
    else
      pack_pg_text(rows, v, p.rule, p.upper);
  }
  rows.end_row();
}

// Names the types the result used that are not built in (enums, domains, extension types),
// then makes their cells: text-like ones (citext) stay text, the rest become placeholders.
void resolve_deferred(PgConn& conn, StatementRows& s) {
  std::string oids;
  for (const auto& p : s.plans)
    if (p.deferred) oids += (oids.empty() ? "" : ",") + std::to_string(p.oid);
  if (oids.empty()) return;
  auto r =
      exec_params(conn.get(), "SELECT oid::int8, typname FROM pg_type WHERE oid = ANY($1::oid[])",
                  {"{" + oids + "}"});
  if (r) {
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      unsigned int oid = 0;
      const char* o = PQgetvalue(r->get(), i, 0);
      std::from_chars(o, o + std::strlen(o), oid);
      conn.type_names[oid] = valid_utf8(PQgetvalue(r->get(), i, 1));
    }
  }
  for (size_t c = 0; c < s.plans.size(); ++c) {
    auto& p = s.plans[c];
    if (!p.deferred) continue;
    auto it = conn.type_names.find(p.oid);
    const std::string name = it != conn.type_names.end() ? it->second : "?";
    s.columns[c].data_type = name;
    p.rule = cell_rule_for(name);
    p.upper = text::to_ascii_upper(name);
    for (auto& row : s.rows) {
      CellValue& cell = row[c];
      if (cell.kind() == CellValue::Kind::Null) continue;
      cell = p.rule == PgCellRule::Placeholder ? placeholder_cell(p.upper)
                                               : pg_text_to_cell(cell.as_text(), p.rule, p.upper);
    }
  }
}

// Sends one statement and reads all of its results, row by row (single-row mode): rows are
// converted while fewer than `keep` are held (0 = keep all), the rest only counted, so a result
// without end runs in constant memory. (Read whole, libpq would grow its heap by the size of the
// result in small steps; measured here, that costs more than a result object per row, which
// reuses the memory of the one before. A cursor fetched in batches of 1,000 to 100,000 rows
// costs the client as much CPU as a result per row, the work being per field either way, and
// waits on the server once per batch; COPY of the query costs a third less but runs only some
// statement kinds, without their column types.) A COPY to or from the client is ended at once
// (the connection must not stay in copy mode).
ConnectorResult<StatementRows> run_statement(
    PgConn& conn, const std::string& sql, uint32_t keep,
    const std::shared_ptr<json::AnswerBuffer>& answer = nullptr) {
  PGconn* c = conn.get();
  if (!PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
    if (PQstatus(c) == CONNECTION_BAD)
      return std::unexpected(ConnectorError::connection_lost(conn_error_text(c)));
    return std::unexpected(map_driver_err(conn_error_text(c)));
  }
  PQsetSingleRowMode(c);
  StatementRows out;
  std::optional<std::string> error;
  bool refused = false;  // a write in a read-only transaction
  bool copy = false;
  while (PGresult* raw = PQgetResult(c)) {
    PgResult r(raw);
    switch (PQresultStatus(raw)) {
      case PGRES_SINGLE_TUPLE:
        if (out.received == 0) plan_columns(conn, raw, out, answer);
        if (keep == 0 || out.packed.size() < keep) convert_row(raw, 0, out.plans, out.packed);
        ++out.received;
        out.row_set = true;
        break;
      case PGRES_TUPLES_OK:
        // The row description comes with the end of a result without rows too.
        if (out.received == 0) plan_columns(conn, raw, out, answer);
        out.row_set = true;
        out.command_rows = cmd_tuples(raw);
        break;
      case PGRES_COMMAND_OK:
        out.command_rows = cmd_tuples(raw);
        break;
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_COPY_IN:
        copy = true;
        PQputCopyEnd(c, kCopyRefused);
        break;
      case PGRES_COPY_OUT: {
        copy = true;
        if (const auto& cancel = conn.cancel()) {
          char err[256];
          PQcancel(cancel.get(), err, sizeof err);
        }
        char* buf = nullptr;
        while (PQgetCopyData(c, &buf, 0) > 0) PQfreemem(buf);
        break;
      }
      case PGRES_COPY_BOTH:
        copy = true;
        break;
      default:
        if (!error) {
          error = result_error_text(raw, c);
          refused = refused_write(raw);
        }
        break;
    }
    if (PQstatus(c) == CONNECTION_BAD) {
      if (!error) error = conn_error_text(c);
      break;
    }
  }
  if (PQstatus(c) == CONNECTION_BAD)
    return std::unexpected(ConnectorError::connection_lost(error ? *error : conn_error_text(c)));
  if (copy) return std::unexpected(map_driver_err(kCopyRefused));
  if (error) {
    ConnectorError e = map_driver_err(std::move(*error));
    return std::unexpected(refused ? e.as_write_refused() : std::move(e));
  }
  out.rows = ResultRows(std::move(out.packed));
  resolve_deferred(conn, out);
  return out;
}

// One statement of a run as its QueryResult.
ConnectorResult<QueryResult> run_one_statement(const std::string& sql, PgConn& conn,
                                               uint32_t max_rows,
                                               const std::shared_ptr<json::AnswerBuffer>& answer) {
  const auto start = Clock::now();
  auto s = run_statement(conn, sql, max_rows, answer);
  if (!s) return std::unexpected(std::move(s.error()));
  QueryResult q;
  if (s->row_set || statement_returns_rows(sql)) {
    set_rows(q, RowsRead{std::move(s->columns), std::move(s->rows), s->received}, max_rows);
  } else {
    q.rows_affected = s->command_rows;
  }
  q.duration_ms = elapsed_ms(start);
  return q;
}

Hooks stopping_hooks() {
  Hooks hooks;
  // The cancel handle is shared, so a late cancel request can only reach this connection's
  // server process, which the run then discards.
  hooks.stopper = [](PgConn& c) -> RunControl::Stop {
    return [cancel = c.cancel()] {
      if (!cancel) return;
      char err[256];
      PQcancel(cancel.get(), err, sizeof err);
    };
  };
  return hooks;
}

}  // namespace

ConnectorResult<QueryResult> PostgresConnector::fetch_data_in(
    const runtime::BlockingContext& on, const std::shared_ptr<PgPool>& pool, std::string count_sql,
    std::string page_sql, bool check_settings, const runtime::CancellationToken& cancel) {
  Hooks hooks = stopping_hooks();
  hooks.count = [](PgConn& c, const std::string& sql) -> ConnectorResult<int64_t> {
    auto r = exec_params(c.get(), sql);
    if (!r) return std::unexpected(r.error());
    if (PQntuples(r->get()) != 1 || PQgetisnull(r->get(), 0, 0))
      return std::unexpected(map_driver_err("row count missing"));
    int64_t count = 0;
    const char* v = PQgetvalue(r->get(), 0, 0);
    std::from_chars(v, v + std::strlen(v), count);
    return count;
  };
  hooks.page = [](PgConn& c, const std::string& sql) -> ConnectorResult<RowsRead> {
    auto s = run_statement(c, sql, 0);
    if (!s) return std::unexpected(std::move(s.error()));
    return RowsRead{std::move(s->columns), std::move(s->rows), s->received};
  };
  hooks.end_page_statement = [check_settings](Hooks::Lease& lease) {
    release_checked(lease, check_settings);
  };
  return fetch_page(on, pool, std::move(hooks), std::move(count_sql), std::move(page_sql), cancel);
}

ConnectorResult<QueryResult> PostgresConnector::fetch_data(
    const ObjectPath& path, const FetchOptions& options,
    const runtime::CancellationToken& cancel) const {
  if (!state_->database && path.empty())
    return std::unexpected(ConnectorError::invalid_input("expected [database, schema, object]"));
  if (auto bad = refuse_page_text(path, options)) return std::unexpected(std::move(*bad));
  auto [database, object_path] = split_path(path);
  auto pool = pool_for(database);
  if (!pool) return std::unexpected(std::move(pool.error()));
  if (object_path.size() != 2)
    return std::unexpected(ConnectorError::invalid_input("expected [schema, object]"));
  const std::string table = quote_qualified(object_path[0], object_path[1], SqlDialect::Postgres);
  // A filter can change the session, and so can a view's function on a protected profile
  // (set_config of default_transaction_read_only reads under a read-only transaction): such a
  // connection must not serve the next run.
  const bool check = !page_where(options.filter).empty() || state_->settings.read_only ||
                     state_->settings.confirm_writes;
  return fetch_data_in(state_->run_on, *pool, page_count_sql(table, options),
                       page_select_sql(table, options, SqlDialect::Postgres), check, cancel);
}

ConnectorResult<QueryResult> PostgresConnector::execute_in(
    const runtime::BlockingContext& on, const std::shared_ptr<PgPool>& pool,
    std::vector<std::string> statements, uint32_t max_rows, uint64_t timeout_ms, SessionMode mode,
    const runtime::CancellationToken& cancel, std::shared_ptr<json::AnswerBuffer> answer) {
  Hooks hooks = stopping_hooks();
  hooks.run_statement = [answer = std::move(answer)](PgConn& c, const std::string& sql,
                                                     uint32_t max_rows) {
    return run_one_statement(sql, c, max_rows, answer);
  };
  // A statement may have turned read-only off (SET, BEGIN READ WRITE, set_config, or a function
  // doing it under another name): nothing more may run on this session. On a trial the change
  // cannot reach the statement that made it (a transaction's mode is fixed at its start), so
  // the check is needed only before the next one; the pool's settings check at the end keeps
  // the session from the next run.
  auto still_read_only = [](bool refused_as_write) {
    return [refused_as_write](PgConn& c) -> std::optional<ConnectorError> {
      if (session_read_only(c.get())) return std::nullopt;
      if (PQstatus(c.get()) == CONNECTION_BAD)
        return ConnectorError::connection_lost(conn_error_text(c.get()));
      if (PQtransactionStatus(c.get()) != PQTRANS_IDLE) PgResult(PQexec(c.get(), "ROLLBACK"));
      const ConnectorError e = ConnectorError::unsupported(kReadOnlyTurnedOff);
      return refused_as_write ? e.as_write_refused() : e;
    };
  };
  if (mode == SessionMode::ReadOnly) hooks.after_statement = still_read_only(false);
  if (mode == SessionMode::Trial) hooks.between_statements = still_read_only(true);
  hooks.may_write = mode == SessionMode::ReadWrite || mode == SessionMode::Confirmed;
  hooks.dialect = SqlDialect::Postgres;
  hooks.in_transaction = [](PgConn& c) { return PQtransactionStatus(c.get()) != PQTRANS_IDLE; };
  const bool confirmed = mode == SessionMode::Confirmed;
  // A confirmed run's session is read-write for this run only, and read-only again before it
  // goes back to the pool (else the settings check closes it).
  if (confirmed)
    hooks.begin_run = [](PgConn& c) -> std::optional<ConnectorError> {
      auto r = exec_params(c.get(), "SET default_transaction_read_only = OFF");
      if (!r) return std::move(r.error());
      return std::nullopt;
    };
  hooks.end_run = [confirmed](Hooks::Lease& lease, bool) {
    if (confirmed && PQstatus(lease->get()) == CONNECTION_OK &&
        PQtransactionStatus(lease->get()) == PQTRANS_IDLE &&
        !exec_params(lease->get(), "SET default_transaction_read_only = ON"))
      lease.discard();
    return release_checked(lease, true);
  };
  return run_statements(on, pool, std::move(hooks), std::move(statements), max_rows, timeout_ms,
                        cancel);
}

ConnectorResult<QueryResult> PostgresConnector::execute(
    const ExecuteRequest& request, const runtime::CancellationToken& cancel) const {
  const std::optional<std::string>& db = state_->database ? state_->database : request.database;
  if (!db) return std::unexpected(ConnectorError::invalid_input(kMultipleDatabases));
  if (auto bad = refuse_driver_text("statement", request.sql))
    return std::unexpected(std::move(*bad));
  auto pool = pool_for(*db);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto statements =
      request.statements ? *request.statements : split_sql_run(request.sql, SqlDialect::Postgres);
  if (statements.empty()) return nothing_to_send(request.sql, SqlDialect::Postgres);
  return execute_in(state_->run_on, *pool, std::move(statements), request.max_rows,
                    request.timeout_ms,
                    session_mode(state_->settings.read_only, state_->settings.confirm_writes,
                                 request.writes_confirmed),
                    cancel, request.answer);
}

}  // namespace quorvane::connectors::postgres
