#include <fmt/format.h>

#include <chrono>

#include "connectors/sqlite/sqlite_connector.h"
#include "connectors/sqlite/sqlite_values.h"
#include "sql/sql_util.h"

namespace quorvane::connectors::sqlite {

ConnectorResult<SqliteConnector> SqliteConnector::connect(const Target& target,
                                                          const ConnectOptions& options,
                                                          int busy_timeout_ms) {
  const std::string& path = target.path;
  OpenSettings settings{path, options.read_only, busy_timeout_ms};
  auto pool = Pool::open([settings] { return SqliteConn::open(settings); }, options.pool,
                         [](SqliteConn& c) { return c.ping(); });
  if (!pool) return std::unexpected(ConnectorError::connection(std::move(pool.error())));
  return SqliteConnector(path, std::move(*pool), options.run_on);
}

ConnectorResult<ConnectionDiagnostics> SqliteConnector::test_connection() const {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> version;
  auto done = query_each(*pool_, "SELECT sqlite_version()", {}, [&](sqlite3_stmt* row) {
    if (!version) version = column_text(row, 0).value_or("");
    return ConnectorResult<void>{};
  });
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
  auto stmt = prepare_single(db, sql);
  if (!stmt) return std::unexpected(stmt.error());
  for (size_t i = 0; i < binds.size(); ++i)
    if (sqlite3_bind_text(stmt->get(), static_cast<int>(i + 1), binds[i].data(),
                          static_cast<int>(binds[i].size()), SQLITE_TRANSIENT) != SQLITE_OK)
      return std::unexpected(map_driver_err(last_error(db)));
  while (true) {
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(map_driver_err(last_error(db)));
    if (auto r = on_row(stmt->get()); !r) return r;
  }
}

}  // namespace quorvane::connectors::sqlite
