#pragma once
// The connector contract. Every engine connector (SqliteConnector, PostgresConnector, ...)
// provides the five operations below, in this order, and declares its capabilities;
// ConnectorHandle (connector_handle.h) holds one of them and forwards each operation
// unchanged. How a connector is opened is the engine registry's contract
// (commands/engine_registry.h).
//
// Threading: an operation blocks the calling thread until it has an outcome. The command layer
// calls them from tasks of the runtime (never from the main thread). A connector is shared by
// any number of concurrent callers: its operations are const and thread-safe. Driver calls that
// can be cancelled run on threads of the connector's own, under run_guarded, so that a
// cancelled or timed-out operation returns at once.

#include <concepts>
#include <string>
#include <vector>

#include "connectors/capabilities.h"
#include "connectors/connector_error.h"
#include "connectors/request_types.h"
#include "connectors/result_types.h"
#include "runtime/cancellation_token.h"

namespace quorvane::connectors {

// Names from the tree root down to one node; empty = the top level. Its meaning per element
// (database, schema, table, key pattern, key) is fixed by each engine.
using ObjectPath = std::vector<std::string>;

template <class C>
concept DbConnector = requires(const C& c, const ObjectPath& path, const FetchOptions& options,
                               const ExecuteRequest& request,
                               const runtime::CancellationToken& cancel) {
  { c.test_connection() } -> std::same_as<ConnectorResult<ConnectionDiagnostics>>;
  { c.browse(path) } -> std::same_as<ConnectorResult<std::vector<ExplorerNode>>>;
  { c.describe_object(path) } -> std::same_as<ConnectorResult<ObjectStructure>>;
  { c.fetch_data(path, options, cancel) } -> std::same_as<ConnectorResult<QueryResult>>;
  { c.execute(request, cancel) } -> std::same_as<ConnectorResult<QueryResult>>;
  { c.capabilities() } -> std::same_as<ConnectorCapabilities>;
};

}  // namespace quorvane::connectors
