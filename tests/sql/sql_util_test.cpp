/*
 * Table-driven checks of the SQL helpers. split_sql_statements must cut a script where each engine
 * or its client would, per dialect. statement_returns_rows classifies a statement's text.
 * page_where builds an optional WHERE clause, and the quoting functions and statement_notice must
 * produce exact strings. The split tests pin dialect differences in quoting, escapes, comments,
 * dollar quotes, compound bodies and DELIMITER lines. Separate cases bound behaviour on binary and
 * very large inputs. The tests share no state.
 */
#include "sql/sql_util.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using Pieces = std::vector<std::string>;

// One row of the split table: the script, the dialect whose lexing and body rules apply, and the
// pieces expected in order. name only labels a failure.
struct SplitCase {
  const char* name;
  std::string text;
  SqlDialect dialect;
  // Pieces come back without their terminating semicolon and trimmed only of what the dialect
  // reads as white space. A leading vertical tab or no-break space stays in a Postgres piece but
  // is stripped on MySQL or ClickHouse respectively, and pieces empty after trimming are left out.
  Pieces expected;
};

// Rows run from quoting, escapes and comments through dollar quotes, unclosed constructs and
// white-space trimming to the compound bodies and client conventions of each engine.
TEST(SplitSqlStatements, Table) {
  // On Postgres, splitting follows psql. BEGIN ATOMIC bodies and parentheses keep their
  // semicolons, while a bare BEGIN is a statement of its own. Block comments nest, E'' strings
  // honour backslashes, and a backslash ends a standard string, so "SELECT 'C:\'; DELETE FROM t"
  // gives two pieces.
  const auto P = SqlDialect::Postgres;
  // On MySQL, a DELIMITER line at a statement's start changes the terminator and is not itself a
  // piece. In the delimiter row, after "delimiter $$", the text "SELECT a$$ SELECT '$$'$$" gives
  // "SELECT a" and "SELECT '$$'", because the "$$" inside quotes is not a terminator. The word is
  // matched regardless of case.
  const auto M = SqlDialect::MySql;
  // SQLite keeps [names] and $name(...) variables whole, so quotes inside them open nothing. Its
  // trigger bodies run to END, and the word trigger inside a longer name such as trigger_log opens
  // no body.
  const auto S = SqlDialect::Sqlite;
  const auto C = SqlDialect::ClickHouse;
  // A semicolon cuts only outside strings, quoted names, comments, dollar quotes, parentheses and
  // compound bodies. An unclosed string, comment or dollar quote swallows the rest into one piece.
  // An unclosed body does not: from its opener on, the text is cut at every semicolon. A comment
  // between statements stays with the statement after it, e.g. "SELECT 1; -- a;b\nSELECT 2" gives
  // "SELECT 1" and "-- a;b\nSELECT 2".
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
      {"backslash ends postgres string",
       "SELECT 'C:\\'; DELETE FROM t",
       P,
       {"SELECT 'C:\\'", "DELETE FROM t"}},
      {"backslash ends sqlite string",
       "SELECT 'C:\\'; DELETE FROM t",
       S,
       {"SELECT 'C:\\'", "DELETE FROM t"}},
      {"backslash escapes in mysql double quotes", "SELECT \"a\\\"; X", M, {"SELECT \"a\\\"; X"}},
      {"backslash means nothing in postgres names",
       "SELECT \"a\\\"; X",
       P,
       {"SELECT \"a\\\"", "X"}},
      {"line comment stays with next statement",
       "SELECT 1; -- a;b\nSELECT 2",
       P,
       {"SELECT 1", "-- a;b\nSELECT 2"}},
      {"block comment", "SELECT /* ; */ 1; X", P, {"SELECT /* ; */ 1", "X"}},
      {"block comments do not nest on mysql", "/* /* */ ; X */", M, {"/* /* */", "X */"}},
      {"block comments do not nest on sqlite", "/* /* */ ; X */", S, {"/* /* */", "X */"}},
      {"block comments nest on postgres",
       "/* /* */ ; X */ SELECT 1; X",
       P,
       {"/* /* */ ; X */ SELECT 1", "X"}},
      {"block comments do not nest on clickhouse 18",
       "/* /* */ ; X */ SELECT 1; X",
       C,
       {"/* /* */", "X */ SELECT 1", "X"}},
      {"comment only piece", "SELECT 1; -- done", P, {"SELECT 1", "-- done"}},
      {"untagged dollar body",
       "CREATE FUNCTION f() AS $$ BEGIN x; y; END $$; SELECT 1",
       P,
       {"CREATE FUNCTION f() AS $$ BEGIN x; y; END $$", "SELECT 1"}},
      {"tagged dollar body",
       "CREATE FUNCTION f() AS $body$ BEGIN x; y; END $body$; SELECT 1",
       P,
       {"CREATE FUNCTION f() AS $body$ BEGIN x; y; END $body$", "SELECT 1"}},
      {"tagged body holding $$ and another tag",
       "DO $f$ BEGIN PERFORM $$;$$; PERFORM $g$;$g$; END $f$; X",
       P,
       {"DO $f$ BEGIN PERFORM $$;$$; PERFORM $g$;$g$; END $f$", "X"}},
      {"dollar parameter is not a quote", "SELECT $1; SELECT $2", P, {"SELECT $1", "SELECT $2"}},
      {"dollar inside a name is not a quote", "SELECT a$b$c; X", P, {"SELECT a$b$c", "X"}},
      {"lone dash slash dollar", "SELECT 1-2/3 $ ; X", P, {"SELECT 1-2/3 $", "X"}},
      {"unclosed single quote swallows rest",
       "SELECT 'abc; SELECT 2; SELECT 3",
       P,
       {"SELECT 'abc; SELECT 2; SELECT 3"}},
      {"unclosed block comment", "SELECT 1 /* ; x", P, {"SELECT 1 /* ; x"}},
      {"unclosed tagged body", "DO $t$ a; b", P, {"DO $t$ a; b"}},
      {"trailing lone quote char", "SELECT 1; '", P, {"SELECT 1", "'"}},
      {"trailing backslash in string", "SELECT '\\", M, {"SELECT '\\"}},
      // Only what the engine reads as white space is trimmed: the piece sent is the piece read.
      {"unicode white space is part of a name on postgres",
       "\u00a0\u2003SELECT 'é;ü'\u3000;\u2028X\u0085",
       P,
       {"\u00a0\u2003SELECT 'é;ü'\u3000", "\u2028X\u0085"}},
      {"unicode white space is white space on clickhouse",
       "\u00a0\u2003SELECT 'é;ü'\u3000;\u2028X\u0085",
       C,
       {"SELECT 'é;ü'", "X"}},
      {"vertical tab", "\vSELECT 1\v;\vX", P, {"\vSELECT 1\v", "\vX"}},
      {"vertical tab on mysql", "\vSELECT 1\v;\vX", M, {"SELECT 1", "X"}},
      {"vertical tab on sqlite", "\vSELECT 1\v;\vX", S, {"\vSELECT 1\v", "\vX"}},
      // PostgreSQL as psql: parentheses and BEGIN ATOMIC bodies hold semicolons.
      {"rule with several actions",
       "CREATE RULE r AS ON INSERT TO t DO INSTEAD (INSERT INTO a VALUES (1); DELETE FROM b); X",
       P,
       {"CREATE RULE r AS ON INSERT TO t DO INSTEAD (INSERT INTO a VALUES (1); DELETE FROM b)",
        "X"}},
      {"begin atomic body",
       "CREATE OR REPLACE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN true "
       "THEN 1 END; SELECT 2; END; X",
       P,
       {"CREATE OR REPLACE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN "
        "true THEN 1 END; SELECT 2; END",
        "X"}},
      {"procedure body",
       "CREATE PROCEDURE p() BEGIN ATOMIC DELETE FROM t; END; X",
       P,
       {"CREATE PROCEDURE p() BEGIN ATOMIC DELETE FROM t; END", "X"}},
      {"begin is a transaction elsewhere",
       "BEGIN; SELECT 1; END; X",
       P,
       {"BEGIN", "SELECT 1", "END", "X"}},
      {"unclosed parenthesis holds the rest",
       "SELECT (1; DELETE FROM t",
       P,
       {"SELECT (1; DELETE FROM t"}},
      // MySQL/MariaDB: compound bodies and the client's DELIMITER lines.
      {"procedure body stays whole",
       "CREATE PROCEDURE purge_t() BEGIN SELECT COUNT(*) FROM t; DELETE FROM t; END; X",
       M,
       {"CREATE PROCEDURE purge_t() BEGIN SELECT COUNT(*) FROM t; DELETE FROM t; END", "X"}},
      {"nested blocks and loops",
       "CREATE DEFINER=`u`@`%` FUNCTION f(a INT) RETURNS INT BEGIN DECLARE x INT DEFAULT 0; "
       "lbl: LOOP IF a > 0 THEN SET x = x + 1; ELSE LEAVE lbl; END IF; END LOOP lbl; "
       "WHILE x > 0 DO SET x = x - 1; END WHILE; REPEAT SET x = x + 1; UNTIL x > 3 END REPEAT; "
       "BEGIN SELECT CASE WHEN x THEN 1 END; END; RETURN IF(x > 1, 1, 0); END; X",
       M,
       {"CREATE DEFINER=`u`@`%` FUNCTION f(a INT) RETURNS INT BEGIN DECLARE x INT DEFAULT 0; "
        "lbl: LOOP IF a > 0 THEN SET x = x + 1; ELSE LEAVE lbl; END IF; END LOOP lbl; "
        "WHILE x > 0 DO SET x = x - 1; END WHILE; REPEAT SET x = x + 1; UNTIL x > 3 END REPEAT; "
        "BEGIN SELECT CASE WHEN x THEN 1 END; END; RETURN IF(x > 1, 1, 0); END",
        "X"}},
      {"trigger body",
       "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN IF NEW.a < 0 THEN SET NEW.a = 0; "
       "END IF; END; X",
       M,
       {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN IF NEW.a < 0 THEN SET NEW.a = "
        "0; END IF; END",
        "X"}},
      {"single-statement trigger",
       "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.a = 1; X",
       M,
       {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.a = 1", "X"}},
      {"event body",
       "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN DELETE FROM t; END; X",
       M,
       {"CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN DELETE FROM t; END", "X"}},
      {"anonymous block",
       "BEGIN NOT ATOMIC SELECT 1; SELECT 2; END; X",
       M,
       {"BEGIN NOT ATOMIC SELECT 1; SELECT 2; END", "X"}},
      {"top-level if", "IF 1 THEN SELECT 1; END IF; X", M, {"IF 1 THEN SELECT 1; END IF", "X"}},
      // Once a body never closes, the text from it on is cut at every ";", as the client
      // (which knows no bodies) sends it.
      {"unclosed loop", "WHILE 1 DO SELECT 1;\nSELECT 2;", M, {"WHILE 1 DO SELECT 1", "SELECT 2"}},
      {"unclosed nested body",
       "WHILE 1 DO IF 1 THEN SELECT 1; END IF; SELECT 2;",
       M,
       {"WHILE 1 DO IF 1 THEN SELECT 1", "END IF", "SELECT 2"}},
      {"the rest after an unclosed body is cut at every semicolon",
       "CREATE PROCEDURE p() BEGIN SELECT 1; BEGIN NOT ATOMIC SELECT 2; END; X",
       M,
       {"CREATE PROCEDURE p() BEGIN SELECT 1", "BEGIN NOT ATOMIC SELECT 2", "END", "X"}},
      {"closed body before an unclosed one stays whole",
       "IF 1 THEN SELECT 1; END IF; WHILE 1 DO SELECT 2; SELECT 3",
       M,
       {"IF 1 THEN SELECT 1; END IF", "WHILE 1 DO SELECT 2", "SELECT 3"}},
      {"unclosed body without a semicolon",
       "BEGIN NOT ATOMIC SELECT 1",
       M,
       {"BEGIN NOT ATOMIC SELECT 1"}},
      {"unclosed body cut inside an executable comment",
       "/*!100000 IF 1 THEN SELECT 1; */ SELECT 2",
       M,
       {"/*!100000 IF 1 THEN SELECT 1", "*/ SELECT 2"}},
      {"begin starts a transaction", "BEGIN; SELECT 1; COMMIT", M, {"BEGIN", "SELECT 1", "COMMIT"}},
      {"if exists is no block", "DROP TABLE IF EXISTS t; X", M, {"DROP TABLE IF EXISTS t", "X"}},
      {"delimiter lines",
       "-- routines\nDELIMITER ;;\nCREATE PROCEDURE p() BEGIN SELECT 1; END;;\nSELECT 2;;\n"
       "delimiter $$\nSELECT a$$ SELECT '$$'$$\nDELIMITER ;\nSELECT 3; SELECT 4",
       M,
       {"CREATE PROCEDURE p() BEGIN SELECT 1; END", "SELECT 2", "SELECT a", "SELECT '$$'",
        "SELECT 3", "SELECT 4"}},
      {"delimiter only at a statement's start",
       "SELECT 1\nDELIMITER //\n; X",
       M,
       {"SELECT 1\nDELIMITER //", "X"}},
      {"delimiter is no command elsewhere",
       "DELIMITER //\nSELECT 1 //",
       P,
       {"DELIMITER //\nSELECT 1 //"}},
      {"hash comment on mysql",
       "SELECT 1 # it's; odd\nDELETE FROM t; X",
       M,
       {"SELECT 1 # it's; odd\nDELETE FROM t", "X"}},
      {"hash is no comment on postgres",
       "SELECT '#'; SELECT 1 # 2; X",
       P,
       {"SELECT '#'", "SELECT 1 # 2", "X"}},
      {"multi-byte after backslash", "SELECT '\\é;'; X", M, {"SELECT '\\é;'", "X"}},
      // PostgreSQL: escape strings, Unicode strings, continuations, dollar quotes.
      {"escape string is two statements",
       "SELECT E'it\\'s'; SELECT 2",
       P,
       {"SELECT E'it\\'s'", "SELECT 2"}},
      {"escape string ending in a backslash",
       "SELECT e'a\\\\'; SELECT 2",
       P,
       {"SELECT e'a\\\\'", "SELECT 2"}},
      {"E after a name starts no escape string",
       "SELECT typE'\\'; SELECT 2",
       P,
       {"SELECT typE'\\'", "SELECT 2"}},
      {"continued escape string keeps its escapes",
       "SELECT E'a'\n'\\''; SELECT 2",
       P,
       {"SELECT E'a'\n'\\''", "SELECT 2"}},
      {"continued standard string",
       "SELECT 'a'\n'\\'; SELECT 2",
       P,
       {"SELECT 'a'\n'\\'", "SELECT 2"}},
      {"unicode string", "SELECT U&'\\0041;'; X", P, {"SELECT U&'\\0041;'", "X"}},
      {"unicode name", "SELECT U&\"a;\"; X", P, {"SELECT U&\"a;\"", "X"}},
      {"dollars after a name are part of it",
       "WITH a$$ AS (SELECT 1) SELECT $$x;$$; SELECT 2",
       P,
       {"WITH a$$ AS (SELECT 1) SELECT $$x;$$", "SELECT 2"}},
      {"dollar quote after a number", "SELECT 1$$;$$; X", P, {"SELECT 1$$;$$", "X"}},
      {"dollar quote after a parameter", "SELECT $1$$;$$; X", P, {"SELECT $1$$;$$", "X"}},
      {"dollar quote with a non-ascii tag", "SELECT $é$;$é$; X", P, {"SELECT $é$;$é$", "X"}},
      {"postgres line comment ends at carriage return",
       "SELECT 1 -- c\r; X",
       P,
       {"SELECT 1 -- c", "X"}},
      {"mysql line comment ignores carriage return",
       "SELECT 1 -- c\r; X",
       M,
       {"SELECT 1 -- c\r; X"}},
      // MySQL: "--" only before white space, executable comments.
      {"mysql double dash is minus minus", "SELECT 1--1; X", M, {"SELECT 1--1", "X"}},
      {"mysql double dash before a quote", "SELECT 1 --';'; X", M, {"SELECT 1 --';'", "X"}},
      {"mysql double dash before a tab", "SELECT 1 --\t'; X", M, {"SELECT 1 --\t'; X"}},
      {"mysql double dash at the end", "SELECT 1; --", M, {"SELECT 1", "--"}},
      {"mysql executable comment is code",
       "/*!SELECT 1; SELECT 2*/",
       M,
       {"/*!SELECT 1", "SELECT 2*/"}},
      {"mysql double quotes honour backslashes",
       "SELECT \"\\\"//\", \"\\\"\"; UPDATE t SET a = 5",
       M,
       {"SELECT \"\\\"//\", \"\\\"\"", "UPDATE t SET a = 5"}},
      // SQLite: [names], no "//" comments, variables, trigger bodies.
      {"sqlite bracket name",
       "SELECT 1 AS [//]; DELETE FROM t",
       S,
       {"SELECT 1 AS [//]", "DELETE FROM t"}},
      {"sqlite bracket name with a quote",
       "WITH [a'] AS (SELECT 1) DELETE FROM t; --'",
       S,
       {"WITH [a'] AS (SELECT 1) DELETE FROM t", "--'"}},
      {"sqlite tcl variable holds a quote", "SELECT $a(';) ; X", S, {"SELECT $a(';)", "X"}},
      {"sqlite trigger body stays whole",
       "CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM u; UPDATE v SET a = 1; END; "
       "SELECT 1",
       S,
       {"CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM u; UPDATE v SET a = 1; END",
        "SELECT 1"}},
      {"trigger is no keyword elsewhere",
       "CREATE TABLE trigger_log (a); SELECT 1",
       S,
       {"CREATE TABLE trigger_log (a)", "SELECT 1"}},
      // ClickHouse: "//" and "# " comments, heredocs, backslashes in names.
      {"clickhouse slash comment", "SELECT 1 // ';\n; X", C, {"SELECT 1 // ';", "X"}},
      {"clickhouse hash comment", "SELECT 1 # ';\n; X", C, {"SELECT 1 # ';", "X"}},
      {"clickhouse hash without blank", "SELECT 1 #';'; X", C, {"SELECT 1 #';'", "X"}},
      {"clickhouse heredoc", "SELECT $h$;$h$; X", C, {"SELECT $h$;$h$", "X"}},
      {"clickhouse unclosed heredoc is a name", "SELECT $h$; X", C, {"SELECT $h$", "X"}},
      {"clickhouse backslash in back quotes", "SELECT `a\\`;b`; X", C, {"SELECT `a\\`;b`", "X"}},
  };
  // EXPECT rather than ASSERT, so every row is checked, and the row's name identifies each
  // failure.
  for (const auto& c : cases) {
    EXPECT_EQ(split_sql_statements(c.text, c.dialect), c.expected) << c.name;
  }
}

// Besides not crashing, the size checks use inputs large enough that rescanning the rest of the
// text for each quote or body would run past the test's time limit.
TEST(SplitSqlStatements, BinaryAndHugeInputNeverCrash) {
  std::string binary;
  // 131 is odd, so every 256 consecutive values of i give each byte value once, and the 4096 bytes
  // repeat all 256 values sixteen times.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131) & 0xFF);
  auto pieces = split_sql_statements(binary, SqlDialect::MySql);
  // Every piece is a substring of the input: nothing invented.
  for (auto& p : pieces) EXPECT_NE(binary.find(p), std::string::npos);

  // An opening quote, then doubled quotes, then one that closes before the ";".
  std::string huge(4 << 20, '\'');
  huge += ";x";
  EXPECT_EQ(split_sql_statements(huge, SqlDialect::Postgres).size(), 2u);
  // The same shape with 1 << 20 quotes, also even, so again two pieces.
  EXPECT_EQ(split_sql_statements(std::string(1 << 20, '\'') + ";x", SqlDialect::Postgres).size(),
            2u);
  // One opening quote followed only by semicolons never closes, so the whole text is a single
  // piece.
  EXPECT_EQ(split_sql_statements("'" + std::string(1 << 20, ';'), SqlDialect::Postgres).size(), 1u);

  // Bodies opened and never closed, one after another: each is found unclosed once, not once
  // per statement after it.
  std::string opened;
  // 65536 unclosed IF bodies. Since the text after an unclosed body is cut at every ";", each "IF
  // 1 THEN x" is its own piece, giving exactly 1 << 16 pieces.
  for (int i = 0; i < 1 << 16; ++i) opened += "IF 1 THEN x;";
  EXPECT_EQ(split_sql_statements(opened, SqlDialect::MySql).size(), size_t{1} << 16);
}

TEST(StatementReturnsRows, Table) {
  // The leading keyword is matched after any white space, Unicode included, as a case-insensitive
  // prefix, so "selection" counts. A RETURNING clause counts only as a whole word followed by
  // white space, so "RETURNING(id)" and "returnings" do not. A leading comment or parenthesis
  // gives false, as does empty or blank text.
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
      {"SHOW TABLES", true},
      {"describe t", true},
      {"DESC t", true},
      {"INSERT INTO t VALUES (1) RETURNING(id)", false},
      {"INSERT INTO t VALUES (1) returnings", false},
      {"UPDATE t SET a = 1", false},
      {"", false},
      {"   ", false},
  };
  // Each failure is reported with its statement text.
  for (auto& [text, expected] : cases) EXPECT_EQ(statement_returns_rows(text), expected) << text;
}

TEST(PageWhere, Table) {
  // An absent, empty or white-space-only filter, Unicode white space included, gives no clause.
  // Otherwise the filter is kept verbatim between newlines inside parentheses, so a trailing "--"
  // comment ends on its own line before the closing parenthesis.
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

TEST(QuoteIdentifier, PerDialect) {
  // A name, its dialect and the exact quoted form expected.
  struct Case {
    const char* name;
    SqlDialect dialect;
    const char* quoted;
  };
  const Case cases[] = {
      {"t", SqlDialect::Sqlite, "\"t\""},
      {"", SqlDialect::Postgres, "\"\""},
      {"a\"b", SqlDialect::Sqlite, "\"a\"\"b\""},
      {"a\"b`c\\", SqlDialect::Postgres, "\"a\"\"b`c\\\""},
      {"with space \xC3\xBC", SqlDialect::Sqlite, "\"with space \xC3\xBC\""},
      {"a`b\"c\\", SqlDialect::MySql, "`a``b\"c\\`"},
      {"tb\\", SqlDialect::ClickHouse, "`tb\\\\`"},
      {"a`b", SqlDialect::ClickHouse, "`a``b`"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_identifier(c.name, c.dialect), c.quoted) << c.name;
  // Schema and name are each quoted by the dialect's rule and then joined with a dot, so each part
  // gets its own doubling.
  EXPECT_EQ(quote_qualified("public", "a\"b", SqlDialect::Postgres), "\"public\".\"a\"\"b\"");
  EXPECT_EQ(quote_qualified("a`b", "t", SqlDialect::MySql), "`a``b`.`t`");
}

TEST(StatementNotice, RowsAndAffectedRows) {
  // The index is zero-based and printed one higher. A present row count gives "N row(s)";
  // otherwise the affected count is used, or 0 when absent. The last argument is printed in
  // milliseconds.
  EXPECT_EQ(statement_notice(0, 3, std::nullopt, 7), "Statement 1: 3 row(s) (7ms)");
  EXPECT_EQ(statement_notice(1, std::nullopt, 2, 0), "Statement 2: 2 row(s) affected (0ms)");
  EXPECT_EQ(statement_notice(2, std::nullopt, std::nullopt, 1),
            "Statement 3: 0 row(s) affected (1ms)");
}

}  // namespace
}  // namespace quorvane
