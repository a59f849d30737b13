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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/request_types.h"
#include "json/json_out.h"
#include "sql/lexer.h"
#include "sql/sql_util.h"

namespace quorvane::safety {

struct StatementRisk {
  std::string statement;     // excerpt for display
  bool is_mutating = false;  // matched_keywords is not empty
  std::vector<std::string> matched_keywords;
  bool operator==(const StatementRisk&) const = default;
};

struct RiskAssessment {
  bool is_mutating = false;  // some statement is mutating
  std::vector<StatementRisk> statements;
  bool operator==(const RiskAssessment&) const = default;
};

// {"isMutating":…,"statements":[{"statement":…,"isMutating":…,"matchedKeywords":[…]}]}
void write_json(json::JsonOut& out, const StatementRisk& risk);
void write_json(json::JsonOut& out, const RiskAssessment& assessment);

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

// `text` with comments, quoted strings, quoted names and dollar-quoted bodies as the dialect's
// lexer (sql/lexer.h) reads them replaced by one space per character; line feeds are kept, so
// the output has as many characters as the input, line for line. The code inside a MySQL
// executable comment is kept (only its markers are blanked): the server runs it.
std::string strip_noise(std::string_view text, SqlDialect dialect);

// Trimmed; longer than 160 characters: the first 160 followed by "…".
std::string excerpt(std::string_view text);

// The rule of the engine: Redis, MongoDB, or the SQL rule in the engine's own dialect.
RiskAssessment assess(connectors::EngineKind engine, std::string_view text);

// The SQL rule. The statements are those split_sql_statements runs (the same lexer), each
// judged on its tokens, so nothing inside a quote or comment counts and nothing outside one is
// missed. A statement is mutating when it holds:
// - one of the 24 SQL_KEYWORDS as a word (REPLACE not when it calls the function replace(…),
//   CREATE not in SHOW CREATE, SYSTEM only as the statement's first word);
// - a change of the transaction access mode in any form the engine accepts (READ WRITE, SET or
//   RESET of the read-only settings, RESET ALL, DISCARD, set_config, SET STATEMENT …) or of the
//   settings that change how the lexer reads text (sql_mode, standard_conforming_strings, client
//   character sets);
// - an anonymous code block (PostgreSQL DO, MariaDB BEGIN NOT ATOMIC and compound statements);
// - a command, function or clause of the engine that writes, also those that write inside a
//   read-only transaction (large objects, replication slots, server files and programs,
//   notifications, sequences, statistics, INTO OUTFILE, password changes, SQLite pragmas that
//   set a value or act);
// - an unclosed quote or comment, an ambiguous executable comment or a NUL byte (the markers
//   above).
RiskAssessment assess_sql(std::string_view text, SqlDialect dialect);
// MongoDB shell text: one statement, mutating when its call writes as mongo_call_writes
// (safety/risk_mongo.h) judges the parsed call; a text that is no call runs nothing and reads.
RiskAssessment assess_mongo_shell(std::string_view text);
// Redis command text by Redis 7.0's command flags, for where no server can be asked (the
// connector judges by its server's own flags: safety/risk_redis.h). A command not known to
// read counts as writing; a piece with an open quote is mutating (kUnterminatedQuote).
RiskAssessment assess_redis(std::string_view text);

}  // namespace quorvane::safety
