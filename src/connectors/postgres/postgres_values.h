#pragma once
// PostgreSQL values (text wire format) to cells, and the type names shown as a result
// column's dataType. Results are always read in text format: the server's own text keeps
// numerics exact and timestamps free of client-side time-zone arithmetic.
//
// Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/result_types.h"

namespace quorvane::connectors::postgres {

using PgOid = unsigned int;

// How one column's values become cells, chosen once per column from its type name.
enum class PgCellRule {
  Bool,
  Int,
  Float4,
  Float8,
  Numeric,
  Json,
  Bytea,
  TextArray,
  Uuid,
  Date,
  Time,
  Timestamp,
  TimestampTz,
  Text,
  Placeholder
};

// The display name of a built-in type ("INT4", "TEXT[]", "\"CHAR\""), or nullopt when the
// OID is not one of the fixed built-in types (its catalogue name must be looked up).
std::optional<std::string_view> builtin_type_name(PgOid oid);

// The rule for a type name (a built-in display name or a catalogue name); matched upper-cased.
PgCellRule cell_rule_for(std::string_view type_name);

// "<{} not supported for display>" with the upper-cased type name.
CellValue placeholder_cell(std::string_view type_name);

// One non-NULL value in text format. Never fails: a value that cannot be read as its rule
// says becomes the placeholder. `upper_name` is the upper-cased type name.
CellValue pg_text_to_cell(std::string_view text, PgCellRule rule, std::string_view upper_name);
// The same cell, appended to packed rows.
void pack_pg_text(PackedRows& rows, std::string_view text, PgCellRule rule,
                  std::string_view upper_name);

// The elements of a one-dimensional array literal ("{a,\"b c\",NULL}"); NULL elements are
// nullopt. nullopt for a multi-dimensional or malformed literal.
std::optional<std::vector<std::optional<std::string>>> parse_text_array(std::string_view text);

// Text that is valid UTF-8, with U+FFFD for every invalid sequence; cheap when already valid.
std::string valid_utf8(std::string_view s);

}  // namespace quorvane::connectors::postgres
