#pragma once
// How a MySQL result column is named and how its values (as the text protocol sends them)
// become cells. Pure functions; thread-safe.

#include <mysql.h>

#include <string>
#include <string_view>

#include "connectors/result_types.h"

namespace quorvane::connectors::mysql {

// The type name of a result column ("BOOLEAN", "INT UNSIGNED", "VARBINARY", ...). A string
// column is binary only when its character set is binary (63): the BINARY flag also marks
// text columns with a _bin collation. MariaDB's JSON (a LONGTEXT with the "json" format in the
// extended metadata) is named JSON like MySQL's own type.
std::string column_type_name(const MYSQL_FIELD& field);

// How the values of one column are read, decided once per column from its type name.
enum class Reading {
  Bool,
  Int,
  Bit,
  Float32,
  Float64,
  Decimal,
  Date,
  Time,
  DateTime,
  Timestamp,
  Json,
  Bytes,
  Text,
  Unsupported
};
Reading reading_for(std::string_view type_name);

// One value (null `data` = SQL NULL) of a column with the given reading and type name. Never
// fails: a value that does not fit its reading takes the text rule, and one that cannot be
// read as text either becomes the Text "<TYPE not supported for display>".
CellValue mysql_value_to_cell(Reading reading, std::string_view type_name, const char* data,
                              unsigned long length);
// The same cell, appended to packed rows.
void pack_mysql_value(PackedRows& rows, Reading reading, std::string_view type_name,
                      const char* data, unsigned long length);

// A fraction of a second given as digits, written as "" (zero) or "." and 3, 6 or 9 digits:
// the fewest that hold it exactly.
std::string fraction_text(std::string_view digits);

}  // namespace quorvane::connectors::mysql
