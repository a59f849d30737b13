#pragma once
// Statement risk assessment: an offline, per-engine rule that says whether a text writes,
// statement by statement, before anything runs. The command layer uses it to refuse writes on
// read-only profiles and to ask for confirmation on staging and production; the MongoDB and
// Redis connectors use it to refuse writes on read-only connections.
//
// Every function is pure, never fails, never contacts a server, and may be called from any
// thread; the SQL patterns are compiled once on first use and shared.

#include <re2/re2.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/request_types.h"
#include "json/json_out.h"
#include "sql_util.h"

namespace quorvane::safety {

struct StatementRisk {
  std::string statement;  // excerpt for display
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
    "INSERT", "UPDATE",   "DELETE",  "DROP",    "ALTER",  "CREATE",  "TRUNCATE", "GRANT",
    "REVOKE", "FLUSH",    "MERGE",   "REPLACE", "RENAME", "LOCK",    "CALL",     "EXECUTE",
    "VACUUM", "REINDEX",  "ATTACH",  "DETACH",  "COPY",   "OPTIMIZE", "REPAIR",  "SYSTEM"};

inline constexpr std::array<std::string_view, 20> MUTATING_MONGO_METHODS = {
    "insertOne",      "insertMany",      "updateOne",        "updateMany",       "replaceOne",
    "deleteOne",      "deleteMany",      "findOneAndUpdate", "findOneAndDelete", "findOneAndReplace",
    "drop",           "dropDatabase",    "createIndex",      "createIndexes",    "dropIndex",
    "dropIndexes",    "createCollection", "renameCollection", "bulkWrite",       "runCommand"};

struct ReadOnlySubcommands {
  std::string_view command;
  std::vector<std::string_view> subcommands;
};
// The Redis container commands and the sub-commands of each that only read.
const std::vector<ReadOnlySubcommands>& READ_ONLY_SUBCOMMANDS();

// Redis commands that write (upper case). Beyond the classic list it holds the writing
// commands of current servers (SETRANGE, GETEX, LMOVE, the blocking pops, ZRANGESTORE, ...)
// and the scripts EVAL, EVALSHA and FCALL, which may write; their _RO forms only read.
const std::vector<std::string_view>& MUTATING_REDIS_COMMANDS();

struct KeywordPattern {
  std::string_view keyword;
  std::shared_ptr<const RE2> pattern;
};
// The 24 SQL keywords in table order with their patterns; built once, kept for the process.
const std::vector<KeywordPattern>& sql_keyword_patterns();

// The pattern "(?i)\b{word}\b": case-insensitive, whole word (the word is matched literally).
std::shared_ptr<const RE2> keyword_regex(std::string_view word);

// Whether single-quoted strings of a dialect know backslash escapes (MySQL, ClickHouse).
bool has_backslash_escapes(SqlDialect dialect);
// Whether "#" starts a line comment in a dialect (MySQL).
bool has_hash_comments(SqlDialect dialect);

struct NoiseRules {
  bool backslash_escapes = false;
  bool hash_comments = false;
};
inline NoiseRules noise_rules(SqlDialect d) { return {has_backslash_escapes(d), has_hash_comments(d)}; }

// `text` with comments ("--", "//", "/* */", and "#" where the rules say so), quoted strings,
// quoted names and dollar-quoted bodies ("$$" or "$tag$") replaced by one space per character.
// Line feeds are kept, so the output has as many characters as the input, line for line.
std::string strip_noise(std::string_view text, NoiseRules rules);

// Trimmed; longer than 160 characters: the first 160 followed by "…".
std::string excerpt(std::string_view text);

// The rule of the engine: Redis, MongoDB, or SQL keywords in the engine's own dialect.
RiskAssessment assess(connectors::EngineKind engine, std::string_view text);
RiskAssessment assess_sql(std::string_view text, SqlDialect dialect);
// MongoDB shell text (JavaScript quoting: backslash escapes, "//" comments).
RiskAssessment assess_mongo_shell(std::string_view text);
// Redis command lines as split_redis_commands cuts them.
RiskAssessment assess_redis(std::string_view text);

}  // namespace quorvane::safety
