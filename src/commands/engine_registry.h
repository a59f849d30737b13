#pragma once
// The engine registry: the engines this build can open, one entry each. An entry connects
// from the profile's ConnectionTarget and ConnectOptions and wraps the new connector in its
// ConnectorHandle; build_connector only looks the profile's engine up here.
//
// Contract of an engine connector C (checked where its line is added):
// - `C::kEngine`, and `C::Target`, the ConnectionTarget alternative of that engine;
// - `static ConnectorResult<C> connect(const C::Target&, const ConnectOptions&)`, failing with
//   ConnectorError::Connection and the driver's text;
// - the DbConnector operations, `capabilities()` among them.
//
// Constant after start-up: thread-safe.

#include "connectors/connect_options.h"
#include "connectors/handle/connector_handle.h"
#include "metadata/models.h"

namespace quorvane::commands {

struct EngineEntry {
  EngineKind engine;
  connectors::ConnectorResult<connectors::ConnectorHandle> (*connect)(
      const ConnectionTarget& target, const connectors::ConnectOptions& options);
};

// nullptr when this build has no connector for the engine.
const EngineEntry* find_engine(EngineKind engine);

}  // namespace quorvane::commands
