/*
 * Writes ConnectorCapabilities as a JSON object of eleven boolean members, keyed in camelCase in
 * the order of the flags table.
 */
#include "connectors/capabilities.h"

#include <string_view>
#include <utility>

namespace quorvane::connectors {

void write_json(json::JsonOut& out, const ConnectorCapabilities& c) {
  // Each key is paired with its flag in one table, so a new flag needs one entry here. The loop
  // writes each pair as a key followed by a boolean.
  const std::pair<std::string_view, bool> flags[] = {{"namespaces", c.namespaces},
                                                     {"schemas", c.schemas},
                                                     {"structuredObjects", c.structured_objects},
                                                     {"keyValue", c.key_value},
                                                     {"functions", c.functions},
                                                     {"indexes", c.indexes},
                                                     {"foreignKeys", c.foreign_keys},
                                                     {"ddl", c.ddl},
                                                     {"explain", c.explain},
                                                     {"transactions", c.transactions},
                                                     {"cancel", c.cancel}};
  out.begin_object();
  for (const auto& [key, value] : flags) {
    out.key(key);
    out.boolean(value);
  }
  out.end_object();
}

}  // namespace quorvane::connectors
