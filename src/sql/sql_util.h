#pragma once
// Text functions shared by the SQL engines, ClickHouse, Redis and the risk rules. They work
// on Unicode characters and never cut a character in two. Pure and thread-safe.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/lexer.h"

namespace quorvane {

// The statements in order, as the connectors send them: each without the delimiter that ends it
// and without the white space (as the dialect's lexer reads it) around it; pieces of white space
// only left out. Statements end where sql::StatementReader (sql/lexer.h) ends them: at a ";"
// outside quotes, comments and compound bodies; an unclosed quote or comment swallows the rest
// of the text into the last statement. A piece that holds only a comment is a statement.
std::vector<std::string> split_sql_statements(std::string_view sql, SqlDialect dialect);

// Whether a statement's tokens (those sql::StatementReader gives, or a lexer's) hold more than
// comments and white space: a comment or executable comment left open, or one the servers of
// the dialect read differently, counts as holding one.
bool holds_statement(const std::vector<sql::Token>& tokens);

// The statements a run sends: those of split_sql_statements that hold more than comments. A
// piece of comments only stays a statement of the text, for the editor, but the server would
// run nothing for it (PostgreSQL answers an empty query, ClickHouse fails the run).
std::vector<std::string> split_sql_run(std::string_view sql, SqlDialect dialect);

// Whether one statement yields a row set, by its first characters: SELECT, WITH, PRAGMA,
// EXPLAIN, VALUES, SHOW and DESC(RIBE) do; otherwise a separate word RETURNING does. The SQL
// connectors also take a row set whenever the engine sends one, so this is the answer for
// engines that cannot tell before the statement runs.
bool statement_returns_rows(std::string_view statement);

// The notice of a run that left a transaction open, which the SQL connectors then roll back by
// closing the connection.
inline constexpr const char* kOpenTransactionNotice =
    "The transaction left open by this run was rolled back and its connection closed.";

// The failure of a run on a read-only connection after a statement turned the session's
// read-only mode off (the connectors check after every statement).
inline constexpr const char* kReadOnlyTurnedOff =
    "A statement turned off read-only; the run was stopped and rolled back.";

// `name` as an identifier of `dialect`, the only way a name enters generated SQL text: in double
// quotes for SQLite and PostgreSQL ("a""b"), in backticks for MySQL (`a``b`), each with the
// quote character doubled; ClickHouse also reads a backslash inside backticks as an escape
// (`tb\` would leave the quotes), so there backslashes are doubled too.
std::string quote_identifier(std::string_view name, SqlDialect dialect);
// `outer` and `name` each quoted, joined by a dot: "schema"."name", `database`.`name`.
std::string quote_qualified(std::string_view outer, std::string_view name, SqlDialect dialect);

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

}  // namespace quorvane
