#pragma once
// PostgresConnector: the engine connector of one open PostgreSQL connection. It keeps the
// settings to open connections and one pool per database it has touched. A profile either
// fixes a database (every operation runs there) or browses every database of the server
// ("browse-all": paths begin with a database name and a statement run names its database).
//
// Thread-safe: copies share one state; only the pool map is guarded (by its own mutex, held
// for one lookup or insertion). Operations block; call them from runtime tasks.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connectors/connect_options.h"
#include "connectors/connector.h"
#include "connectors/postgres/postgres_conn.h"
#include "core/mutex.h"
#include "safety/risk_pg_functions.h"

namespace quorvane::connectors::postgres {

inline constexpr const char* kMultipleDatabases =
    "This connection browses multiple databases \xE2\x80\x94 choose which one to run this "
    "statement against.";

// Opens a pool on `database` and its first connection. ConnectorError::Connection with the
// client's text (or the pool's time-out text) on failure.
ConnectorResult<std::shared_ptr<PgPool>> open_pool(const PgSettings& settings,
                                                   const std::string& database,
                                                   const PoolOptions& options = {});

class PostgresConnector {
 public:
  static constexpr EngineKind kEngine = EngineKind::Postgres;
  using Target = ConnectionTarget::Postgres;

  // Host, port, user name, database and TLS mode from the target (its peer authentication is
  // the tunnel's business, not the driver's); no password is the empty one. With a database:
  // its pool, no fall-back. Without: the maintenance database ("postgres", then "template1").
  // A host in brackets ("[::1]") loses them; a database holding NUL is InvalidInput.
  static ConnectorResult<PostgresConnector> connect(const Target& target,
                                                    const ConnectOptions& options);

  // The name of the maintenance database that answered, with its pool; the "template1"
  // error when both fail.
  static ConnectorResult<std::pair<std::string, std::shared_ptr<PgPool>>> open_bootstrap(
      const PgSettings& settings, const PoolOptions& options = {});

  ConnectorResult<ConnectionDiagnostics> test_connection() const;
  ConnectorResult<std::vector<ExplorerNode>> browse(const ObjectPath& path) const;
  ConnectorResult<ObjectStructure> describe_object(const ObjectPath& path) const;
  ConnectorResult<QueryResult> fetch_data(const ObjectPath& path, const FetchOptions& options,
                                          const runtime::CancellationToken& cancel) const;
  ConnectorResult<QueryResult> execute(const ExecuteRequest& request,
                                       const runtime::CancellationToken& cancel) const;

  // Without a fixed database the top level is the server's databases.
  ConnectorCapabilities capabilities() const {
    return {.namespaces = !database().has_value(),
            .schemas = true,
            .structured_objects = true,
            .functions = true,
            .indexes = true,
            .foreign_keys = true,
            .ddl = true,
            .explain = true,
            .transactions = true,
            .cancel = true};
  }

  // The pool of a database, opened and kept on first use. Connection error when it cannot
  // be opened (nothing is stored; a later call tries again).
  ConnectorResult<std::shared_ptr<PgPool>> pool_for(const std::string& database) const;

  const std::optional<std::string>& database() const { return state_->database; }
  // The database a run goes to (the profile's, else the request's); the database of a path.
  std::optional<std::string> run_database(const ExecuteRequest& request) const;
  std::string database_of(const ObjectPath& path) const;

  // A text judged by the risk check with every function call judged by the functions of
  // `database` as its pg_proc gives them (read on first use, and the names the text calls read
  // again for each text).
  // The connection's error when the catalogue cannot be read.
  ConnectorResult<safety::SqlRun> assess_run(std::string_view sql,
                                             const std::string& database) const;
  ConnectorResult<safety::RiskAssessment> assess(std::string_view sql,
                                                 const std::string& database) const;
  // The functions of `database`, read once.
  ConnectorResult<std::shared_ptr<const safety::PgFunctionCatalogue>> functions_of(
      const std::string& database) const;
  const std::string& initial_database() const { return state_->initial_database; }
  // How many pools are held (for tests).
  size_t pool_count() const;

  static ConnectorResult<ObjectStructure> describe_object_in(PgPool& pool, const ObjectPath& path);
  static ConnectorResult<QueryResult> fetch_data_in(const runtime::BlockingContext& on,
                                                    const std::shared_ptr<PgPool>& pool,
                                                    std::string count_sql, std::string page_sql,
                                                    bool check_settings,
                                                    const runtime::CancellationToken& cancel);
  // Runs the statements one after another on one connection. ReadOnly: the session is checked
  // after every statement, and one that turned read-only off stops the run, which rolls back,
  // closes the connection and fails with kReadOnlyTurnedOff (Unsupported). Trial: the same
  // between statements, the error marked write_refused, as is a write the server refused
  // (SQLSTATE 25006). Confirmed: read-write for this run.
  static ConnectorResult<QueryResult> execute_in(const runtime::BlockingContext& on,
                                                 const std::shared_ptr<PgPool>& pool,
                                                 std::vector<std::string> statements,
                                                 uint32_t max_rows, uint64_t timeout_ms,
                                                 SessionMode mode,
                                                 const runtime::CancellationToken& cancel);

 private:
  struct State {
    // Set when the connector is made, read-only after.
    PgSettings settings QV_UNGUARDED("read-only once made");
    PoolOptions pool_options QV_UNGUARDED("read-only once made");
    runtime::BlockingContext run_on QV_UNGUARDED("read-only once made");
    std::optional<std::string> database QV_UNGUARDED("read-only once made");
    std::string initial_database QV_UNGUARDED("read-only once made");
    mutable core::Mutex mutex;
    std::map<std::string, std::shared_ptr<PgPool>> pools QV_GUARDED_BY(mutex);
    std::map<std::string, std::shared_ptr<const safety::PgFunctionCatalogue>> functions
        QV_GUARDED_BY(mutex);
  };
  explicit PostgresConnector(std::shared_ptr<State> s) : state_(std::move(s)) {}

  // Database and object path of a browse, describe or page fetch (browse-all: the first
  // element names the database).
  std::pair<std::string, ObjectPath> split_path(const ObjectPath& path) const;
  // `judge(catalogue, called)` with the catalogue of `database`, and once more after the names
  // it noted called were read again.
  template <class Judge>
  auto judged(const std::string& database, Judge judge) const
      -> ConnectorResult<decltype(judge(std::declval<const safety::PgFunctionCatalogue&>(),
                                        nullptr))>;

  std::shared_ptr<State> state_;
};

static_assert(DbConnector<PostgresConnector>);

// The type text shown for a catalogue column (int4[] for ARRAY/_int4, the udt for
// USER-DEFINED, otherwise data_type).
std::string display_type(std::string_view data_type, std::string_view udt_name);
// Table, view or function of that name in the schema; nullopt when none.
ConnectorResult<std::optional<ObjectKind>> object_kind(PgPool& pool, const std::string& schema,
                                                       const std::string& name);

}  // namespace quorvane::connectors::postgres
