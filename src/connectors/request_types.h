#pragma once
// The small request types that travel through the connector contract.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_kind.h"
#include "json/json.h"
#include "json/json_read.h"

namespace quorvane::connectors {

enum class SortDirection { Asc, Desc };
std::string_view sort_direction_text(SortDirection d);
json::ReadResult<SortDirection> read_sort_direction(const Json& v);

struct SortSpec {
  std::string column;
  SortDirection direction = SortDirection::Asc;
  bool operator==(const SortSpec&) const = default;
};
// Object form {column, direction} or the two-element array form.
json::ReadResult<SortSpec> read_sort_spec(const Json& v);

// One page request of the data view.
struct FetchOptions {
  uint32_t limit = 0;
  uint32_t offset = 0;
  std::optional<SortSpec> sort;
  // The engine's own filter text, exactly as the user typed it (never trimmed here).
  std::optional<std::string> filter;
  bool operator==(const FetchOptions&) const = default;
};
// Object form (keys in any order, read in the object's order, first error wins) or the
// four-element array form.
json::ReadResult<FetchOptions> read_fetch_options(const Json& v);

// One statement run; built by the command layer, it has no JSON form.
struct ExecuteRequest {
  std::string sql;
  std::optional<std::string> database;
  uint32_t max_rows = 0;    // 0 = no cap
  uint64_t timeout_ms = 0;  // 0 = none
  // SQL engines: the statements to send, one by one and exactly as they are, when the command
  // layer has already cut `sql` and judged these very pieces; absent, the engine cuts `sql`
  // itself with split_sql_run.
  std::optional<std::vector<std::string>> statements;
  // The user confirmed this run's writes: on a connection opened with
  // ConnectOptions::confirm_writes it runs read-write; elsewhere it changes nothing.
  bool writes_confirmed = false;
};

// How one statement run uses the engine's read-only session.
enum class SessionMode {
  ReadWrite,  // a writable profile whose writes need no confirmation
  ReadOnly,   // a read-only profile: read-only throughout, and checked to stay so
  Trial,      // writes are confirmed first and this run's were not: read-only, so that the
              // server refuses what writes (ConnectorError::write_refused) and nothing changes
  Confirmed,  // writes are confirmed first and this run's were: read-write for this run only
};
inline SessionMode session_mode(bool read_only, bool confirm_writes, bool writes_confirmed) {
  if (read_only) return SessionMode::ReadOnly;
  if (!confirm_writes) return SessionMode::ReadWrite;
  return writes_confirmed ? SessionMode::Confirmed : SessionMode::Trial;
}

}  // namespace quorvane::connectors
