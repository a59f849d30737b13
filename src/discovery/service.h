#pragma once
// What discovery reports: one identified service per default port that answered.

#include <array>
#include <cstdint>
#include <string>

#include "core/engine_kind.h"
#include "json/json_fields.h"
#include "json/json_out.h"

namespace quorvane::discovery {

// JSON keys, in this order: engine, port, detail, confirmed.
struct DiscoveredService {
  EngineKind engine = EngineKind::Postgres;
  uint16_t port = 0;
  std::string detail;      // always valid UTF-8
  bool confirmed = false;  // false exactly when detail is kPortIsOpen
  bool operator==(const DiscoveredService&) const = default;
};

inline constexpr std::string_view kPortIsOpen = "port is open";

struct ProbeRow {
  EngineKind engine;
  uint16_t port;
};

// The fixed probe table, in the order the probes are started.
inline constexpr std::array<ProbeRow, 5> kProbeTable{{
    {EngineKind::Postgres, 5432},
    {EngineKind::MySql, 3306},
    {EngineKind::Redis, 6379},
    {EngineKind::MongoDb, 27017},
    {EngineKind::ClickHouse, 8123},
}};

void write_json(json::JsonOut& out, const DiscoveredService& s);
std::vector<json::WireType> wire_types();

}  // namespace quorvane::discovery
