#pragma once
// The engine of a profile, a connector, a history entry or a discovered service.

#include <string_view>

#include "json/json.h"
#include "json/json_read.h"

namespace quorvane {

enum class EngineKind { Postgres, MySql, Sqlite, Redis, MongoDb, ClickHouse };

// "postgres", "mysql", "sqlite", "redis", "mongodb", "clickhouse".
std::string_view engine_kind_text(EngineKind kind);
// Exact, case-sensitive; anything else (also non-strings) is rejected with the reader's text.
json::ReadResult<EngineKind> read_engine_kind(const Json& v);

}  // namespace quorvane
