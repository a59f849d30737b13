#pragma once
// Text functions shared by the SQL engines, ClickHouse, Redis and the risk rules. They work
// on Unicode characters and never cut a character in two. Pure and thread-safe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Which quoting rules apply: backslash escapes inside quoted strings exist only in the MySQL
// and ClickHouse dialects; in PostgreSQL (standard strings) and SQLite 'C:\' is a whole string.
enum class SqlDialect { Postgres, MySql, Sqlite, ClickHouse };

// The statements in order, each trimmed, without its terminating ";"; empty pieces left out.
std::vector<std::string> split_sql_statements(std::string_view sql, SqlDialect dialect);

// Whether one statement yields a row set.
bool statement_returns_rows(std::string_view statement);

// `name` between `quote` characters, every `quote` inside it doubled ("a""b", `a``b`).
std::string quote_identifier(std::string_view name, char quote);

// The page fetch's WHERE part of the SQL engines: "" when the filter is absent or only white
// space, otherwise the filter exactly as typed on lines of its own inside parentheses, so that a
// trailing line comment or an unbalanced parenthesis cannot swallow the ORDER BY / LIMIT after it.
std::string page_where(const std::optional<std::string>& filter);

// The notice of statement `index` (0-based) of a run of several: "Statement {}: {} row(s)
// ({}ms)" for a row set of `row_count` rows, else "Statement {}: {} row(s) affected ({}ms)".
std::string statement_notice(size_t index, std::optional<uint64_t> row_count,
                             std::optional<uint64_t> rows_affected, uint64_t duration_ms);

// Whole milliseconds of steady time since `start`.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// Redis command lines: lines, then ";" pieces, trimmed; empty and "#" pieces left out.
std::vector<std::string> split_redis_commands(std::string_view text);

}  // namespace quorvane
