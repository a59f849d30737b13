#pragma once
// ConnectorHandle: the open connector of one connection, one alternative per engine, in this
// order: Sqlite, Postgres, MySql, Redis, Mongo, ClickHouse. It forwards the five operations to the
// engine it holds, moving nothing and adding nothing: no lock, retry, logging or time-out. The
// one thing it does to an answer is on the way out of every engine alike: the texts of its errors
// (and a test's message) lose the connection's own secrets, exactly, whatever the
// engine or its driver wrote around them (a parse error quoting a password, a statement's
// syntax error quoting a password typed into it).
//
// Built once per connect and not changed once shared; the command layer shares it (shared_ptr)
// between the application state and running commands. Its operations only read it: thread-safe.
//
// Adding an engine: include its header, append its connector to Variant, give the connector
// a `static constexpr EngineKind kEngine` and add its line to the engine registry
// (commands/engine_registry.cpp).

#include <string>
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

  // The exact texts masked in every error of the operations (see redact_secrets); empty ones
  // are ignored. Before the handle is shared.
  void mask_secrets(std::vector<std::string> secrets) { secrets_ = std::move(secrets); }
  // `e` with its text through redact_secrets with the texts of mask_secrets; unchanged when
  // there are none.
  ConnectorError masked(const ConnectorError& e) const;

  // The engine of the connector held.
  EngineKind engine() const;
  const Variant& variant() const { return v_; }

 private:
  template <class T>
  ConnectorResult<T> masked(ConnectorResult<T> r) const {
    if (!r) return std::unexpected(masked(r.error()));
    return r;
  }

  Variant v_;
  std::vector<std::string> secrets_;
};

static_assert(DbConnector<ConnectorHandle>);

}  // namespace quorvane::connectors
