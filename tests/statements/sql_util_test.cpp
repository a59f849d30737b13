/*
 * Checks the statement helpers of sql_util.h against tables of inputs and expected outputs. The
 * helpers cover splitting SQL text on semicolons per dialect while quotes, comments and dollar
 * bodies hide them, telling whether a statement yields rows, splitting Redis command text,
 * building a paging WHERE part and wording a per-statement notice. Each test calls a helper
 * directly and shares no state with the others, and each failing row is reported with its name or
 * text.
 */
#include "sql_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

using Pieces = std::vector<std::string>;

// One row of the splitting table: `expected` lists the trimmed pieces in order, and an empty list
// means the text holds no statement at all.
struct SplitCase {
  const char* name;
  std::string text;
  SqlDialect dialect;
  Pieces expected;
};

// Pieces come back trimmed and without their semicolon, and empty pieces between semicolons are
// dropped. A text that ends inside a quote, comment or dollar body keeps everything from there on
// in one last piece. Backslash escapes a quote only on MySQL and ClickHouse, so SELECT 'C:\';
// splits after the quote on Postgres and SQLite.
TEST(SplitSqlStatements, Table) {
  // One-letter aliases keep each row on one line; each row picks the dialect whose quoting or
  // comment rule it exercises.
  const auto P = SqlDialect::Postgres;
  const auto M = SqlDialect::MySql;
  const auto S = SqlDialect::Sqlite;
  const auto C = SqlDialect::ClickHouse;
  const std::vector<SplitCase> cases = {
      {"two terminated", "SELECT 1; SELECT 2;", P, {"SELECT 1", "SELECT 2"}},
      {"only semicolons and blanks", " ; ;\n;\t", P, {}},
      {"empty", "", P, {}},
      {"unterminated last", "SELECT 1;\n  SELECT 2  ", P, {"SELECT 1", "SELECT 2"}},
      {"semicolon in single quotes", "SELECT 'a;b'; SELECT 2", P, {"SELECT 'a;b'", "SELECT 2"}},
      {"semicolon in double quotes", "SELECT \"a;b\" FROM t; X", P, {"SELECT \"a;b\" FROM t", "X"}},
      {"semicolon in back quotes", "SELECT `a;b`; X", M, {"SELECT `a;b`", "X"}},
      {"after doubled quote", "SELECT 'it''s;'; X", P, {"SELECT 'it''s;'", "X"}},
      {"doubled double quote", "SELECT \"a\"\";\"; X", P, {"SELECT \"a\"\";\"", "X"}},
      {"backslash-escaped quote on mysql", "SELECT 'a\\';b'; X", M, {"SELECT 'a\\';b'", "X"}},
      {"backslash-escaped quote on clickhouse", "SELECT 'a\\';b'; X", C, {"SELECT 'a\\';b'", "X"}},
      {"backslash ends postgres string", "SELECT 'C:\\'; DELETE FROM t", P,
       {"SELECT 'C:\\'", "DELETE FROM t"}},
      {"backslash ends sqlite string", "SELECT 'C:\\'; DELETE FROM t", S,
       {"SELECT 'C:\\'", "DELETE FROM t"}},
      {"backslash means nothing in double quotes", "SELECT \"a\\\"; X", M, {"SELECT \"a\\\"", "X"}},
      {"line comment stays with next statement", "SELECT 1; -- a;b\nSELECT 2", P,
       {"SELECT 1", "-- a;b\nSELECT 2"}},
      {"block comment", "SELECT /* ; */ 1; X", P, {"SELECT /* ; */ 1", "X"}},
      {"block comments do not nest", "/* /* */ ; X */", P, {"/* /* */", "X */"}},
      {"comment only piece", "SELECT 1; -- done", P, {"SELECT 1", "-- done"}},
      {"untagged dollar body", "CREATE FUNCTION f() AS $$ BEGIN x; y; END $$; SELECT 1", P,
       {"CREATE FUNCTION f() AS $$ BEGIN x; y; END $$", "SELECT 1"}},
      {"tagged dollar body", "CREATE FUNCTION f() AS $body$ BEGIN x; y; END $body$; SELECT 1", P,
       {"CREATE FUNCTION f() AS $body$ BEGIN x; y; END $body$", "SELECT 1"}},
      {"tagged body holding $$ and another tag",
       "DO $f$ BEGIN PERFORM $$;$$; PERFORM $g$;$g$; END $f$; X", P,
       {"DO $f$ BEGIN PERFORM $$;$$; PERFORM $g$;$g$; END $f$", "X"}},
      {"dollar parameter is not a quote", "SELECT $1; SELECT $2", P, {"SELECT $1", "SELECT $2"}},
      {"dollar inside a name is not a quote", "SELECT a$b$c; X", P, {"SELECT a$b$c", "X"}},
      {"lone dash slash dollar", "SELECT 1-2/3 $ ; X", P, {"SELECT 1-2/3 $", "X"}},
      {"unclosed single quote swallows rest", "SELECT 'abc; SELECT 2; SELECT 3", P,
       {"SELECT 'abc; SELECT 2; SELECT 3"}},
      {"unclosed block comment", "SELECT 1 /* ; x", P, {"SELECT 1 /* ; x"}},
      {"unclosed tagged body", "DO $t$ a; b", P, {"DO $t$ a; b"}},
      {"trailing lone quote char", "SELECT 1; '", P, {"SELECT 1", "'"}},
      {"trailing backslash in string", "SELECT '\\", M, {"SELECT '\\"}},
      {"unicode white space trimmed", "\u00a0\u2003SELECT 'é;ü'\u3000;\u2028X\u0085", P,
       {"SELECT 'é;ü'", "X"}},
      {"hash comment on mysql", "SELECT 1 # it's; odd\nDELETE FROM t; X", M,
       {"SELECT 1 # it's; odd\nDELETE FROM t", "X"}},
      {"hash is no comment on postgres", "SELECT '#'; SELECT 1 # 2; X", P,
       {"SELECT '#'", "SELECT 1 # 2", "X"}},
      {"multi-byte after backslash", "SELECT '\\é;'; X", M, {"SELECT '\\é;'", "X"}},
  };
  // Streaming the name reports a failing row by its label and not only by the two vectors.
  for (const auto& c : cases) {
    EXPECT_EQ(split_sql_statements(c.text, c.dialect), c.expected) << c.name;
  }
}

// Feeds bytes that are not SQL and texts of several MiB, checking only that splitting ends and
// that its output stays consistent with the input.
TEST(SplitSqlStatements, BinaryAndHugeInputNeverCrash) {
  std::string binary;
  // 131 is odd, so every 256 consecutive values of i give each byte value once, mixing quotes,
  // backslashes, semicolons and non-UTF-8 bytes in no SQL order.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131) & 0xFF);
  auto pieces = split_sql_statements(binary, SqlDialect::MySql);
  // Every piece is a substring of the input: nothing invented.
  for (auto& p : pieces) EXPECT_NE(binary.find(p), std::string::npos);

  // An opening quote, then doubled quotes, then one that closes before the ";".
  std::string huge(4 << 20, '\'');
  huge += ";x";
  EXPECT_EQ(split_sql_statements(huge, SqlDialect::Postgres).size(), 2u);
  // 1 MiB of quotes is also an even count, so the same pairing closes the string before the
  // semicolon and two pieces come out.
  EXPECT_EQ(split_sql_statements(std::string(1 << 20, '\'') + ";x", SqlDialect::Postgres).size(),
            2u);
  // The single quote is never closed, so the million semicolons inside it split nothing and the
  // whole text is one piece.
  EXPECT_EQ(split_sql_statements("'" + std::string(1 << 20, ';'), SqlDialect::Postgres).size(),
            1u);
}

// A row counts as returning rows by its first word after any white space, Unicode included,
// matched as a prefix and case-insensitively ("selection" passes). A leading comment or
// parenthesis gives false. RETURNING counts only as a whole word followed by white space: glued to
// a parenthesis or an extra letter it does not.
TEST(StatementReturnsRows, Table) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"   SELECT 1", true},
      {"select * from t", true},
      {"selection", true},
      {"WITH a AS (SELECT 1) SELECT * FROM a", true},
      {"pragma table_info(t)", true},
      {"EXPLAIN SELECT 1", true},
      {"VALUES (1), (2)", true},
      {"\u3000\tSELECT 1", true},
      {"INSERT INTO t VALUES (1) RETURNING id", true},
      {"delete from t returning *", true},
      {"UPDATE t SET a = 1 ReTuRnInG\na", true},
      {"-- c\nSELECT 1", false},
      {"(SELECT 1)", false},
      {"SHOW TABLES", false},
      {"INSERT INTO t VALUES (1) RETURNING(id)", false},
      {"INSERT INTO t VALUES (1) returnings", false},
      {"UPDATE t SET a = 1", false},
      {"", false},
      {"   ", false},
  };
  for (auto& [text, expected] : cases) EXPECT_EQ(statement_returns_rows(text), expected) << text;
}

// Redis text splits on newlines, CRLF included, and on semicolons with no quoting, so a semicolon
// inside double quotes still cuts the command. A piece starting with # is dropped, which makes a
// comment end at the next semicolon.
TEST(SplitRedisCommands, Table) {
  const std::vector<std::pair<std::string, Pieces>> cases = {
      {"SET a 1; GET a\n# comment\nINCR b", {"SET a 1", "GET a", "INCR b"}},
      {"GET a\r\nGET b\r\n", {"GET a", "GET b"}},
      {"SET k \"x;y\"", {"SET k \"x", "y\""}},
      {"# note; DEL k", {"DEL k"}},
      {"  \n ; ;\n", {}},
      {"", {}},
  };
  for (auto& [text, expected] : cases) EXPECT_EQ(split_redis_commands(text), expected) << text;
}

// An absent filter or one of white space only, Unicode included, gives no WHERE part. Otherwise
// the filter, untrimmed, is wrapped in parentheses on lines of its own, so a trailing "--" comment
// ends before the closing parenthesis.
TEST(PageWhere, Table) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"  \t\n", ""},
      {"\u00a0\u3000", ""},  // Unicode white space only: no WHERE part
      {" id > 3 ", " WHERE (\n id > 3 \n)"},
      {"a = 1 --", " WHERE (\na = 1 --\n)"},
  };
  for (const auto& [filter, where] : cases) EXPECT_EQ(page_where(filter), where);
}

// The index is zero-based and printed one-based. A row count is reported as rows; otherwise the
// affected count is reported, with a missing one shown as 0, then the milliseconds.
TEST(StatementNotice, RowsAndAffectedRows) {
  EXPECT_EQ(statement_notice(0, 3, std::nullopt, 7), "Statement 1: 3 row(s) (7ms)");
  EXPECT_EQ(statement_notice(1, std::nullopt, 2, 0), "Statement 2: 2 row(s) affected (0ms)");
  EXPECT_EQ(statement_notice(2, std::nullopt, std::nullopt, 1),
            "Statement 3: 0 row(s) affected (1ms)");
}

}  // namespace
}  // namespace quorvane
