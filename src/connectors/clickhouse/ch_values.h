#pragma once
// ClickHouse values as cells, and the quoting of names and texts in generated SQL. Pure;
// thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "connectors/clickhouse/response.h"
#include "connectors/result_types.h"

namespace quorvane::connectors::clickhouse {

// 'text' with every backslash and every single quote doubled.
std::string quote_literal(std::string_view text);

// Whether the type has the form Nullable(…).
bool is_nullable_type(std::string_view type);

// The text of a number (its lexeme) or of a string; none for any other kind.
std::optional<std::string> json_number_str(const ChValue& v);

// A string's text; the JSON text of any other value.
std::string raw_string_form(const ChValue& v);

// Catalogue text: a string's text, "" for null, the JSON text of anything else.
std::string cell_str(const ChValue& v);

// The cell of a value by its JSON kind alone. Integers beyond 64 bits keep their digits (as a
// Decimal cell).
CellValue generic_value_to_cell(const ChValue& v);

// The cell of a value by its column's ClickHouse type. Decimals keep the server's digits, and
// so do integers too large for 64 bits, as Int cells of their digits. A null in a Float column
// that is not Nullable is a NaN or an infinity (the server writes them so unless asked to quote
// them): the Float cell of NaN, written as every engine writes those.
CellValue ch_value_to_cell(const ChValue& v, std::string_view type);

// What of a column's type decides its values' cells: worked out once per column, so that an
// answer of many rows compares no type names per value.
// PlainFloat: a Float column that is not Nullable.
enum class ChTypeClass { Integer, Float, PlainFloat, Bool, Decimal, Text, Array, Other };
ChTypeClass type_class(std::string_view type);

// Appends the cell ch_value_to_cell() gives for the value (its parts borrowed) to `rows`. A
// Compound value's text must be valid JSON in valid UTF-8, as the answer's reader writes it.
void pack_cell(PackedRows& rows, ChValue::Kind kind, bool boolean, std::string_view text,
               ChTypeClass type);

}  // namespace quorvane::connectors::clickhouse
