#include "connectors/sql_runs.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "text/ascii.h"

namespace quorvane::connectors {

std::string page_count_sql(std::string_view table, const FetchOptions& options) {
  return fmt::format("SELECT COUNT(*) FROM {}{}", table, page_where(options.filter));
}

std::string page_select_sql(std::string_view table, const FetchOptions& options,
                            SqlDialect dialect) {
  std::string order;
  if (options.sort)
    order = fmt::format(" ORDER BY {} {}", quote_identifier(options.sort->column, dialect),
                        options.sort->direction == SortDirection::Asc ? "ASC" : "DESC");
  return fmt::format("SELECT * FROM {}{}{} LIMIT {} OFFSET {}", table, page_where(options.filter),
                     order, options.limit, options.offset);
}

namespace {

// Words before "(" that call nothing: the grammar's own parentheses.
constexpr std::array<std::string_view, 43> kParenthesisedKeywords = {
    "ALL",    "AND",      "ANY",    "ARRAY",     "AS",     "BY",     "CASE",      "CAST",
    "CUBE",   "DISTINCT", "ELSE",   "EXCEPT",    "EXISTS", "FILTER", "FROM",      "GROUPING",
    "HAVING", "ILIKE",    "IN",     "INTERSECT", "IS",     "JOIN",   "LATERAL",   "LIKE",
    "LIMIT",  "NOT",      "OFFSET", "ON",        "OR",     "OVER",   "PARTITION", "ROLLUP",
    "ROW",    "SELECT",   "SETS",   "SOME",      "THEN",   "UNION",  "USING",     "VALUES",
    "WHEN",   "WHERE",    "WITHIN"};
// Built-in functions that change nothing, called unqualified. pg_sleep and SLEEP stand for the
// wait a run may hold between its statements.
constexpr std::array<std::string_view, 24> kPureFunctions = {
    "ABS",      "AVG",   "CEIL",   "COALESCE", "CONCAT",    "COUNT", "EXTRACT", "FLOOR",
    "GREATEST", "LEAST", "LENGTH", "LOWER",    "MAX",       "MIN",   "NOW",     "NULLIF",
    "PG_SLEEP", "ROUND", "SLEEP",  "SUBSTR",   "SUBSTRING", "SUM",   "TRIM",    "UPPER"};
// Words that make a reading statement change something: a data change inside it (a writing
// common table expression), a row lock, SELECT … INTO a table, a file or variables.
constexpr std::array<std::string_view, 7> kChangingWords = {"DELETE",  "INSERT", "INTO",  "MERGE",
                                                            "REPLACE", "SHARE",  "UPDATE"};
// MySQL/MariaDB statements that never commit an open transaction: data changes, SET and reads.
constexpr std::array<std::string_view, 13> kMySqlKeepsTransaction = {
    "DELETE", "DESC", "DESCRIBE", "DO",    "EXPLAIN", "INSERT", "REPLACE",
    "SELECT", "SET",  "SHOW",     "TABLE", "UPDATE",  "VALUES"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The significant tokens of `statement` and the upper-cased text of each word ("" for others);
// false when the dialect's servers may read the text in another way than the lexer.
bool read_words(std::string_view statement, SqlDialect dialect, std::vector<sql::Token>& tokens,
                std::vector<std::string>& words) {
  sql::Lexer lexer(statement, dialect);
  sql::Token t;
  while (lexer.next(t)) {
    if (t.unterminated || t.ambiguous || t.conditional) return false;
    if (!sql::is_significant(t.kind)) continue;
    tokens.push_back(t);
    words.push_back(t.kind == sql::TokenKind::Word ? text::to_ascii_upper(t.text(statement)) : "");
  }
  return true;
}

// A query that changes nothing: no changing word, and no call but of the functions above.
bool plain_read(std::string_view statement, const std::vector<sql::Token>& tokens,
                const std::vector<std::string>& words) {
  const std::string& first = words.front();
  if (first != "SELECT" && first != "VALUES" && first != "TABLE" && first != "SHOW" &&
      first != "WITH")
    return false;
  auto is = [&](size_t i, std::string_view text) {
    return i < tokens.size() && tokens[i].kind == sql::TokenKind::Other &&
           tokens[i].text(statement) == text;
  };
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (listed(kChangingWords, words[i])) return false;
    // Attribute notation, (row).f, may call f.
    if (is(i, ".") && i > 0 && is(i - 1, ")")) return false;
    if (!is(i + 1, "(")) continue;
    if (tokens[i].kind == sql::TokenKind::QuotedName) return false;
    if (tokens[i].kind != sql::TokenKind::Word) continue;
    if (i > 0 && is(i - 1, ".")) return false;  // a function of a schema
    if (!listed(kParenthesisedKeywords, words[i]) && !listed(kPureFunctions, words[i]))
      return false;
  }
  return true;
}

}  // namespace

StatementEffect statement_effect(std::string_view statement, SqlDialect dialect) {
  const bool mysql = dialect == SqlDialect::MySql;
  const StatementEffect change = mysql ? StatementEffect::MayCommit : StatementEffect::Changes;
  std::vector<sql::Token> tokens;
  std::vector<std::string> words;
  if (!read_words(statement, dialect, tokens, words) || words.empty() || words[0].empty())
    return change;
  const std::string& first = words[0];
  const std::string second = words.size() > 1 ? words[1] : "";
  auto holds = [&](std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
  };
  // MariaDB's BEGIN NOT ATOMIC is a compound statement; PostgreSQL's BEGIN NOT DEFERRABLE opens.
  if ((first == "BEGIN" && !(mysql && second == "NOT")) ||
      (first == "START" && second == "TRANSACTION"))
    return StatementEffect::Opens;
  // COMMIT PREPARED and ROLLBACK PREPARED end a prepared transaction: that takes effect.
  if ((first == "COMMIT" || (first == "END" && !mysql)) && !holds("PREPARED"))
    return StatementEffect::Commits;
  if ((first == "ROLLBACK" || (first == "ABORT" && dialect == SqlDialect::Postgres)) &&
      !holds("PREPARED"))
    return holds("TO") ? StatementEffect::Savepoint : StatementEffect::RollsBack;
  if (first == "SAVEPOINT" || first == "RELEASE") return StatementEffect::Savepoint;
  if (plain_read(statement, tokens, words)) return StatementEffect::Reads;
  if (mysql && listed(kMySqlKeepsTransaction, first)) return StatementEffect::Changes;
  return change;
}

void RunEffect::committed(size_t statements) {
  effect_.statements = std::max(effect_.statements, statements);
  pending_ = false;
}

void RunEffect::succeeded(size_t index, std::string_view statement, bool open) {
  const bool was_open = open_;
  open_ = open;
  switch (statement_effect(statement, dialect_)) {
    case StatementEffect::Reads:
    case StatementEffect::Savepoint:
      break;
    case StatementEffect::Opens:
      // MySQL/MariaDB commit the open transaction first; PostgreSQL only warns.
      if (dialect_ == SqlDialect::MySql && was_open && pending_) committed(index);
      break;
    case StatementEffect::Commits:
      if (pending_) committed(index + 1);
      break;
    case StatementEffect::RollsBack:
      pending_ = false;
      break;
    case StatementEffect::MayCommit:
      if (was_open && pending_ && open) effect_.unknown = true;
      pending_ = true;
      break;
    case StatementEffect::Changes:
      pending_ = true;
      break;
  }
  if (!open && pending_) committed(index + 1);
}

ConnectorResult<QueryResult> nothing_to_send(std::string_view sql, SqlDialect dialect) {
  if (split_sql_statements(sql, dialect).empty())
    return std::unexpected(ConnectorError::invalid_input("no statement to execute"));
  QueryResult r;
  r.rows_affected = 0;
  return r;
}

std::optional<ConnectorError> refuse_driver_text(std::string_view what, std::string_view text,
                                                 bool non_empty) {
  if (text.find('\0') != std::string_view::npos)
    return ConnectorError::invalid_input(fmt::format("{} contains a NUL character", what));
  if (non_empty && text.empty())
    return ConnectorError::invalid_input(fmt::format("{} is empty", what));
  return std::nullopt;
}

std::optional<ConnectorError> refuse_path_text(const std::vector<std::string>& path) {
  for (const auto& name : path)
    if (auto e = refuse_driver_text("name", name)) return e;
  return std::nullopt;
}

std::optional<ConnectorError> refuse_page_text(const std::vector<std::string>& path,
                                               const FetchOptions& options) {
  if (auto bad = refuse_path_text(path)) return bad;
  if (options.filter)
    if (auto bad = refuse_driver_text("filter", *options.filter)) return bad;
  if (options.sort) return refuse_driver_text("sort column", options.sort->column);
  return std::nullopt;
}

void set_rows(QueryResult& result, RowsRead read, uint32_t max_rows) {
  result.columns = std::move(read.columns);
  result.rows = std::move(read.rows);
  result.row_count = read.received;
  result.truncated = max_rows != 0 && read.received > max_rows;
}

bool RunControl::arm(Stop stop) {
  core::MutexLock lock(mutex_);
  if (abandoned_ || (gate_ && !gate_->sending())) return false;
  stop_ = std::move(stop);
  return true;
}

bool RunControl::disarm() {
  Stop dropped;  // destroyed outside the lock: it may own the last reference to a handle
  core::MutexLock lock(mutex_);
  dropped = std::move(stop_);
  stop_ = nullptr;
  return abandoned_;
}

bool RunControl::abandoned() const {
  core::MutexLock lock(mutex_);
  return abandoned_ || (gate_ && gate_->closed());
}

void RunControl::record(SendGate::Effect effect) {
  if (gate_) gate_->record(effect);
}

void RunControl::interrupt() {
  Stop stop;
  {
    core::MutexLock lock(mutex_);
    abandoned_ = true;
    if (gate_) gate_->close();
    stop = std::move(stop_);
    stop_ = nullptr;
  }
  if (stop) stop();
}

}  // namespace quorvane::connectors
