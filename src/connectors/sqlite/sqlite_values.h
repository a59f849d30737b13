#pragma once
// How SQLite values and result columns become the shared result types.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/connector_error.h"
#include "connectors/result_types.h"
#include "connectors/sql_runs.h"

namespace quorvane::connectors::sqlite {

// The cell of column `column` of the row `row` is positioned on, by the value's storage class
// (the declared type plays no part): NULL, INTEGER, REAL, TEXT, BLOB -> Null, Int, Float,
// Text, Bytes. Text is kept byte for byte, also when it is not valid UTF-8 (the JSON writer
// shows such bytes as U+FFFD). Never fails: an unreadable value is Null.
CellValue sqlite_value_to_cell(sqlite3_stmt* row, int column);
// The same cell, appended to packed rows.
void pack_sqlite_value(PackedRows& rows, sqlite3_stmt* row, int column);

// The type name shown for a result column, from its declared type (nullptr when the column is
// an expression): "INTEGER", "BOOLEAN", "DATE", "TIME", "DATETIME", "TEXT", "BLOB", "REAL",
// or "NULL" when no rule matches.
std::string sqlite_column_type_name(const char* declared_type);

// The result columns of a prepared statement (name as SQLite reports it, the alias if any).
std::vector<ResultColumn> sqlite_result_columns(sqlite3_stmt* stmt);

// Steps `stmt` to the end. Only the first `max_rows` rows (0 = all) are converted into cells;
// the rest are counted, so a huge result under a cap runs in constant memory. The columns are
// the statement's, also when no row came back. The cells go straight into `answer` when there
// is one.
ConnectorResult<RowsRead> read_rows(sqlite3* db, sqlite3_stmt* stmt, uint32_t max_rows = 0,
                                    const std::shared_ptr<json::AnswerBuffer>& answer = nullptr);

// Field readers of catalogue rows: nullopt when the value is NULL.
std::optional<std::string> column_text(sqlite3_stmt* row, int column);
std::optional<int64_t> column_int(sqlite3_stmt* row, int column);

}  // namespace quorvane::connectors::sqlite
