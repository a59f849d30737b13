// statement_ranges against the run path: every range the command answers, cut out of the text
// by its UTF-16 offsets as the editor cuts it, is exactly a piece the engine's connector would
// send, in order; and the piece whose extent holds a cursor is the one the back end runs there.

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

#include "command_fixture.h"
#include "safety/risk_mongo.h"
#include "safety/risk_redis.h"
#include "sql/sql_util.h"

namespace quorvane::commands {
namespace {

// The fixture's call() sends a command with its JSON arguments and returns the back end's answer,
// which every test below reads.
class StatementRangesTest : public testing::CommandFixture {};

// The cursor in a case's text.
constexpr std::string_view kCursor = "‸";

// The pieces a run of `text` sends, as the connectors cut them.
std::vector<std::string> run_pieces(std::string_view engine, const std::string& text) {
  // Redis pieces are the text of each command read_redis_commands yields, in order; a line it
  // yields nothing for contributes no piece.
  if (engine == "redis") {
    std::vector<std::string> out;
    for (const auto& line : safety::read_redis_commands(text)) out.push_back(line.text);
    return out;
  }
  if (engine == "mongodb") {
    // The editor hands a run one call at a time; each, read again, is that one call.
    std::vector<std::string> out;
    // Each call is cut out by its [begin, end) byte span. Reading that slice again must give
    // exactly one piece whose two spans both run from 0 to the slice's size. Otherwise the slice
    // would keep blanks, a semicolon or a second call the editor would not send.
    for (const auto& p : safety::read_shell_calls(text)) {
      out.push_back(text.substr(p.begin, p.end - p.begin));
      const auto again = safety::read_shell_calls(out.back());
      EXPECT_EQ(again,
                (std::vector<safety::ShellPiece>{{0, out.back().size(), 0, out.back().size()}}))
          << out.back();
    }
    return out;
  }
  // Any engine text other than postgres, mysql or sqlite falls through to ClickHouse, so a
  // misspelt engine name is split by the ClickHouse rules.
  const SqlDialect dialect = engine == "postgres" ? SqlDialect::Postgres
                             : engine == "mysql"  ? SqlDialect::MySql
                             : engine == "sqlite" ? SqlDialect::Sqlite
                                                  : SqlDialect::ClickHouse;
  return split_sql_statements(text, dialect);
}

// The offsets are UTF-16 units, begin inclusive and end exclusive, and the slice comes back as
// UTF-8. For "é😀;x", é is one unit and 😀 two, so [0, 3) is "é😀".
std::string utf16_slice(const icu::UnicodeString& s, int32_t begin, int32_t end) {
  std::string out;
  s.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

// Each case's cursor splits the check in two: the ranges, sliced by their text offsets, must match
// the connector's pieces exactly, and the first range whose extent holds the cursor must carry the
// expected text.
TEST_F(StatementRangesTest, TheStatementAtTheCursorIsTheBackEndsPiece) {
  struct Case {
    const char* name;
    const char* engine;
    std::string text;      // holds kCursor once
    // An empty expected text means no range's extent holds the cursor, as on a DELIMITER line, a
    // comment line or a blank between two semicolons.
    std::string expected;  // the piece whose extent holds the cursor; "" for none
  };
  // This text is both the expected piece of the first case and the start of the second, so a
  // change to it moves both.
  const std::string procedure = "CREATE PROCEDURE p()\nBEGIN\n  SELECT 1;\n  DELETE FROM t;\nEND";
  const std::string pg_atomic =
      "CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT 2; END";
  const std::string pg_dollar =
      "CREATE FUNCTION g() RETURNS int AS $body$ BEGIN DELETE FROM t; RETURN 1; END $body$ "
      "LANGUAGE plpgsql";
  const std::vector<Case> cases = {
      // MySQL/MariaDB
      {"routine body kept whole", "mysql",
       "CREATE PROCEDURE p()\nBEGIN\n  SELECT 1;\n  DEL‸ETE FROM t;\nEND;\nSELECT 2;", procedure},
      {"statement after a routine", "mysql", procedure + ";\nSELECT ‸2;", "SELECT 2"},
      {"DELIMITER script", "mysql",
       "DELIMITER $$\nCREATE PROCEDURE q()\nBEGIN\n  DELETE‸ FROM t;\nEND$$\nDELIMITER ;\n"
       "SELECT 3;",
       "CREATE PROCEDURE q()\nBEGIN\n  DELETE FROM t;\nEND"},
      {"on a DELIMITER line no statement", "mysql",
       "DELIMITER $$\nSELECT 1$$\nDELI‸MITER ;\nSELECT 2;", ""},
      {"after DELIMITER ; the semicolon cuts again", "mysql",
       "DELIMITER $$\nSELECT 1$$\nDELIMITER ;\nSELECT 2; SELECT ‸3;", "SELECT 3"},
      {"-- and a blank is a comment", "mysql", "SELECT 1 -- x;\nDELETE‸ FROM t;",
       "SELECT 1 -- x;\nDELETE FROM t"},
      {"--x is no comment", "mysql", "SELECT 1 --x;\nDELETE‸ FROM t;", "DELETE FROM t"},
      {"# comment", "mysql", "SELECT 1 # a;b\nDELETE‸ FROM t; SELECT 2",
       "SELECT 1 # a;b\nDELETE FROM t"},
      {"backslash escapes a quote", "mysql", "SELECT 'C:\\'; DELETE‸ FROM t",
       "SELECT 'C:\\'; DELETE FROM t"},
      {"on the semicolon after a blank", "mysql", "SELECT 1 ‸;SELECT 2", "SELECT 1"},
      {"directly after the semicolon", "mysql", "SELECT 1;‸SELECT 2", "SELECT 2"},
      {"between two semicolons no statement", "mysql", "SELECT 1; ‸ ; SELECT 2", ""},
      // PostgreSQL
      {"BEGIN ATOMIC body kept whole", "postgres",
       "CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT ‸2; END;\n"
       "SELECT 3;",
       pg_atomic},
      {"dollar-quoted body", "postgres",
       "CREATE FUNCTION g() RETURNS int AS $body$ BEGIN DELETE‸ FROM t; RETURN 1; END $body$ "
       "LANGUAGE plpgsql;\nSELECT 1;",
       pg_dollar},
      {"nested block comments", "postgres", "/* a /* b; */ c‸; */ SELECT 1; SELECT 2",
       "/* a /* b; */ c; */ SELECT 1"},
      {"E'' string escapes a quote", "postgres", "SELECT E'it\\'s;‸ fine'; DELETE FROM t",
       "SELECT E'it\\'s; fine'"},
      {"standard string ends at the quote", "postgres", "SELECT 'C:\\'; DELETE‸ FROM t",
       "DELETE FROM t"},
      {"-- without a blank is a comment", "postgres", "SELECT 1 --x;\nDELETE‸ FROM t;",
       "SELECT 1 --x;\nDELETE FROM t"},
      {"astral characters before the cursor", "postgres",
       "SELECT '😀é';\nSELECT '😀😀' AS x‸;\nSELECT 3", "SELECT '😀😀' AS x"},
      {"astral characters, cursor directly after the semicolon", "postgres",
       "SELECT '😀';‸\nSELECT 2", "SELECT 2"},
      // SQLite
      {"trigger body kept whole", "sqlite",
       "CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE‸ FROM u; END;\nSELECT 1;",
       "CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM u; END"},
      {"bracketed name", "sqlite", "SELECT [a;‸b] FROM t; SELECT 2", "SELECT [a;b] FROM t"},
      {"multi-byte name before the cursor", "sqlite", "SELECT \"naïve😀\"; SELECT ‸2", "SELECT 2"},
      // ClickHouse
      {"heredoc", "clickhouse", "SELECT $h$a;‸b$h$; SELECT 2", "SELECT $h$a;b$h$"},
      {"backslash escapes a quote", "clickhouse", "SELECT 'a\\';‸b'; SELECT 2", "SELECT 'a\\';b'"},
      // Redis
      {"quoted semicolon", "redis", "SET a 1\nGET 'x;‸y'\nDEL a", "GET 'x;y'"},
      {"after astral characters", "redis", "SET k 😀😀; GET‸ k", "GET k"},
      {"on a comment line no command", "redis", "GET a\n# no‸te\nGET b", ""},
      {"line end belongs to the command before it", "redis", "GET a‸\nGET b", "GET a"},
      // MongoDB: one call between top-level semicolons.
      {"first of two calls", "mongodb", "db.c.find({}‸); db.d.find({})", "db.c.find({})"},
      {"second of two calls", "mongodb", "db.c.find({});\n‸db.d.find({})", "db.d.find({})"},
      {"semicolons in strings and brackets", "mongodb",
       "  db.t.find({\"a\": \"😀;\", \"b\": [';']});\n‸db.u.find({})  \n", "db.u.find({})"},
      {"escaped quote in a string", "mongodb", "db.t.find({\"a\": \"\\\";\"}‸); db.u.find()",
       "db.t.find({\"a\": \"\\\";\"})"},
      {"semicolons in comments", "mongodb", "db.t.find(/* a; */{}) // b; c\n‸; db.u.find()",
       "db.t.find(/* a; */{}) // b; c"},
      {"unclosed bracket holds the rest", "mongodb", "db.t.find({‸; db.u.find({})",
       "db.t.find({; db.u.find({})"},
      {"between two semicolons no call", "mongodb", "db.t.find();‸;", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The offset found is a byte offset into the UTF-8 text, taken at the first occurrence of the
    // marker. The marker is itself several bytes, and it is removed before the text is sent.
    const size_t at = c.text.find(kCursor);
    ASSERT_NE(at, std::string::npos);
    const std::string text = c.text.substr(0, at) + c.text.substr(at + kCursor.size());
    const icu::UnicodeString units = icu::UnicodeString::fromUTF8(text);
    // The cursor is measured in UTF-16 units, as the editor counts, by converting only the prefix.
    // In "SELECT '😀';" the prefix has 11 code points but 12 units, because 😀 takes two.
    const int32_t cursor = icu::UnicodeString::fromUTF8(text.substr(0, at)).length();

    auto a = call("statement_ranges", Json{{"engine", c.engine}, {"text", text}});
    ASSERT_TRUE(a.ok) << a.text;
    std::vector<std::string> pieces;
    std::string held;
    for (const auto& r : a.value) {
      // start..end is a statement's whole extent between delimiters, and textStart..textEnd is the
      // statement text inside it. The four checks hold that nesting and keep the extent within the
      // text.
      const auto start = r["start"].get<int32_t>(), end = r["end"].get<int32_t>();
      const auto text_start = r["textStart"].get<int32_t>(), text_end = r["textEnd"].get<int32_t>();
      EXPECT_LE(start, text_start);
      EXPECT_LE(text_start, text_end);
      EXPECT_LE(text_end, end);
      EXPECT_LE(end, units.length());
      pieces.push_back(utf16_slice(units, text_start, text_end));
      // Both ends are inclusive, so a cursor sitting exactly on an extent's end, such as on the
      // semicolon after "SELECT 1 ", still counts. Only the first matching range is kept.
      if (held.empty() && start <= cursor && cursor <= end) held = pieces.back();
    }
    // Comparing the whole list, in order, means the command may neither add nor drop a range the
    // run path would send.
    EXPECT_EQ(pieces, run_pieces(c.engine, text));
    EXPECT_EQ(held, c.expected);
  }
}

// Each answer is compared whole. In "A ; ; B" the first extent 0..2 runs up to the first semicolon
// and its text is 0..1. The blank at 3..4 between the two semicolons gets no entry, and the second
// extent begins after the second semicolon at 5, with its text at 6..7.
TEST_F(StatementRangesTest, ExtentsReachFromDelimiterToDelimiter) {
  struct Case {
    const char* engine;
    const char* text;
    const char* answer;
  };
  // In the MySQL case, "DELIMITER //\n" is 13 units, so A sits at 13..14. The second DELIMITER
  // line ends at unit 28, so B sits at 29..30.
  const Case cases[] = {
      {"postgres", "", "[]"},
      {"postgres", " ; ;\n", "[]"},
      {"mongodb", " \n ", "[]"},
      {"redis", "# only a comment", "[]"},
      // Blank pieces between delimiters belong to no statement.
      {"postgres", "A ; ; B",
       R"([{"start":0,"end":2,"textStart":0,"textEnd":1},{"start":5,"end":7,"textStart":6,"textEnd":7}])"},
      // An astral character is two units, é one.
      {"sqlite", "é😀;x",
       R"([{"start":0,"end":3,"textStart":0,"textEnd":3},{"start":4,"end":5,"textStart":4,"textEnd":5}])"},
      // The DELIMITER line is in neither extent.
      {"mysql", "DELIMITER //\nA//\nDELIMITER ;\nB",
       R"([{"start":13,"end":14,"textStart":13,"textEnd":14},{"start":29,"end":30,"textStart":29,"textEnd":30}])"},
      {"mongodb", "db.a.find() ; db.b.find()",
       R"([{"start":0,"end":12,"textStart":0,"textEnd":11},{"start":13,"end":25,"textStart":14,"textEnd":25}])"},
      {"redis", "GET a ;\n# c\n GET b",
       R"([{"start":0,"end":6,"textStart":0,"textEnd":5},{"start":12,"end":18,"textStart":13,"textEnd":18}])"},
  };
  for (const auto& c : cases) {
    auto a = call("statement_ranges", Json{{"engine", c.engine}, {"text", c.text}});
    ASSERT_TRUE(a.ok) << a.text;
    // The engine and text are printed so a failing row of the table can be told apart from the
    // others.
    EXPECT_EQ(a.value, Json::parse(c.answer)) << c.engine << " " << c.text;
  }
}

}  // namespace
}  // namespace quorvane::commands
