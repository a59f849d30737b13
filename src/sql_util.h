#pragma once
// Text functions shared by the SQL engines, ClickHouse, Redis and the risk rules. They work
// on Unicode characters and never cut a character in two. Pure and thread-safe.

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

// Redis command lines: lines, then ";" pieces, trimmed; empty and "#" pieces left out.
std::vector<std::string> split_redis_commands(std::string_view text);

}  // namespace quorvane
