/*
 * Opens the connector's connections: connect checks the profile text, opens one pool and stores it
 * in the shared state's map under the mutex. With a fixed database that pool is the database's
 * own; without one it is the first maintenance database that answers. Later calls reach pools
 * through pool_for, which returns a stored pool or opens and stores a new one. split_path turns a
 * browse path into a database name and an object path. test_connection leases a connection from
 * the initial database's pool and times one query.
 */
#include <fmt/format.h>

#include <chrono>
#include <tuple>

#include "connectors/postgres/postgres_connector.h"
#include "connectors/sql_runs.h"
#include "sql/sql_util.h"

namespace quorvane::connectors::postgres {

// The database name is refused before it can reach libpq. Any pool error becomes a Connection
// error carrying the pool's text.
ConnectorResult<std::shared_ptr<PgPool>> open_pool(const PgSettings& settings,
                                                   const std::string& database,
                                                   const PoolOptions& options) {
  if (auto bad = refuse_driver_text("database name", database, /*non_empty=*/true))
    return std::unexpected(std::move(*bad));
  // The factory captures settings and database by value because the pool keeps calling it to open
  // further connections after this call returns. idle_alive is the liveness check, and PQsocket is
  // the socket the pool watches.
  auto pool = PgPool::open([settings, database] { return open_pg_conn(settings, database); },
                           options, idle_alive, [](const PgConn& c) { return PQsocket(c.get()); });
  if (!pool) return std::unexpected(ConnectorError::connection(std::move(pool.error())));
  return std::move(*pool);
}

ConnectorResult<std::pair<std::string, std::shared_ptr<PgPool>>> PostgresConnector::open_bootstrap(
    const PgSettings& settings, const PoolOptions& options) {
  // This placeholder is returned only if no candidate is tried. With the two names below, a double
  // failure returns the "template1" error.
  ConnectorError last = ConnectorError::connection("no maintenance database");
  // The first pool that opens wins. For example, if "postgres" fails but "template1" opens, the
  // result is {"template1", pool}.
  for (const char* candidate : {"postgres", "template1"}) {
    auto pool = open_pool(settings, candidate, options);
    if (pool) return std::pair{std::string(candidate), std::move(*pool)};
    last = std::move(pool.error());
  }
  return std::unexpected(std::move(last));
}

ConnectorResult<PostgresConnector> PostgresConnector::connect(const Target& target,
                                                              const ConnectOptions& options) {
  const PoolOptions& pool_options = options.pool;
  auto state = std::make_shared<State>();
  // A profile without a password gets the empty string here.
  state->settings = PgSettings{target.host,           target.port,
                               target.username,       options.password.value_or(std::string()),
                               target.ssl_mode,       options.read_only,
                               options.confirm_writes};
  // libpq reads an empty host as its local socket and an empty user as the operating system's
  // login: neither may decide where the profile connects.
  for (auto [what, text, non_empty] :
       {std::tuple{"host", std::string_view(state->settings.host), true},
        std::tuple{"user name", std::string_view(state->settings.username), true},
        std::tuple{"password", std::string_view(state->settings.password), false}})
    if (auto bad = refuse_driver_text(what, text, non_empty)) return std::unexpected(*bad);
  state->pool_options = pool_options;
  state->run_on = options.run_on;
  state->database = target.database;
  // With a fixed database only its pool is tried, and a failure ends connect with no fall-back.
  if (const auto& database = state->database) {
    auto pool = open_pool(state->settings, *database, pool_options);
    if (!pool) return std::unexpected(std::move(pool.error()));
    // initial_database is what test_connection and split_path fall back on.
    state->initial_database = *database;
    core::MutexLock lock(state->mutex);  // not shared yet; the rule holds all the same
    state->pools.emplace(state->initial_database, std::move(*pool));
  } else {
    // In browse-all mode the maintenance database that answered becomes initial_database.
    auto boot = open_bootstrap(state->settings, pool_options);
    if (!boot) return std::unexpected(std::move(boot.error()));
    state->initial_database = boot->first;
    core::MutexLock lock(state->mutex);
    state->pools.emplace(boot->first, std::move(boot->second));
  }
  return PostgresConnector(std::move(state));
}

ConnectorResult<std::shared_ptr<PgPool>> PostgresConnector::pool_for(
    const std::string& database) const {
  if (auto bad = refuse_driver_text("database name", database, /*non_empty=*/true))
    return std::unexpected(std::move(*bad));
  {
    // The lock is held only for the lookup and is released while open_pool connects, so a slow
    // server does not block other databases.
    core::MutexLock lock(state_->mutex);
    if (auto it = state_->pools.find(database); it != state_->pools.end()) return it->second;
  }
  auto pool = open_pool(state_->settings, database, state_->pool_options);
  if (!pool) return std::unexpected(std::move(pool.error()));
  core::MutexLock lock(state_->mutex);
  // Two callers that miss the same database at once both open a pool. Each gets its own back, and
  // the map keeps the one stored last.
  state_->pools[database] = *pool;
  return std::move(*pool);
}

size_t PostgresConnector::pool_count() const {
  core::MutexLock lock(state_->mutex);
  return state_->pools.size();
}

// For example, in browse-all mode ["sales","public","orders"] gives {"sales",
// ["public","orders"]}. An empty path gives the initial database with an empty object path.
std::pair<std::string, ObjectPath> PostgresConnector::split_path(const ObjectPath& path) const {
  if (const auto& database = state_->database) return {*database, path};
  if (path.empty()) return {state_->initial_database, {}};
  return {path.front(), ObjectPath(path.begin() + 1, path.end())};
}

ConnectorResult<ConnectionDiagnostics> PostgresConnector::test_connection() const {
  auto pool = pool_for(state_->initial_database);
  if (!pool) return std::unexpected(std::move(pool.error()));
  // The latency covers leasing a connection and running the query, not opening the pool.
  const auto start = std::chrono::steady_clock::now();
  auto res = pool_query(**pool, "SHOW server_version");
  if (!res) {
    // A lost link keeps its own error kind. Any other failure is reported as a connection error
    // with its text.
    if (res.error().lost()) return std::unexpected(std::move(res.error()));
    return std::unexpected(ConnectorError::connection(res.error().text()));
  }
  // Exactly one row with at least one column is required.
  if (PQntuples(res->get()) != 1 || PQnfields(res->get()) < 1)
    return std::unexpected(ConnectorError::connection("SHOW server_version returned no row"));
  std::optional<std::string> version;
  // The value is read by the result's own first column name. A NULL leaves server_version empty.
  if (!PQgetisnull(res->get(), 0, 0)) version = get_text(res->get(), 0, PQfname(res->get(), 0));
  ConnectionDiagnostics d;
  d.success = true;
  const auto& database = state_->database;
  d.message = database ? fmt::format("Connected to database '{}'", *database)
                       : fmt::format("Connected to server (browsing every database, via '{}')",
                                     state_->initial_database);
  d.latency_ms = elapsed_ms(start);
  d.server_version = std::move(version);
  return d;
}

}  // namespace quorvane::connectors::postgres
