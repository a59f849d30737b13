#pragma once
// MySqlConnector: the engine connector of one open MySQL or MariaDB connection. It holds one
// pool (at most 4 connections) that serves every database of the server: catalogue
// statements bind the database as a parameter, generated statements name objects
// database-qualified, and no connection's default database is ever switched by the connector.
//
// Thread-safe: every operation is const and may run on any number of threads at once; each
// statement gets a pooled connection of its own. Copies share the pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connect_options.h"
#include "connectors/connector.h"
#include "connectors/mysql/mysql_conn.h"
#include "connectors/pool.h"

namespace quorvane::connectors::mysql {

using Pool = ConnectionPool<MySqlConn>;

class MySqlConnector {
 public:
  static constexpr EngineKind kEngine = EngineKind::MySql;
  using Target = ConnectionTarget::MySql;

  // Opens the pool on the target's host, port, user, database and TLS mode (no password is
  // the empty one) and one connection at once, so that a bad target fails here with
  // ConnectorError::Connection and the client's own text (or the pool's time-out text when
  // the server kept refusing).
  static ConnectorResult<MySqlConnector> connect(const Target& target,
                                                 const ConnectOptions& options);

  // "SELECT VERSION()"; every failure is a Connection error.
  ConnectorResult<ConnectionDiagnostics> test_connection() const;
  // [] databases; [db] tables, views, functions; [db, object] columns, indexes; longer: none.
  ConnectorResult<std::vector<ExplorerNode>> browse(const ObjectPath& path) const;
  // [db, object] of a table, view or function.
  ConnectorResult<ObjectStructure> describe_object(const ObjectPath& path) const;
  // One page of [db, object], cancellable, never timed out.
  ConnectorResult<QueryResult> fetch_data(const ObjectPath& path, const FetchOptions& options,
                                          const runtime::CancellationToken& cancel) const;
  // A statement run on one pooled connection, under the request's time-out. A connection the
  // run leaves inside a transaction or with changed session state (database, variables,
  // temporary tables) is closed rather than returned to the pool; a rolled-back transaction
  // adds a notice.
  ConnectorResult<QueryResult> execute(const ExecuteRequest& request,
                                       const runtime::CancellationToken& cancel) const;

  ConnectorCapabilities capabilities() const {
    return {.namespaces = true,
            .structured_objects = true,
            .functions = true,
            .indexes = true,
            .foreign_keys = true,
            .ddl = true,
            .explain = true,
            .transactions = true,
            .cancel = true};
  }

  // Table (every type but VIEW), view, function, or absent.
  ConnectorResult<std::optional<ObjectKind>> object_kind(std::string_view database,
                                                         std::string_view name) const;

  const std::optional<std::string>& database() const { return database_; }

 private:
  MySqlConnector(std::optional<std::string> database, std::shared_ptr<Pool> pool,
                 std::shared_ptr<const ConnectParams> params, runtime::BlockingContext run_on)
      : database_(std::move(database)),
        pool_(std::move(pool)),
        params_(std::move(params)),
        run_on_(run_on) {}

  // Whether the server is MariaDB, whose catalogue writes column defaults as expressions.
  bool server_is_mariadb() const;

  // Runs one catalogue statement on a pooled connection; errors through map_driver_err.
  ConnectorResult<TextTable> catalogue(std::string_view sql, std::vector<std::string> params) const;

  std::optional<std::string> database_;
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<const ConnectParams> params_;  // for the KILL QUERY connection
  runtime::BlockingContext run_on_;
};

static_assert(DbConnector<MySqlConnector>);

// A catalogue value as text; bytes that some servers send instead are decoded as UTF-8 with
// invalid sequences replaced. Absent for NULL or an unknown column.
std::optional<std::string> get_text(const TextTable& table, size_t row, std::string_view column);

// A count read as signed 64-bit, else unsigned up to the signed maximum, else absent.
std::optional<int64_t> read_count(const std::optional<std::string>& text);

}  // namespace quorvane::connectors::mysql
