#pragma once
// ConnectorHandle: the open connector of one connection, one alternative per engine, in this
// order: Sqlite, Postgres, MySql, Redis, Mongo, ClickHouse. It forwards the five operations to the
// engine it holds, moving nothing and adding nothing: no lock, retry, logging or time-out, and the
// engine's error exactly as it is.
//
// Built once per connect and never changed; the command layer shares it (shared_ptr) between
// the application state and running commands. Its operations only read it: thread-safe.
//
// Adding an engine: include its header, append its connector to Variant, give the connector
// a `static constexpr EngineKind kEngine` and add its line to the engine registry
// (commands/engine_registry.cpp).

#include <variant>
#include <vector>

#include "connectors/clickhouse/clickhouse_connector.h"
#include "connectors/connector.h"
#include "connectors/mongodb/mongo_connector.h"
#include "connectors/mysql/mysql_connector.h"
#include "connectors/postgres/postgres_connector.h"
#include "connectors/redis/redis_connector.h"
#include "connectors/sqlite/sqlite_connector.h"

namespace quorvane::connectors {

class ConnectorHandle {
 public:
  using Variant =
      std::variant<sqlite::SqliteConnector, postgres::PostgresConnector, mysql::MySqlConnector,
                   redis::RedisConnector, mongodb::MongoConnector, clickhouse::ClickHouseConnector>;

  template <class C>
  requires DbConnector<C> && std::is_constructible_v<Variant, C&&>
  explicit ConnectorHandle(C connector) : v_(std::move(connector)) {}

  ConnectorResult<ConnectionDiagnostics> test_connection() const;
  ConnectorResult<std::vector<ExplorerNode>> browse(const ObjectPath& path) const;
  ConnectorResult<ObjectStructure> describe_object(const ObjectPath& path) const;
  ConnectorResult<QueryResult> fetch_data(const ObjectPath& path, const FetchOptions& options,
                                          const runtime::CancellationToken& cancel) const;
  ConnectorResult<QueryResult> execute(const ExecuteRequest& request,
                                       const runtime::CancellationToken& cancel) const;

  ConnectorCapabilities capabilities() const;

  // The engine of the connector held.
  EngineKind engine() const;
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

static_assert(DbConnector<ConnectorHandle>);

}  // namespace quorvane::connectors
