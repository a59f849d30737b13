/*
 * Connects to a ClickHouse server over HTTP and serves catalogue browsing, object descriptions,
 * paged data reads and statement runs, each as POSTs of SQL text. connect builds a shared State
 * and probes the server to settle which request parameters it accepts and which catalogue columns
 * exist. Every later call reads that State, also through copies of the connector. Runs go through
 * run_guarded with a RunStop whose transfer can be stopped, and carry a query_id so that a
 * cancelled or timed-out run can be ended on the server with KILL QUERY. Error answers are cut to
 * a bounded prefix, logged redacted and mapped to ConnectorError.
 */
#include "connectors/clickhouse/clickhouse_connector.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "connectors/clickhouse/ch_values.h"
#include "connectors/run_guarded.h"
#include "connectors/sql_runs.h"
#include "core/log.h"
#include "core/redact.h"
#include "sql/sql_util.h"
#include "text/unicode_text.h"
#include "text/uuid.h"

namespace quorvane::connectors::clickhouse {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds each KILL QUERY request, and each single try inside kill_until_stopped.
constexpr std::chrono::milliseconds kKillLimit{5000};
// Between two KILL QUERY ... SYNC that found nothing: the statement may not have reached the
// server's list of queries yet.
constexpr std::chrono::milliseconds kKillRetryPause{10};
// Of an error answer only this much is kept: its first line is shown, the rest logged.
constexpr size_t kErrorBodyKept = 64 * 1024;
// The answers of a connect's and a test's queries are a few rows: one this large is no server
// of ours (or never ends).
constexpr size_t kProbeBodyLimit = 1024 * 1024;

// Names go into SQL text and URL parameters: an empty one names nothing, and a NUL would be cut
// off or refused somewhere on the way.
std::optional<ConnectorError> bad_name(std::string_view name) {
  if (name.empty()) return ConnectorError::invalid_input("name is empty");
  if (name.find('\0') != std::string_view::npos)
    return ConnectorError::invalid_input("name contains a NUL character");
  return std::nullopt;
}

// Every segment of the path must pass; the first bad one is returned.
std::optional<ConnectorError> bad_names(const ObjectPath& path) {
  for (const std::string& name : path)
    if (auto e = bad_name(name)) return e;
  return std::nullopt;
}

// Missing trailing columns read as a static null, so a short row gives "" from text_at instead of
// an out-of-range access.
const ChValue& value_at(const std::vector<ChValue>& row, size_t i) {
  static const ChValue kNull;
  return i < row.size() ? row[i] : kNull;
}

std::string text_at(const std::vector<ChValue>& row, size_t i) {
  return cell_str(value_at(row, i));
}

ObjectKind kind_of_engine(std::string_view engine) {
  return engine == "View" || engine == "MaterializedView" ? ObjectKind::View : ObjectKind::Table;
}

// For queries that must return rows, such as catalogue reads: an outcome without a parsed body
// becomes an internal error.
ConnectorResult<JsonCompactResponse> need_result(ConnectorResult<HttpOutcome> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (auto& response = r->response) return std::move(*response);
  return std::unexpected(ConnectorError::internal(kEmptyBody));
}

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// There are two shapes. When the reader packed rows as they arrived, data is empty, the cells are
// taken whole, and rows_over_cap marks truncation. Otherwise each row is converted here cell by
// cell, and a cell beyond meta is typed as String.
QueryResult result_from(JsonCompactResponse&& r, uint64_t duration_ms) {
  QueryResult q;
  for (const ColumnMeta& m : r.meta)
    q.columns.push_back({m.name, m.type, is_nullable_type(m.type)});
  if (r.data.empty()) {
    q.rows = ResultRows(std::move(r.cells));
    q.truncated = r.rows_over_cap > 0;
  } else {
    ResultRows::List rows;
    rows.reserve(r.data.size());
    for (auto& row : r.data) {
      std::vector<CellValue> cells;
      cells.reserve(row.size());
      for (size_t i = 0; i < row.size(); ++i)
        cells.push_back(ch_value_to_cell(row[i], i < r.meta.size() ? r.meta[i].type : "String"));
      rows.push_back(std::move(cells));
    }
    q.rows = std::move(rows);
  }
  // row_count is the server's count of rows, which may exceed the rows kept.
  q.row_count = r.rows;
  q.duration_ms = duration_ms;
  return q;
}

// For an answer without a body, a statement that returns rows reports 0 rows, so the interface
// shows an empty result; any other statement leaves row_count unset.
QueryResult query_result_from_outcome(HttpOutcome&& outcome, std::string_view statement,
                                      uint64_t duration_ms) {
  if (outcome.response) return result_from(std::move(*outcome.response), duration_ms);
  QueryResult q;
  if (statement_returns_rows(statement)) q.row_count = 0;
  q.duration_ms = duration_ms;
  if (outcome.unshown) q.notices.push_back(kUnshownNotice);
  return q;
}

// A guarded work's transfers and the interrupt that ends them, shared by both.
struct RunStop {
  // The gate is null for fetch_data and set by execute.
  explicit RunStop(std::shared_ptr<SendGate> gate = nullptr) : transfer(std::move(gate)) {}
  TransferStop transfer;
  std::atomic<bool> done{false};  // the work has ended
};

}  // namespace

// Asks which of four optional catalogue columns this server has, so that later SQL names only the
// ones it knows.
std::string catalogue_probe_sql() {
  return "SELECT table, name FROM system.columns WHERE database = 'system' AND "
         "((table = 'tables' AND name IN ('total_rows', 'comment')) OR "
         "(table = 'columns' AND name IN ('position', 'comment')))";
}

CatalogueShape catalogue_shape_from(const JsonCompactResponse& answer) {
  // All flags start false; a row missing from the answer leaves its flag false, and the SQL
  // builders below put a constant in its place.
  CatalogueShape s{false, false, false, false};
  for (const auto& row : answer.data) {
    const std::string table = text_at(row, 0);
    const std::string name = text_at(row, 1);
    if (table == "tables" && name == "total_rows") s.tables_total_rows = true;
    if (table == "tables" && name == "comment") s.tables_comment = true;
    if (table == "columns" && name == "position") s.columns_position = true;
    if (table == "columns" && name == "comment") s.columns_comment = true;
  }
  return s;
}

std::string databases_sql() {
  return "SELECT name FROM system.databases WHERE name != 'system' ORDER BY name";
}

// The database is quoted as a literal, not an identifier, because it is compared as a value.
std::string tables_sql(std::string_view database) {
  return fmt::format("SELECT name, engine FROM system.tables WHERE database = {} ORDER BY name",
                     quote_literal(database));
}

std::string columns_sql(const CatalogueShape& shape, std::string_view database,
                        std::string_view table) {
  return fmt::format("SELECT name, type FROM system.columns WHERE database = {} AND table = {}{}",
                     quote_literal(database), quote_literal(table),
                     shape.columns_position ? " ORDER BY position" : "");
}

std::string describe_table_sql(const CatalogueShape& shape, std::string_view database,
                               std::string_view table) {
  // Missing columns are replaced by constants under the same alias, so describe_object always
  // reads engine, key, rows, DDL and comment at positions 0 to 4.
  return fmt::format(
      "SELECT engine, primary_key, {}, create_table_query, {} FROM system.tables WHERE database "
      "= {} AND name = {} LIMIT 1",
      shape.tables_total_rows ? "total_rows" : "NULL AS total_rows",
      shape.tables_comment ? "comment" : "'' AS comment", quote_literal(database),
      quote_literal(table));
}

std::string describe_columns_sql(const CatalogueShape& shape, std::string_view database,
                                 std::string_view table) {
  return fmt::format(
      "SELECT name, type, default_expression, {} FROM system.columns WHERE database = {} AND "
      "table = {}{}",
      shape.columns_comment ? "comment" : "'' AS comment", quote_literal(database),
      quote_literal(table), shape.columns_position ? " ORDER BY position" : "");
}

// Used by connect and test_connection, where every failure is shown as a connection problem; a
// timeout keeps its milliseconds in the text.
ConnectorError as_connection_error(ConnectorError e) {
  switch (e.kind()) {
    case ConnectorError::Kind::Timeout:
      return ConnectorError::connection(
          fmt::format("operation timed out after {}ms", e.timeout_ms()));
    case ConnectorError::Kind::Cancelled:
      return ConnectorError::connection("operation was cancelled");
    case ConnectorError::Kind::Connection:
      return e;
    default:
      return ConnectorError::connection(e.text());
  }
}

std::vector<std::pair<std::string, std::string>> request_params(
    const std::string& database, int readonly, const std::optional<std::string>& query_id,
    bool quote_denormals) {
  // JSONCompact is the format the answer's reader parses.
  std::vector<std::pair<std::string, std::string>> p{{"default_format", "JSONCompact"}};
  // Unquoted, NaN and the infinities are written as null, which a Nullable column's NULL is too.
  if (quote_denormals) p.emplace_back("output_format_json_quote_denormals", "1");
  // An empty database parameter is not "the default one": unqualified names then fail.
  if (!database.empty()) p.emplace_back("database", database);
  // A level of 0 sends no readonly parameter at all.
  if (readonly != 0) p.emplace_back("readonly", std::to_string(readonly));
  if (query_id) p.emplace_back("query_id", *query_id);
  return p;
}

ConnectorResult<ClickHouseConnector> ClickHouseConnector::connect(const Target& target,
                                                                  const ConnectOptions& options,
                                                                  const Tuning& tuning) {
  // libcurl takes the URL and the credentials as C strings: a NUL would cut them short.
  const std::string no_password;
  // A missing password is checked as an empty string.
  for (std::string_view field :
       {std::string_view(target.url), std::string_view(target.username),
        std::string_view(target.database),
        std::string_view(options.password ? *options.password : no_password)})
    if (field.find('\0') != std::string_view::npos)
      return std::unexpected(
          ConnectorError::invalid_input("connection option contains a NUL character"));
  auto state = std::make_shared<State>();
  // Trailing slashes are cut so that query_url and kill_post can add the path: a base ending in
  // two slashes loses both.
  std::string_view base = target.url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  state->base_url = std::string(base);
  state->user = target.username;
  state->database = target.database;
  state->password = options.password;
  state->read_only = options.read_only;
  state->confirm_writes = options.confirm_writes;
  state->http = std::make_shared<HttpClient>();
  state->run_on = options.run_on;
  state->count_limit = tuning.count_limit;
  state->probe_limit = tuning.probe_limit;
  // Starts with the fullest request; the probes below step down only on a Query error, which is
  // how the server refuses a setting.
  state->quote_denormals = true;
  ClickHouseConnector c(state);
  // Example: on a read-only profile the first probe may fail with Query. The second drops
  // quote_denormals and may still fail because the connection sends its readonly level. The third
  // sends level 1.
  auto probe = c.probe("SELECT 1");
  if (!probe && probe.error().kind() == ConnectorError::Kind::Query) {
    // A user whose server profile is read-only may change no setting, and an old server may
    // not know this one: values are then read as the server writes them by default.
    state->quote_denormals = false;
    probe = c.probe("SELECT 1");
  }
  if (!probe && probe.error().kind() == ConnectorError::Kind::Query &&
      (state->read_only || state->confirm_writes)) {
    // Nor may such a user's request ask for another readonly level than the profile's own.
    state->readonly_level = 1;
    probe = c.probe("SELECT 1");
  }
  // Any other error kind, or a Query failure after every step, ends connect as a connection error.
  if (!probe) return std::unexpected(as_connection_error(std::move(probe.error())));
  // The catalogue probe runs with the parameters settled above and must return rows.
  auto shape = need_result(c.probe(catalogue_probe_sql()));
  if (!shape) return std::unexpected(as_connection_error(std::move(shape.error())));
  state->shape = catalogue_shape_from(*shape);
  return c;
}

ConnectorResult<HttpOutcome> ClickHouseConnector::probe(std::string_view sql) const {
  // No query id, no stop, default row reading, the probe time limit and a 1 MiB body cap.
  return run_http_query(sql, std::nullopt, nullptr, {}, state_->probe_limit, kProbeBodyLimit);
}

ConnectorResult<HttpOutcome> ClickHouseConnector::run_http_query(
    std::string_view sql, const std::optional<std::string>& query_id, TransferStop* stop,
    RowReading reading, std::chrono::milliseconds limit, size_t max_body,
    bool writes_confirmed) const {
  // A read-only connection always sends readonly; a confirm-writes one sends it unless this call
  // carries confirmation.
  const bool read_only = state_->read_only || (state_->confirm_writes && !writes_confirmed);
  HttpPost post;
  post.url = query_url(state_->base_url,
                       request_params(state_->database, read_only ? state_->readonly_level : 0,
                                      query_id, state_->quote_denormals));
  post.user = state_->user;
  post.password = state_->password;
  post.body = std::string(sql);
  post.limit = limit;
  // A 2xx body is read as it arrives, so that rows past the cap take no memory; an error's is
  // short, and only its start is kept.
  ResponseReader reader(std::move(reading));
  std::string error_body;
  size_t received = 0;
  bool too_long = false;
  // Called per chunk with the status code; returning false aborts the transfer. The byte count
  // includes error bodies, so max_body bounds everything received, and 0 means no bound.
  auto status = http_post(*state_->http, post, stop, [&](long code, std::string_view bytes) {
    received += bytes.size();
    if (max_body > 0 && received > max_body) {
      too_long = true;
      return false;
    }
    if (code >= 200 && code <= 299) {
      reader.feed(bytes);
    } else if (error_body.size() < kErrorBodyKept) {
      // An error body keeps at most kErrorBodyKept bytes; later chunks are counted but dropped.
      error_body.append(bytes.substr(0, kErrorBodyKept - error_body.size()));
    }
    return true;
  });
  // Reported as a Query error that names the cap.
  if (too_long)
    return std::unexpected(ConnectorError::query(
        fmt::format("the server's answer went on beyond {} bytes", max_body)));
  if (!status) return std::unexpected(std::move(status.error()));
  if (*status < 200 || *status > 299) {
    // The kept prefix may end in the middle of a character, so it is made valid UTF-8 before
    // logging and before status_error reads it.
    error_body = text::to_valid_utf8(error_body);
    log::get("connectors.clickhouse")
        ->debug("the server answered {}: {}", *status, redact_secrets(text::trim(error_body)));
    ConnectorError e = status_error(*status, error_body);
    // A user whose own server profile is read-only meets the same refusal however the run is
    // confirmed: that is the server's answer, not a write to ask about.
    if (e.write_refused() && state_->readonly_level == 1) e = ConnectorError::query(e.text());
    return std::unexpected(std::move(e));
  }
  return reader.finish();
}

// The kill carries the run's credentials and, on read-only or confirm-writes connections, the same
// readonly level.
HttpPost ClickHouseConnector::kill_post(const std::string& query_id, bool sync) const {
  HttpPost post;
  // A read-only profile's requests all carry readonly, this one too (the server allows KILL
  // QUERY under it).
  post.url =
      state_->read_only || state_->confirm_writes
          ? query_url(state_->base_url, {{"readonly", std::to_string(state_->readonly_level)}})
          : state_->base_url + "/";
  post.user = state_->user;
  post.password = state_->password;
  post.body = "KILL QUERY WHERE query_id = " + quote_literal(query_id) + (sync ? " SYNC" : "");
  post.limit = kKillLimit;
  post.own_connection = true;
  return post;
}

// Fire and forget on the pool: the task holds the HttpClient and the post through shared_ptr, so
// both live until the request ends, and its answer is discarded.
void ClickHouseConnector::spawn_kill_query(const std::string& query_id) const {
  auto post = std::make_shared<HttpPost>(kill_post(query_id, false));
  state_->run_on.pool->post([http = state_->http, post] {
    (void)http_post(*http, *post, nullptr, [](long, std::string_view) { return true; });
  });
}

// Repeats KILL QUERY ... SYNC until the server lists the query, the work reports done, or the
// bound runs out. It returns false only at the deadline. Each try is capped at the time left, e.g.
// with 3 s left the limit is 3000 ms, not 5000.
bool ClickHouseConnector::kill_until_stopped(const std::string& query_id,
                                             const std::atomic<bool>& done,
                                             std::chrono::milliseconds bound) const {
  const auto deadline = Clock::now() + bound;
  HttpPost post = kill_post(query_id, true);
  while (!done.load()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    post.limit = std::min(kKillLimit, left);
    // SYNC answers once the query has ended, with one line for it (TabSeparated, the server's
    // default); nothing when no query of that id runs: one not registered yet, or ended.
    std::string listed;
    auto status = http_post(*state_->http, post, nullptr, [&](long, std::string_view bytes) {
      // Only the first 64 bytes are kept: any non-blank line means a query was found.
      if (listed.size() < 64) listed.append(bytes.substr(0, 64));
      return true;
    });
    // An empty or blank SYNC answer, or a failed request, means no query was found yet; the loop
    // pauses 10 ms and tries again.
    if (status && *status == 200 && !text::trim(listed).empty()) return true;
    std::this_thread::sleep_for(kKillRetryPause);
  }
  return true;
}

// The latency covers one SELECT version() round trip; the version is the first cell of the answer
// when there is one.
ConnectorResult<ConnectionDiagnostics> ClickHouseConnector::test_connection() const {
  const auto start = Clock::now();
  auto answer = probe("SELECT version()");
  if (!answer) return std::unexpected(as_connection_error(std::move(answer.error())));
  ConnectionDiagnostics d;
  d.success = true;
  d.message = fmt::format("Connected to database '{}'", state_->database);
  d.latency_ms = elapsed_ms(start);
  if (const auto& response = answer->response;
      response && !response->data.empty() && !response->data.front().empty())
    d.server_version = cell_str(response->data.front().front());
  return d;
}

ConnectorResult<std::vector<ExplorerNode>> ClickHouseConnector::browse(
    const ObjectPath& path) const {
  // Names are checked only at the depths that build SQL; deeper paths return no children.
  if (path.size() <= 2)
    if (auto e = bad_names(path)) return std::unexpected(std::move(*e));
  std::string sql;
  switch (path.size()) {
    case 0:
      sql = databases_sql();
      break;
    case 1:
      sql = tables_sql(path[0]);
      break;
    case 2:
      sql = columns_sql(state_->shape, path[0], path[1]);
      break;
    default:
      return std::vector<ExplorerNode>{};
  }
  // Catalogue reads carry no query id and no stop.
  auto answer = need_result(run_http_query(sql, std::nullopt));
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<ExplorerNode> nodes;
  for (const auto& row : answer->data) {
    ExplorerNode n;
    n.name = text_at(row, 0);
    // The id is the bare name at every depth.
    n.id = n.name;
    if (path.empty()) {
      n.kind = ObjectKind::Namespace;
      n.qualified_name = quote_identifier(n.name, SqlDialect::ClickHouse);
      n.has_children = true;
    } else if (path.size() == 1) {
      const std::string engine = text_at(row, 1);
      n.kind = kind_of_engine(engine);
      n.qualified_name = quote_qualified(path[0], n.name, SqlDialect::ClickHouse);
      n.has_children = true;
      // The engine name goes into the node's metadata for the interface.
      Json meta = Json::object();
      meta["engine"] = engine;
      n.metadata = std::move(meta);
    } else {
      const std::string type = text_at(row, 1);
      n.kind = ObjectKind::Column;
      n.qualified_name = quote_qualified(path[0], path[1], SqlDialect::ClickHouse) + "." +
                         quote_identifier(n.name, SqlDialect::ClickHouse);
      Json meta = Json::object();
      meta["dataType"] = type;
      meta["nullable"] = is_nullable_type(type);
      n.metadata = std::move(meta);
    }
    nodes.push_back(std::move(n));
  }
  return nodes;
}

ConnectorResult<ObjectStructure> ClickHouseConnector::describe_object(
    const ObjectPath& path) const {
  if (path.size() != 2)
    return std::unexpected(ConnectorError::invalid_input("expected [database, table]"));
  if (auto e = bad_names(path)) return std::unexpected(std::move(*e));
  const std::string& db = path[0];
  const std::string& table = path[1];
  auto head =
      need_result(run_http_query(describe_table_sql(state_->shape, db, table), std::nullopt));
  if (!head) return std::unexpected(std::move(head.error()));
  // No row means the name matches nothing in system.tables.
  if (head->data.empty())
    return std::unexpected(
        ConnectorError::not_found(fmt::format("no such table or view: {}.{}", db, table)));
  const auto& row = head->data.front();
  ObjectStructure s;
  s.kind = kind_of_engine(text_at(row, 0));
  s.qualified_name = quote_qualified(db, table, SqlDialect::ClickHouse);
  {
    // primary_key is a comma list: parts are trimmed and empty ones dropped, e.g. "id, ts," gives
    // id and ts. from may equal pk.size(), so the last piece is read; the loop ends once from
    // passes it, and an empty key gives no parts.
    const std::string pk = text_at(row, 1);
    size_t from = 0;
    while (from <= pk.size()) {
      size_t comma = pk.find(',', from);
      if (comma == std::string::npos) comma = pk.size();
      std::string_view part = text::trim(std::string_view(pk).substr(from, comma - from));
      if (!part.empty()) s.primary_key.emplace_back(part);
      from = comma + 1;
    }
  }
  // total_rows may be NULL or too large for int64; only a plain Int cell sets the estimate.
  if (CellValue total = ch_value_to_cell(value_at(row, 2), "Nullable(UInt64)");
      total.kind() == CellValue::Kind::Int && !total.holds_text())
    s.row_estimate = total.as_int();
  s.ddl = non_empty(text_at(row, 3));
  // The DDL is the server's own create_table_query text.
  s.ddl_is_verbatim = true;
  s.comment = non_empty(text_at(row, 4));

  auto cols =
      need_result(run_http_query(describe_columns_sql(state_->shape, db, table), std::nullopt));
  if (!cols) return std::unexpected(std::move(cols.error()));
  for (const auto& c : cols->data) {
    ColumnInfo info;
    info.name = text_at(c, 0);
    info.data_type = text_at(c, 1);
    info.nullable = is_nullable_type(info.data_type);
    info.default_value = non_empty(text_at(c, 2));
    // A column is a key column only when its name equals a key part exactly; a key expression such
    // as a function call matches no column.
    info.is_primary_key =
        std::find(s.primary_key.begin(), s.primary_key.end(), info.name) != s.primary_key.end();
    info.comment = non_empty(text_at(c, 3));
    s.columns.push_back(std::move(info));
  }
  return s;
}

ConnectorResult<QueryResult> ClickHouseConnector::fetch_data(
    const ObjectPath& path, const FetchOptions& options,
    const runtime::CancellationToken& cancel) const {
  if (path.size() != 2)
    return std::unexpected(ConnectorError::invalid_input("expected [database, table]"));
  if (auto e = bad_names(path)) return std::unexpected(std::move(*e));
  // Filter text is checked by refuse_driver_text; the sort column only has to be a valid name.
  if (options.filter)
    if (auto e = refuse_driver_text("filter", *options.filter))
      return std::unexpected(std::move(*e));
  if (options.sort)
    if (auto e = bad_name(options.sort->column)) return std::unexpected(std::move(*e));
  const std::string name = quote_qualified(path[0], path[1], SqlDialect::ClickHouse);
  const std::string count_sql = page_count_sql(name, options);
  const std::string page_sql = page_select_sql(name, options, SqlDialect::ClickHouse);
  // One id serves both the page and the count, so one KILL QUERY reaches whichever of them is
  // running.
  const std::string query_id = new_uuid_v4();
  auto stop = std::make_shared<RunStop>();
  // The work runs elsewhere and may outlive this call, so it holds a copy of the connector, which
  // shares State, and holds the RunStop through a shared_ptr.
  auto self = *this;
  auto work = [self, stop, count_sql, page_sql, query_id]() -> ConnectorResult<QueryResult> {
    const auto start = Clock::now();
    // The page first: an endless or huge table's count may take for ever, and its rows are
    // worth showing without it.
    auto page =
        need_result(self.run_http_query(page_sql, query_id, &stop->transfer, RowReading{true, 0}));
    if (!page) return std::unexpected(std::move(page.error()));
    QueryResult q = result_from(std::move(*page), 0);
    // The count has its own count_limit. A timeout leaves the total unknown and kills the count on
    // the server; any other error fails the whole fetch even though the page was read.
    auto count = need_result(
        self.run_http_query(count_sql, query_id, &stop->transfer, {}, self.state_->count_limit));
    if (count) {
      uint64_t total = 0;
      if (!count->data.empty() && !count->data.front().empty()) {
        CellValue c = ch_value_to_cell(count->data.front().front(), "UInt64");
        // A negative, textual or non-Int count leaves 0.
        if (c.kind() == CellValue::Kind::Int && !c.holds_text() && c.as_int() >= 0)
          total = static_cast<uint64_t>(c.as_int());
      }
      q.row_count = total;
    } else if (count.error().kind() == ConnectorError::Kind::Timeout) {
      q.row_count = std::nullopt;  // unknown
      self.spawn_kill_query(query_id);
    } else {
      return std::unexpected(std::move(count.error()));
    }
    q.duration_ms = elapsed_ms(start);
    return q;
  };
  auto interrupt = [stop] { stop->transfer.stop(); };
  // No overall time limit (0); the interrupt stops whichever transfer is current.
  auto outcome = run_guarded<QueryResult>(state_->run_on, cancel, 0, work, interrupt);
  // A cancelled or timed-out fetch may leave its query running on the server, so a kill is sent in
  // the background.
  if (!outcome && (outcome.error().kind() == ConnectorError::Kind::Cancelled ||
                   outcome.error().kind() == ConnectorError::Kind::Timeout))
    spawn_kill_query(query_id);
  return outcome;
}

ConnectorResult<QueryResult> ClickHouseConnector::execute(
    const ExecuteRequest& request, const runtime::CancellationToken& cancel) const {
  if (auto bad = refuse_driver_text("statement", request.sql))
    return std::unexpected(std::move(*bad));
  // Statements handed in by the caller are sent as given; otherwise the text is split for the
  // ClickHouse dialect.
  std::vector<std::string> statements =
      request.statements ? *request.statements : split_sql_run(request.sql, SqlDialect::ClickHouse);
  // A text with nothing to send is answered by nothing_to_send before any query id or run is made.
  if (statements.empty()) return nothing_to_send(request.sql, SqlDialect::ClickHouse);
  const std::string query_id = new_uuid_v4();
  auto gate = std::make_shared<SendGate>();
  auto stop = std::make_shared<RunStop>(gate);
  auto self = *this;
  const uint32_t max_rows = request.max_rows;
  const bool confirmed = request.writes_confirmed;
  auto work = [self, stop, statements, query_id, max_rows, confirmed,
               answer = request.answer]() -> ConnectorResult<QueryResult> {
    // Statements run one after another under one query_id; the first failure returns with its
    // statement index, and later statements are not sent.
    const bool several = statements.size() > 1;
    std::vector<std::string> notices;
    QueryResult last;
    for (size_t i = 0; i < statements.size(); ++i) {
      const auto start = Clock::now();
      auto outcome = self.run_http_query(statements[i], query_id, &stop->transfer,
                                         RowReading{true, max_rows, answer}, {}, 0, confirmed);
      if (!outcome) return std::unexpected(outcome.error().at_statement(i));
      QueryResult r = query_result_from_outcome(std::move(*outcome), statements[i], 0);
      r.duration_ms = elapsed_ms(start);
      if (several) {
        // With several statements, each gets a notice line giving its rows or OK and its duration,
        // followed by its own notices; the result shown is the last statement's.
        notices.push_back(r.row_count
                              ? statement_notice(i, r.row_count, std::nullopt, r.duration_ms)
                              : fmt::format("Statement {}: OK ({}ms)", i + 1, r.duration_ms));
        for (std::string& n : r.notices) notices.push_back(std::move(n));
      }
      // Cuts rows beyond max_rows; 0 means no cap.
      if (max_rows != 0 && r.rows.size() > max_rows) {
        r.rows.resize(max_rows);
        r.truncated = true;
      }
      last = std::move(r);
    }
    if (several) last.notices = std::move(notices);
    return last;
  };
  // Dropping a transfer does not stop its statement, which may take effect on the server
  // later: a run that may write keeps its transfer until KILL QUERY has stopped the statement,
  // whose answer then tells how it ended.
  const bool may_write = !state_->read_only && (!state_->confirm_writes || confirmed);
  // A run that may not write only stops its transfer. On a run that may write, the interrupt is
  // replaced: it does not stop the transfer. Once the gate shows the statement was sent, it runs
  // kill_until_stopped for at most kSettleAfterStop, and the transfer then ends with the
  // statement's own answer.
  GuardStops stops{gate, nullptr, [stop] { stop->transfer.stop(); }, {}};
  if (may_write) {
    stops.interrupt = [self, gate, stop, query_id] {
      if (gate->sent()) self.kill_until_stopped(query_id, stop->done, kSettleAfterStop);
    };
    stops.settle = kSettleAfterStop;
  }
  auto outcome = run_guarded<QueryResult>(
      state_->run_on, cancel, request.timeout_ms,
      [work = std::move(work), stop] {
        // done is set after the work returns, which ends kill_until_stopped's loop when the run
        // finishes on its own.
        auto r = work();
        stop->done.store(true);
        return r;
      },
      std::move(stops));
  // As in fetch_data, a cancelled or timed-out run also gets a background kill.
  if (!outcome && (outcome.error().kind() == ConnectorError::Kind::Cancelled ||
                   outcome.error().kind() == ConnectorError::Kind::Timeout))
    spawn_kill_query(query_id);
  return outcome;
}

}  // namespace quorvane::connectors::clickhouse
