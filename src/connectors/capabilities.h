#pragma once
// ConnectorCapabilities: what the engine of an open connection offers, as eleven flags. Each
// engine connector declares its own (`capabilities()`); ConnectorHandle forwards it. Written
// as a JSON object with the keys in declaration order, camelCase.

#include "json/json_out.h"

namespace quorvane::connectors {

struct ConnectorCapabilities {
  bool namespaces = false;  // the top level lists databases (or their equivalent)
  bool schemas = false;
  bool structured_objects = false;
  bool key_value = false;
  bool functions = false;
  bool indexes = false;
  bool foreign_keys = false;
  bool ddl = false;
  bool explain = false;
  bool transactions = false;
  bool cancel = false;

  bool operator==(const ConnectorCapabilities&) const = default;
};

void write_json(json::JsonOut& out, const ConnectorCapabilities& c);

}  // namespace quorvane::connectors
