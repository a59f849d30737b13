#pragma once
// Statement risk assessment: an offline, per-engine rule that says whether a text writes,
// statement by statement, before anything runs. The command layer uses it to refuse writes on
// read-only profiles and to ask for confirmation on staging and production; the MongoDB and
// Redis connectors use it to refuse writes on read-only connections.
//
// Every function is pure, never fails, never contacts a server, and may be called from any
// thread; every table and pattern is built once, on first use, and shared.

#include <re2/re2.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine_kind.h"
#include "json/json_fields.h"
#include "json/json_out.h"
#include "sql/lexer.h"
#include "sql/sql_util.h"

namespace quorvane::safety {

struct StatementRisk {
  std::string statement;     // excerpt for display
  bool is_mutating = false;  // matched_keywords is not empty
  std::vector<std::string> matched_keywords;
  // Mutating only by calls of the user's own VOLATILE functions (PostgreSQL), whose writes the
  // engine's read-only session stops: run on read-only profiles, confirmed on the others.
  bool read_only_guarded = false;
  // When the server refused the statement in a read-only trial: its own message (redacted).
  std::optional<std::string> server_message;
  bool operator==(const StatementRisk&) const = default;
};

struct RiskAssessment {
  bool is_mutating = false;  // some statement is mutating
  std::vector<StatementRisk> statements;
  bool operator==(const RiskAssessment&) const = default;
};

// {"isMutating":…,"statements":[{"statement":…,"isMutating":…,"matchedKeywords":[…],
//  "serverMessage":…|null}]}
void write_json(json::JsonOut& out, const StatementRisk& risk);
void write_json(json::JsonOut& out, const RiskAssessment& assessment);
std::vector<json::WireType> wire_types();

inline constexpr std::array<std::string_view, 24> SQL_KEYWORDS = {
    "INSERT", "UPDATE",  "DELETE", "DROP",    "ALTER",  "CREATE",   "TRUNCATE", "GRANT",
    "REVOKE", "FLUSH",   "MERGE",  "REPLACE", "RENAME", "LOCK",     "CALL",     "EXECUTE",
    "VACUUM", "REINDEX", "ATTACH", "DETACH",  "COPY",   "OPTIMIZE", "REPAIR",   "SYSTEM"};

struct KeywordPattern {
  std::string_view keyword;
  std::shared_ptr<const RE2> pattern;
};
// The 24 SQL keywords in table order with their patterns; built once, kept for the process.
const std::vector<KeywordPattern>& sql_keyword_patterns();

// The pattern "(?i)\b{word}\b": case-insensitive, whole word (the word is matched literally).
std::shared_ptr<const RE2> keyword_regex(std::string_view word);

// The markers a statement may carry besides keywords, when the risk check cannot be sure what
// the engine will read: a quote or comment left open at the end of the text, a MySQL versioned
// or /*M! comment holding quotes or comments (servers disagree on where it ends), a NUL byte.
inline constexpr std::string_view kUnterminatedQuote = "UNTERMINATED QUOTE";
inline constexpr std::string_view kUnterminatedComment = "UNTERMINATED COMMENT";
inline constexpr std::string_view kAmbiguousComment = "EXECUTABLE COMMENT";
inline constexpr std::string_view kNulByte = "NUL BYTE";
// ClickHouse: a block comment holding "/*", which servers that nest comments end elsewhere.
inline constexpr std::string_view kNestedComment = "NESTED COMMENT";
// A statement the check let through that the server, trying it read-only, refused as a write.
inline constexpr std::string_view kWritesOnTheServer = "WRITES ON THE SERVER";

// `text` with comments, quoted strings, quoted names and dollar-quoted bodies as the dialect's
// lexer (sql/lexer.h) reads them replaced by one space per character; line feeds are kept, so
// the output has as many characters as the input, line for line. The code inside a MySQL
// executable comment is kept (only its markers are blanked): the server runs it.
std::string strip_noise(std::string_view text, SqlDialect dialect);

// Trimmed; longer than 160 characters: the first 160 followed by "…".
std::string excerpt(std::string_view text);

// The rule of the engine: Redis, MongoDB, or the SQL rule in the engine's own dialect.
RiskAssessment assess(EngineKind engine, std::string_view text);

// The SQL rule. The statements are exactly the pieces split_sql_statements gives (the ones the
// connectors send), each judged as it reads on its own. A statement is reading only when it is
// known to read; everything else is mutating, with its first word (or UNRECOGNISED STATEMENT)
// among its keywords. Known to read, per dialect:
// - queries (SELECT, WITH … SELECT, VALUES, TABLE; in parentheses too), SHOW, DESCRIBE, EXISTS
//   (ClickHouse), EXPLAIN without ANALYZE (EXPLAIN ANALYZE is judged by the statement it runs),
//   PostgreSQL COPY … TO STDOUT, cursors (DECLARE … FOR query, FETCH, MOVE, CLOSE), SQLite's
//   reporting and schema-reading pragmas (a pragma given a value never);
// - session statements that neither write nor change the access mode: SET of ordinary settings,
//   USE, BEGIN/START TRANSACTION/COMMIT/ROLLBACK/SAVEPOINT/RELEASE without READ WRITE (SQLite
//   without IMMEDIATE or EXCLUSIVE);
// and even those are mutating when they hold:
// - a data-changing statement where a nested one can stand (a writing CTE, the statement after
//   WITH, COPY (…)), a locking clause that writes (FOR UPDATE, PostgreSQL FOR SHARE), SELECT
//   INTO a table or a file;
// - a change of the access mode (READ WRITE, the read-only settings, RESET ALL, set_config, SET
//   STATEMENT …) or of how the server reads later text (sql_mode, standard_conforming_strings,
//   client character sets), or of the role;
// - a call of one of the engine's writing functions (large objects, replication slots, server
//   files and programs, notifications, sequences, SQL given as text, extensions); a PostgreSQL
//   run is also judged by the server's own catalogue of functions (safety/risk_pg_functions.h);
// - an unclosed quote or comment, an ambiguous executable or nested comment, a NUL byte (the
//   markers above).
// The keywords name the reasons: the 24 SQL_KEYWORDS where they stand as commands, then the other
// markers.
RiskAssessment assess_sql(std::string_view text, SqlDialect dialect);

// A SQL text as a run sends it: the statements the connector runs one by one, exactly as they
// are sent (split_sql_run: no piece of comments only), and the assessment of exactly those
// statements (one entry each, in order).
struct SqlRun {
  std::vector<std::string> statements;
  RiskAssessment risk;
};
SqlRun assess_sql_run(std::string_view text, SqlDialect dialect);
// The verdict on one statement exactly as a connector sends it (one of assess_sql_run's
// statements): read whole, never cut again.
StatementRisk assess_sql_statement(std::string_view statement, SqlDialect dialect);
// MongoDB shell text: one statement, mutating when its call writes as mongo_call_writes
// (safety/risk_mongo.h) judges the parsed call; a text that is no call runs nothing and reads.
RiskAssessment assess_mongo_shell(std::string_view text);
// Redis command text by Redis 7.0's command flags, for where no server can be asked (the
// connector judges by its server's own flags: safety/risk_redis.h). A command not known to
// read counts as writing; a piece with an open quote is mutating (kUnterminatedQuote).
RiskAssessment assess_redis(std::string_view text);

}  // namespace quorvane::safety
