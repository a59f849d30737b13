#pragma once
// ClickHouseConnector: the engine connector of one ClickHouse server over its HTTP interface.
// Every statement, catalogue query and page fetch is one POST answered in JSONCompact; requests
// are independent and carry the credentials each time. Over HTTP a statement is not tied to the
// client's connection (dropping it does not stop the query), so a fetch or run gives all its
// requests one query id and, when it is cancelled or times out, asks the server to kill it.
//
// Immutable after connect; copies share one state. Thread-safe. Operations block; call them
// from runtime tasks.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/clickhouse/http_client.h"
#include "connectors/clickhouse/response.h"
#include "connectors/connect_options.h"
#include "connectors/connector.h"
#include "core/connection_target.h"

namespace quorvane::connectors::clickhouse {

inline constexpr const char* kEmptyBody =
    "expected ClickHouse to return a JSON result set but the response body was empty";

// The optional catalogue columns, which older servers (18.16) lack. Every one is present on a
// current server.
struct CatalogueShape {
  bool tables_total_rows = true;
  bool tables_comment = true;
  bool columns_position = true;
  bool columns_comment = true;
  bool operator==(const CatalogueShape&) const = default;
};

// The query that finds which optional columns the server has, and the shape its answer gives.
std::string catalogue_probe_sql();
CatalogueShape catalogue_shape_from(const JsonCompactResponse& answer);

// The catalogue queries, written for the server's shape; names go in as literals.
std::string databases_sql();
std::string tables_sql(std::string_view database);
std::string columns_sql(const CatalogueShape& shape, std::string_view database,
                        std::string_view table);
std::string describe_table_sql(const CatalogueShape& shape, std::string_view database,
                               std::string_view table);
std::string describe_columns_sql(const CatalogueShape& shape, std::string_view database,
                                 std::string_view table);

// A connect-time failure as a connection error (time-outs and cancellations spelled out).
ConnectorError as_connection_error(ConnectorError e);

// The parameters of a request, in the order they are sent: default_format,
// output_format_json_quote_denormals (when the server takes it), database (when not empty),
// readonly (its level, when not 0), query_id (when given).
std::vector<std::pair<std::string, std::string>> request_params(
    const std::string& database, int readonly, const std::optional<std::string>& query_id,
    bool quote_denormals);

struct ClickHouseTuning {
  // A page's count that takes longer is given up (and killed): the total is then unknown.
  std::chrono::milliseconds count_limit{3000};
  // The whole exchange of each request of a connect or connection test: a server that accepts
  // and never answers, or never ends its answer, fails the connect instead of holding it.
  std::chrono::milliseconds probe_limit{30'000};
};

class ClickHouseConnector {
 public:
  using Tuning = ClickHouseTuning;
  static constexpr EngineKind kEngine = EngineKind::ClickHouse;
  using Target = ConnectionTarget::ClickHouse;

  // Sends "SELECT 1" (with quoted denormals, then without when the server refuses them; on a
  // read-only or confirm-writes connection under readonly=2, then 1, for a user whose server
  // profile allows no other) and the catalogue probe; any failure is a connection error. A NUL
  // in the target or the password: InvalidInput.
  static ConnectorResult<ClickHouseConnector> connect(const Target& target,
                                                      const ConnectOptions& options,
                                                      const Tuning& tuning = {});

  ConnectorResult<ConnectionDiagnostics> test_connection() const;
  ConnectorResult<std::vector<ExplorerNode>> browse(const ObjectPath& path) const;
  ConnectorResult<ObjectStructure> describe_object(const ObjectPath& path) const;
  ConnectorResult<QueryResult> fetch_data(const ObjectPath& path, const FetchOptions& options,
                                          const runtime::CancellationToken& cancel) const;
  ConnectorResult<QueryResult> execute(const ExecuteRequest& request,
                                       const runtime::CancellationToken& cancel) const;

  ConnectorCapabilities capabilities() const {
    return {.namespaces = true,
            .structured_objects = true,
            .ddl = true,
            .explain = true,
            .cancel = true};
  }

  // One request with the connector's parameters and credentials, its answer read as it
  // arrives; `stop` ends it early, and so does `limit` (non-zero), with a Timeout. An answer
  // longer than `max_body` bytes (non-zero) ends it with a Query error. On a read-only
  // connection, and on a confirm-writes one unless `writes_confirmed`, the request carries the
  // server's readonly setting; a statement it refuses is marked write_refused (code 164),
  // unless the user's own server profile is read-only, which refuses it confirmed too.
  ConnectorResult<HttpOutcome> run_http_query(std::string_view sql,
                                              const std::optional<std::string>& query_id,
                                              TransferStop* stop = nullptr, RowReading reading = {},
                                              std::chrono::milliseconds limit = {},
                                              size_t max_body = 0,
                                              bool writes_confirmed = false) const;

  // Posts "KILL QUERY WHERE query_id = '…'" to the blocking pool and returns at once; the
  // request has 5 seconds and its answer is ignored. It keeps its own copies: it may outlive
  // the connector.
  void spawn_kill_query(const std::string& query_id) const;

  const std::string& base_url() const { return state_->base_url; }
  const CatalogueShape& catalogue_shape() const { return state_->shape; }
  bool quotes_denormals() const { return state_->quote_denormals; }

 private:
  struct State {
    std::string base_url;  // without trailing "/"
    std::string user;
    std::string database;
    std::optional<std::string> password;
    bool read_only = false;
    bool confirm_writes = false;
    // The readonly setting of a read-only request: 2 refuses every write and lets table
    // functions and SETTINGS clauses read; 1 where the user's server profile allows no other.
    int readonly_level = 2;
    bool quote_denormals = false;
    std::chrono::milliseconds count_limit{0};
    std::chrono::milliseconds probe_limit{0};
    std::shared_ptr<HttpClient> http;
    runtime::BlockingContext run_on;
    CatalogueShape shape;
  };
  explicit ClickHouseConnector(std::shared_ptr<State> s) : state_(std::move(s)) {}
  // A request of a connect or test: bounded in time and in size.
  ConnectorResult<HttpOutcome> probe(std::string_view sql) const;
  // "KILL QUERY WHERE query_id = '…'" (with SYNC: answered once the query has ended).
  HttpPost kill_post(const std::string& query_id, bool sync) const;
  // Sends KILL QUERY … SYNC until the server names the query as stopped, `done` is set (the
  // statement's own answer came) or `bound` has passed; false when the bound passed. Blocks.
  bool kill_until_stopped(const std::string& query_id, const std::atomic<bool>& done,
                          std::chrono::milliseconds bound) const;
  std::shared_ptr<const State> state_;
};

static_assert(DbConnector<ClickHouseConnector>);

}  // namespace quorvane::connectors::clickhouse
