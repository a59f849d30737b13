/*
 * Turns the row a stepped SQLite statement sits on into the shared result types, either as one
 * CellValue per cell or appended to a PackedRows buffer, choosing by each value's storage class.
 * Declared column types are mapped to display names, and the columns of a statement are read from
 * the statement itself. read_rows drives sqlite3_step to the end, packing cells only for rows
 * within the cap and counting every row. The two small readers serve catalogue queries, where SQL
 * NULL must stay apart from 0 or "".
 */
#include "connectors/sqlite/sqlite_values.h"

#include <array>
#include <string_view>
#include <utility>

#include "connectors/sqlite/sqlite_conn.h"
#include "text/ascii.h"

namespace quorvane::connectors::sqlite {

CellValue sqlite_value_to_cell(sqlite3_stmt* row, int column) {
  switch (sqlite3_column_type(row, column)) {
    case SQLITE_INTEGER:
      return CellValue::integer(sqlite3_column_int64(row, column));
    case SQLITE_FLOAT:
      return CellValue::floating(sqlite3_column_double(row, column));
    // The length is read after the text pointer, so it is the byte count of the text form. A null
    // pointer here yields Null, not an empty string.
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
      if (!p) return CellValue::null();
      return CellValue::text(
          std::string(p, static_cast<size_t>(sqlite3_column_bytes(row, column))));
    }
    // SQLite may return a null pointer for a zero-length blob, so a null pointer becomes empty
    // Bytes rather than Null.
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(row, column));
      const int n = sqlite3_column_bytes(row, column);
      return CellValue::bytes(std::string_view(p ? p : "", p ? static_cast<size_t>(n) : 0));
    }
    default:
      return CellValue::null();
  }
}

// Same mapping as sqlite_value_to_cell, but each cell is appended to `rows` in call order. The
// caller packs every column of a row and then calls end_row.
void pack_sqlite_value(PackedRows& rows, sqlite3_stmt* row, int column) {
  switch (sqlite3_column_type(row, column)) {
    case SQLITE_INTEGER:
      return rows.integer(sqlite3_column_int64(row, column));
    case SQLITE_FLOAT:
      return rows.floating(sqlite3_column_double(row, column));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
      if (!p) return rows.null();
      return rows.text(CellValue::Kind::Text,
                       std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(row, column))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(row, column));
      const int n = sqlite3_column_bytes(row, column);
      return rows.text(CellValue::Kind::Bytes,
                       std::string_view(p ? p : "", p ? static_cast<size_t>(n) : 0));
    }
    default:
      return rows.null();
  }
}

// Lower-cases the declared type and tries the exact names first, then substrings in a fixed order,
// so the first match wins. "VARCHAR(20)" becomes "TEXT" through "char", "BIGINT" becomes "INTEGER"
// through "int", and "NUMERIC" matches nothing and becomes "NULL".
std::string sqlite_column_type_name(const char* declared_type) {
  if (!declared_type) return "NULL";
  const std::string t = text::to_ascii_lower(declared_type);
  using P = std::pair<std::string_view, const char*>;
  static constexpr std::array<P, 7> kExact = {{{"int4", "INTEGER"},
                                               {"int8", "INTEGER"},
                                               {"bool", "BOOLEAN"},
                                               {"boolean", "BOOLEAN"},
                                               {"date", "DATE"},
                                               {"time", "TIME"},
                                               {"datetime", "DATETIME"}}};
  for (const auto& [name, type] : kExact)
    if (t == name) return type;
  if (t == "timestamp") return "DATETIME";
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  // "int" is tried first, so any declared type containing it, such as "POINT", is INTEGER.
  if (has("int")) return "INTEGER";
  if (has("char") || has("clob") || has("text")) return "TEXT";
  if (has("blob")) return "BLOB";
  if (has("real") || has("floa") || has("doub")) return "REAL";
  return "NULL";
}

std::vector<ResultColumn> sqlite_result_columns(sqlite3_stmt* stmt) {
  const int n = sqlite3_column_count(stmt);
  std::vector<ResultColumn> cols;
  cols.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    // A null column name becomes an empty name; the type comes from the column's declared type,
    // which is null for expressions.
    cols.push_back({name ? name : "", sqlite_column_type_name(sqlite3_column_decltype(stmt, i)),
                    std::nullopt});
  }
  return cols;
}

ConnectorResult<RowsRead> read_rows(sqlite3* db, sqlite3_stmt* stmt, uint32_t max_rows,
                                    const std::shared_ptr<json::AnswerBuffer>& answer) {
  RowsRead set;
  PackedRows packed(answer);
  const int n = sqlite3_column_count(stmt);
  // From the statement, so that a result without rows still names its columns.
  set.columns = sqlite_result_columns(stmt);
  // Every row is stepped, even past the cap, so `received` is the full row count.
  while (true) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    // Any step result other than a row or the end discards the rows packed so far and returns the
    // connection's last error.
    if (rc != SQLITE_ROW) return std::unexpected(map_driver_err(last_error(db)));
    ++set.received;
    // With max_rows 10, rows 11 and later only raise `received` and are never converted.
    if (max_rows != 0 && set.received > max_rows) continue;
    for (int i = 0; i < n; ++i) pack_sqlite_value(packed, stmt, i);
    packed.end_row();
  }
  set.rows = ResultRows(std::move(packed));
  return set;
}

std::optional<std::string> column_text(sqlite3_stmt* row, int column) {
  // The NULL check comes first so that SQL NULL is nullopt, while empty text is "".
  if (sqlite3_column_type(row, column) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  if (!p) return std::nullopt;
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(row, column)));
}

std::optional<int64_t> column_int(sqlite3_stmt* row, int column) {
  // Without this check a NULL would read as 0.
  if (sqlite3_column_type(row, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(row, column);
}

}  // namespace quorvane::connectors::sqlite
