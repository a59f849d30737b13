/*
 * Checks a profile's SQLite path, opens the connector's pool over it, tests the connection and
 * runs single catalogue statements on borrowed connections. refuse_path is the first gate for both
 * missing_file_text and connect. connect then checks what kind of file the path names before
 * Pool::open builds connections through SqliteConn::open and checks idle ones with ping.
 * query_each is the row loop under test_connection and the describe queries: it leases a
 * connection, prepares one statement, binds texts and hands each row to a callback until SQLite
 * reports done or an error.
 */
#include <fmt/format.h>

#include <chrono>

#include "connectors/sqlite/sqlite_connector.h"
#include "connectors/sqlite/sqlite_values.h"
#include "core/outside_file.h"
#include "sql/sql_util.h"

namespace quorvane::connectors::sqlite {

// path.front() below depends on the non-empty check before it having already refused the empty
// path.
std::optional<ConnectorError> refuse_path(const std::string& path) {
  // sqlite3_open_v2 reads a C string, and takes the empty name as a private temporary file.
  if (auto bad = refuse_driver_text("file path", path, /*non_empty=*/true)) return bad;
  // A relative name would be resolved against the application's working directory (and
  // ":memory:" names no file at all).
  if (path.front() != '/')
    return ConnectorError::invalid_input(fmt::format(fmt::runtime(kRelativePath), path));
  return std::nullopt;
}

std::optional<std::string> missing_file_text(const std::string& path, bool read_only) {
  // A refused path gets no missing-file text: nullopt is returned and reporting the refusal is
  // left to refuse_path.
  if (refuse_path(path)) return std::nullopt;
  auto regular = core::check_regular_file(path);
  // Only an absent file yields a text; an existing regular file and every other refusal, such as a
  // directory or a FIFO, yield nullopt.
  if (regular || regular.error().kind != core::FileRefusal::Kind::Missing) return std::nullopt;
  return fmt::format(fmt::runtime(read_only ? kMissingReadOnly : kNotYetCreated), path);
}

ConnectorResult<SqliteConnector> SqliteConnector::connect(const Target& target,
                                                          const ConnectOptions& options,
                                                          int busy_timeout_ms) {
  const std::string& path = target.path;
  if (auto bad = refuse_path(path)) return std::unexpected(std::move(*bad));
  // Only a regular file is opened: a FIFO or a device would block the opening thread or be
  // read as something else. A missing file is created on writable profiles.
  if (auto regular = core::check_regular_file(path); !regular) {
    // A non-regular file is always refused; a missing one only on read-only profiles, because
    // writable ones let SqliteConn::open create it.
    if (regular.error().kind != core::FileRefusal::Kind::Missing || options.read_only)
      return std::unexpected(ConnectorError::connection(std::move(regular.error().text)));
  }
  // Aggregate initialisation follows OpenSettings' field order (path, read_only, busy_timeout_ms,
  // confirm_writes), so reordering those fields would silently swap these values.
  OpenSettings settings{path, options.read_only, busy_timeout_ms, options.confirm_writes};
  // The factory captures the settings by value, so connections the pool opens after connect has
  // returned still get them; ping is the check run on idle connections.
  auto pool = Pool::open([settings] { return SqliteConn::open(settings); }, options.pool,
                         [](SqliteConn& c) { return c.ping(); });
  if (!pool) return std::unexpected(ConnectorError::connection(std::move(pool.error())));
  return SqliteConnector(path, std::move(*pool), options.run_on, options.read_only,
                         options.confirm_writes);
}

ConnectorResult<ConnectionDiagnostics> SqliteConnector::test_connection() const {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> version;
  // Only the first row's value is kept; a null version becomes an empty string rather than a
  // missing row.
  auto done = query_each(*pool_, "SELECT sqlite_version()", {}, [&](sqlite3_stmt* row) {
    if (!version) version = column_text(row, 0).value_or("");
    return ConnectorResult<void>{};
  });
  // Any failure, whether of the lease, the prepare or a step, is reported as a Connection error
  // carrying its text.
  if (!done) return std::unexpected(ConnectorError::connection(done.error().text()));
  if (!version) return std::unexpected(ConnectorError::connection("no row returned"));
  ConnectionDiagnostics d;
  d.success = true;
  d.message = fmt::format("Connected to {}", path_);
  d.server_version = std::move(version);
  d.latency_ms = elapsed_ms(start);
  return d;
}

ConnectorResult<void> query_each(
    Pool& pool, const std::string& sql, const std::vector<std::string>& binds,
    const std::function<ConnectorResult<void>(sqlite3_stmt*)>& on_row) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error());
  sqlite3* db = (*lease)->db();
  // Texts are bound after preparing, binds[0] to ?1 and so on; SQLITE_TRANSIENT makes SQLite take
  // its own copy of each text during the bind.
  auto stmt = prepare_single(db, sql);
  if (!stmt) return std::unexpected(stmt.error());
  // NOLINTBEGIN(performance-no-int-to-ptr): SQLITE_TRANSIENT, SQLite's -1 as a pointer
  for (size_t i = 0; i < binds.size(); ++i)
    if (sqlite3_bind_text(stmt->get(), static_cast<int>(i + 1), binds[i].data(),
                          static_cast<int>(binds[i].size()), SQLITE_TRANSIENT) != SQLITE_OK)
      return std::unexpected(map_driver_err(last_error(db)));
  // NOLINTEND(performance-no-int-to-ptr)
  while (true) {
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return {};
    // Any code other than ROW or DONE, such as busy after the timeout or an interrupt, is mapped
    // from the connection's last error text.
    if (rc != SQLITE_ROW) return std::unexpected(map_driver_err(last_error(db)));
    // A callback error stops stepping at once and is returned unchanged; the Statement finalizes
    // itself when it goes out of scope.
    if (auto r = on_row(stmt->get()); !r) return r;
  }
}

}  // namespace quorvane::connectors::sqlite
