/*
 * Holds a constant table of the six engines this build connects to. Each entry pairs an EngineKind
 * with a connect function instantiated from its connector type, and find_engine scans the table
 * linearly.
 */
#include "commands/engine_registry.h"

#include <type_traits>
#include <variant>

namespace quorvane::commands {

namespace {

using connectors::ConnectorError;
using connectors::ConnectorHandle;
using connectors::ConnectorResult;

template <class C>
ConnectorResult<ConnectorHandle> connect_as(const ConnectionTarget& target,
                                            const connectors::ConnectOptions& options) {
  // The target variant must hold this engine's alternative; a mismatch comes back as an internal
  // error, not a bad access.
  const auto* t = std::get_if<typename C::Target>(&target.value);
  if (!t) return std::unexpected(ConnectorError::internal("the target is of another engine"));
  auto connected = C::connect(*t, options);
  if (!connected) return std::unexpected(std::move(connected.error()));
  return ConnectorHandle(std::move(*connected));
}

template <class C>
constexpr EngineEntry entry() {
  // The variant alternative at the index equal to kEngine must be C::Target, so an engine's enum
  // value and its target alternative cannot drift apart unnoticed.
  static_assert(
      std::is_same_v<
          std::variant_alternative_t<static_cast<size_t>(C::kEngine), ConnectionTarget::Variant>,
          typename C::Target>,
      "a connector connects from its own engine's target");
  return {C::kEngine, &connect_as<C>};
}

constexpr EngineEntry kEngines[] = {
    entry<connectors::sqlite::SqliteConnector>(),
    entry<connectors::postgres::PostgresConnector>(),
    entry<connectors::mysql::MySqlConnector>(),
    entry<connectors::redis::RedisConnector>(),
    entry<connectors::mongodb::MongoConnector>(),
    entry<connectors::clickhouse::ClickHouseConnector>(),
};

}  // namespace

const EngineEntry* find_engine(EngineKind engine) {
  for (const auto& e : kEngines)
    if (e.engine == engine) return &e;
  return nullptr;
}

}  // namespace quorvane::commands
