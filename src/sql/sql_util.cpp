/*
 * Splits SQL text into statements and inspects or builds small pieces of SQL text.
 * split_sql_statements drives sql::StatementReader over the whole text and copies out each span it
 * reports. split_sql_run then lexes each piece again on its own and keeps only those whose tokens
 * holds_statement accepts. statement_returns_rows judges a statement by its upper-cased head and
 * by a standalone RETURNING word. quote_identifier, quote_qualified and page_where build SQL
 * fragments, while statement_notice and elapsed_ms format the report of each statement; no state
 * is kept between calls.
 */
#include "sql/sql_util.h"

#include <fmt/format.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "sql/lexer.h"
#include "text/ascii.h"
#include "text/unicode_text.h"

namespace quorvane {

namespace {}  // namespace

std::vector<std::string> split_sql_statements(std::string_view sql, SqlDialect dialect) {
  std::vector<std::string> out;
  sql::StatementReader reader(sql, dialect);
  std::vector<sql::Token> tokens;
  size_t begin = 0, end = 0;
  while (reader.next(begin, end, tokens)) out.emplace_back(sql.substr(begin, end - begin));
  return out;
}

// An empty token list gives false, since any_of finds nothing to accept.
bool holds_statement(const std::vector<sql::Token>& tokens) {
  // A comment left open, or one that some servers read as code (MySQL's executable comments, a
  // nested one among them, ClickHouse's nested block comments), may hold a statement.
  return std::any_of(tokens.begin(), tokens.end(), [](const sql::Token& t) {
    return sql::is_significant(t.kind) || t.unterminated || t.ambiguous || t.conditional;
  });
}

std::vector<std::string> split_sql_run(std::string_view sql, SqlDialect dialect) {
  std::vector<std::string> out;
  for (std::string& piece : split_sql_statements(sql, dialect)) {
    // Read alone, as it is sent.
    std::vector<sql::Token> tokens;
    sql::Lexer lexer(piece, dialect);
    for (sql::Token t; lexer.next(t);) tokens.push_back(t);
    // Pieces of only comments and white space are dropped here although split_sql_statements keeps
    // them; the piece is moved because it is not used again.
    if (holds_statement(tokens)) out.push_back(std::move(piece));
  }
  return out;
}

bool statement_returns_rows(std::string_view statement) {
  auto body = text::trim(statement);
  // The first 12 characters, upper-cased one by one.
  std::string head;
  size_t i = 0;
  // At most 12 code points are decoded, and u_toupper maps each one alone, so head can hold more
  // than 12 bytes. Example: "select 1" gives "SELECT 1", which starts with SELECT.
  for (int n = 0; n < 12 && i < body.size(); ++n) {
    auto [cp, len] = text::decode_utf8(body, i);
    text::append_utf8(head, static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp))));
    i += len;
  }
  // "DESC" covers DESCRIBE.
  static constexpr std::array<std::string_view, 7> kRowHeads = {
      "SELECT", "WITH", "PRAGMA", "EXPLAIN", "VALUES", "SHOW", "DESC"};
  for (auto h : kRowHeads)
    if (std::string_view(head).starts_with(h)) return true;

  // Words are split at Unicode white space only, and the loop runs one step past the end with
  // space forced true so a last word is checked too. Example: "UPDATE t SET a=1 RETURNING id"
  // returns true at the space after RETURNING; "a_returning" does not match because the whole word
  // must equal it.
  size_t word_start = std::string_view::npos;
  for (size_t k = 0; k <= body.size();) {
    bool space = true;
    size_t len = 1;
    if (k < body.size()) {
      auto [cp, l] = text::decode_utf8(body, k);
      space = text::is_unicode_space(cp);
      len = l;
    }
    if (space) {
      if (word_start != std::string_view::npos &&
          text::equals_ascii_lower(body.substr(word_start, k - word_start), "returning"))
        return true;
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = k;
    }
    k += len;
  }
  return false;
}

std::string quote_identifier(std::string_view name, SqlDialect dialect) {
  const char quote = dialect == SqlDialect::MySql || dialect == SqlDialect::ClickHouse ? '`' : '"';
  const bool backslash = dialect == SqlDialect::ClickHouse;
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(quote);
  for (char c : name) {
    if (c == quote || (backslash && c == '\\')) out.push_back(c);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

std::string quote_qualified(std::string_view outer, std::string_view name, SqlDialect dialect) {
  return quote_identifier(outer, dialect) + "." + quote_identifier(name, dialect);
}

std::string page_where(const std::optional<std::string>& filter) {
  // Only the emptiness test uses the trimmed view; the filter that is returned is neither trimmed
  // nor checked.
  if (!filter || text::trim(*filter).empty()) return {};
  return " WHERE (\n" + *filter + "\n)";
}

std::string statement_notice(size_t index, std::optional<uint64_t> row_count,
                             std::optional<uint64_t> rows_affected, uint64_t duration_ms) {
  // A row count, even 0, takes precedence over rows_affected; with neither the notice says 0
  // row(s) affected. Example: index 0, row_count 3, 12 ms gives "Statement 1: 3 row(s) (12ms)".
  if (row_count) {
    return fmt::format("Statement {}: {} row(s) ({}ms)", index + 1, *row_count, duration_ms);
  }
  return fmt::format("Statement {}: {} row(s) affected ({}ms)", index + 1,
                     rows_affected.value_or(0), duration_ms);
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  // duration_cast truncates, so 1.9 ms of elapsed time gives 1.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
}

}  // namespace quorvane
