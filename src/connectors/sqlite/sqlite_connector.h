#pragma once
// The SQLite engine: one database file on the user's machine, served through a pool of at most
// four connections. Paths are at most one element deep: [] is the file, [name] a table or
// view as stored in sqlite_master; longer paths name nothing.
//
// Cheap to copy (copies share the pool). Every operation is const, blocking and thread-safe;
// operations of one connector may run concurrently and each statement borrows a connection
// only for its own run, except execute, which holds one for all statements of the text.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/connect_options.h"
#include "connectors/connector.h"
#include "connectors/pool.h"
#include "connectors/sqlite/sqlite_conn.h"
#include "core/connection_target.h"

namespace quorvane::connectors::sqlite {

inline constexpr int kSqliteBusyTimeoutMs = 5000;

inline constexpr const char* kRelativePath = "the SQLite file path must be absolute: {}";
inline constexpr const char* kNotYetCreated =
    "The file {} does not exist yet; connecting creates it.";
inline constexpr const char* kMissingReadOnly =
    "The file {} does not exist, and a read-only connection does not create it.";

// Why the engine refuses a profile's path before touching the file system: a NUL, an empty or a
// relative path (InvalidInput); nullopt when it may be opened.
std::optional<ConnectorError> refuse_path(const std::string& path);

// A connection test must create nothing: for a path that names no file (also through a dangling
// symbolic link) the text that says so (kNotYetCreated, or kMissingReadOnly); nullopt when there
// is something to open.
std::optional<std::string> missing_file_text(const std::string& path, bool read_only);

class SqliteConnector {
 public:
  static constexpr EngineKind kEngine = EngineKind::Sqlite;
  using Target = ConnectionTarget::Sqlite;

  // Opens the pool over the target's path (exactly as given: no `~` expansion, never a URI)
  // and one connection at once, so that a missing file on a read-only profile, a directory or
  // a file that is not a database fails here. Writable profiles create a missing file. A path
  // refused by refuse_path is InvalidInput; one that names no regular file (a FIFO, a device,
  // a directory) a Connection error saying so.
  // Read-only profiles run "PRAGMA query_only = ON" on every new connection before its first
  // use. The password is not used. Failure: Connection with the client's text.
  // `busy_timeout_ms` exists for tests.
  static ConnectorResult<SqliteConnector> connect(const Target& target,
                                                  const ConnectOptions& options,
                                                  int busy_timeout_ms = kSqliteBusyTimeoutMs);

  // "Connected to {path}", the library's version; Connection error on failure.
  ConnectorResult<ConnectionDiagnostics> test_connection() const;
  // [] -> tables and views; [object] -> its columns, then (tables only) its indexes.
  ConnectorResult<std::vector<ExplorerNode>> browse(const ObjectPath& path) const;
  ConnectorResult<ObjectStructure> describe_object(const ObjectPath& path) const;
  // One page with the exact count of the filtered rows; cancellable, never timed out.
  ConnectorResult<QueryResult> fetch_data(const ObjectPath& path, const FetchOptions& options,
                                          const runtime::CancellationToken& cancel) const;
  // The statements of the text in order on one connection, closed afterwards so that nothing
  // the run set on it reaches a later operation; the last statement's result.
  ConnectorResult<QueryResult> execute(const ExecuteRequest& request,
                                       const runtime::CancellationToken& cancel) const;

  ConnectorCapabilities capabilities() const {
    return {.structured_objects = true,
            .indexes = true,
            .foreign_keys = true,
            .ddl = true,
            .explain = true,
            .transactions = true,
            .cancel = true};
  }

  // Browse of one object: PRAGMA table_info nodes, then PRAGMA index_list nodes of a table.
  ConnectorResult<std::vector<ExplorerNode>> columns_and_indexes(const std::string& object) const;
  // Table or View by sqlite_master; nullopt when neither.
  ConnectorResult<std::optional<ObjectKind>> table_kind(const std::string& object) const;

  const std::string& path() const { return path_; }

 private:
  SqliteConnector(std::string path, std::shared_ptr<Pool> pool, runtime::BlockingContext run_on,
                  bool read_only, bool confirm_writes)
      : path_(std::move(path)),
        pool_(std::move(pool)),
        run_on_(run_on),
        read_only_(read_only),
        confirm_writes_(confirm_writes) {}

  std::string path_;
  std::shared_ptr<Pool> pool_;
  runtime::BlockingContext run_on_;
  bool read_only_ = false;
  bool confirm_writes_ = false;  // the connections are query-only until a run is confirmed
};

static_assert(DbConnector<SqliteConnector>);

// One statement of a run on the borrowed connection: rows (statement_returns_rows) or a
// command with its changed-row count. Rows past `max_rows` (0 = no cap) are counted only; rows
// go straight into `answer` when there is one.
ConnectorResult<QueryResult> run_one_statement(
    const std::string& statement, SqliteConn& connection, uint32_t max_rows,
    const std::shared_ptr<json::AnswerBuffer>& answer = nullptr);

// Runs one catalogue statement on a connection of its own, with the texts bound to ?1, ?2...,
// calling `on_row` for every row; the first error (of SQLite or of on_row) ends it.
ConnectorResult<void> query_each(Pool& pool, const std::string& sql,
                                 const std::vector<std::string>& binds,
                                 const std::function<ConnectorResult<void>(sqlite3_stmt*)>& on_row);

}  // namespace quorvane::connectors::sqlite
