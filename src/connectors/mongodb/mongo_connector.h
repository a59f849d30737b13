#pragma once
// MongoConnector: the engine connector of one MongoDB connection string. Paths: [] the
// server, [database], [database, collection].
//
// libmongoc clients are single-threaded, so the connector keeps two pools of clients, each
// client leased for one operation: catalogue and test calls use clients whose sockets time
// out (unless the string names its own time-out), so that a silent server cannot hold a
// worker forever; page fetches and shell calls use clients with the string's own settings,
// run under the guard, and carry a marker comment by which a cancel or time-out finds the
// operation on the server and kills it. A client whose work was abandoned is discarded.
//
// Cheap to copy (copies share the pools). Every operation is const, blocking, thread-safe.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/connect_options.h"
#include "connectors/connector.h"
#include "connectors/mongodb/bson_json.h"
#include "connectors/mongodb/mongo_client.h"
#include "connectors/mongodb/shell_call.h"
#include "core/connection_target.h"
#include "safety/risk_mongo.h"

namespace quorvane::connectors::mongodb {

inline constexpr const char* kReadOnlyRefused =
    "this connection is read-only, so mutating MongoDB operations are disabled";
inline constexpr const char* kNoDatabaseSegment =
    "this connection's URI has no database segment (e.g. mongodb://host/mydb); add one to run "
    "shell commands. Browsing and fetching data across every database on the server still "
    "works without it.";
inline constexpr const char* kExpectedCollectionPath = "expected [database, collection]";

// What the profile does not say (the application's defaults; tests shorten them).
struct MongoConnectOptions {
  PoolOptions pool;
  // Must outlive the connector: guarded work and kills of abandoned operations run there.
  runtime::BlockingContext run_on;
  // Socket time-out of catalogue, test and kill calls when the string names none.
  int32_t catalogue_socket_timeout_ms = 20'000;
};

// The documents read from a cursor and whether another one was there.
struct Drained {
  std::vector<Json> items;
  bool more = false;
};
inline constexpr size_t kNoCap = static_cast<size_t>(-1);

// Reads at most `max` items, then probes once for another (the probe is not kept); max 0
// reads nothing and only probes. A failure (the driver's text) discards what was read.
ConnectorResult<Drained> drain_cursor(mongoc_cursor_t* cursor, size_t max);
// The same reading into `rows`; the answer says whether another document was there.
ConnectorResult<bool> drain_into(mongoc_cursor_t* cursor, size_t max, DocumentRows& rows);

class MongoConnector {
 public:
  static constexpr EngineKind kEngine = EngineKind::MongoDb;
  using Target = ConnectionTarget::MongoDb;

  // The target's connection string with the stored password, as below.
  static ConnectorResult<MongoConnector> connect(const Target& target,
                                                 const ConnectOptions& options);

  // Parses the string (a mongodb+srv name is resolved here), sets the stored password alone
  // when one is given, and creates the first client without sending anything. Connection
  // error with the driver's text.
  static ConnectorResult<MongoConnector> connect(const std::string& uri,
                                                 const std::optional<std::string>& password,
                                                 bool read_only,
                                                 const MongoConnectOptions& options = {});

  // ping and buildInfo on "admin"; Connection error when the ping fails.
  ConnectorResult<ConnectionDiagnostics> test_connection() const;
  ConnectorResult<std::vector<ExplorerNode>> browse(const ObjectPath& path) const;
  ConnectorResult<ObjectStructure> describe_object(const ObjectPath& path) const;
  ConnectorResult<QueryResult> fetch_data(const ObjectPath& path, const FetchOptions& options,
                                          const runtime::CancellationToken& cancel) const;
  // One shell-style call in the string's database (mongo_execute.cpp).
  ConnectorResult<QueryResult> execute(const ExecuteRequest& request,
                                       const runtime::CancellationToken& cancel) const;

  ConnectorCapabilities capabilities() const {
    return {.namespaces = true,
            .structured_objects = true,
            .indexes = true,
            .transactions = true,
            .cancel = true};
  }

  const std::string& hosts_label() const { return state_->hosts_label; }
  const std::optional<std::string>& default_database() const { return state_->default_database; }
  bool read_only() const { return state_->read_only; }
  // Clients open in the pool of guarded work (for tests).
  size_t work_clients() const { return state_->work_pool->open_connections(); }

 private:
  struct State {
    std::string hosts_label;
    std::optional<std::string> default_database;
    bool read_only = false;
    std::shared_ptr<MongoPool> work_pool;
    std::shared_ptr<MongoPool> catalogue_pool;
    runtime::BlockingContext run_on;
  };
  explicit MongoConnector(std::shared_ptr<const State> s) : state_(std::move(s)) {}

  // Runs `work` on a leased work client under the guard; on cancel or time-out the operation
  // carrying `marker` is killed on the server, off this thread, and the client discarded. A
  // call that `writes` and was sent is waited for first (kSettleAfterStop): the server cannot
  // undo it once it has begun, so its own outcome is the answer.
  ConnectorResult<QueryResult> run_marked(
      const runtime::CancellationToken& cancel, uint64_t timeout_ms, bool writes,
      std::function<ConnectorResult<QueryResult>(mongoc_client_t*, const std::string& marker)> work)
      const;

  std::shared_ptr<const State> state_;
};

static_assert(DbConnector<MongoConnector>);

// Runs the call's method on `client` in `database`; argument checks come before any server
// request. Find and aggregate keep at most `max_rows` documents (0: no cap).
ConnectorResult<QueryResult> dispatch_shell_call(mongoc_client_t* client,
                                                 const std::string& database,
                                                 const safety::ShellCall& call, uint32_t max_rows,
                                                 const std::string& marker);

// A fresh marker comment ("quorvane:" and 24 hexadecimal digits).
std::string new_marker();

}  // namespace quorvane::connectors::mongodb
