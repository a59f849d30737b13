/*
 * Tests the risk checker, which splits query text for one engine kind into statements and judges
 * whether each one mutates. It covers assess, the SQL run splitter, strip_noise, the keyword
 * patterns, Redis assessment, excerpts and the JSON form. Most tests are tables. A row either
 * gives the whole expected assessment, which is built by expected_of and compared field by field,
 * or gives a verdict plus marker keywords that must appear among the matched ones, which
 * expect_verdicts checks. The second namespace block builds a small PostgreSQL function catalogue
 * and checks how assess_pg sorts calls into reads, writes the read-only session stops, and writes,
 * including with a catalogue refreshed for named functions and with no catalogue at all. Tests
 * share no state; each builds its own inputs.
 */
#include "safety/risk.h"
#include "safety/risk_pg_functions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace quorvane::safety {
namespace {

using quorvane::EngineKind;
using Words = std::vector<std::string>;

// One expected statement: display text and keywords (mutating exactly when keywords exist).
struct Expected {
  // Display text as assess reports it: trimmed and without its closing semicolon, so "SELECT 1;
  // DROP TABLE t;" gives "SELECT 1" and "DROP TABLE t". A text longer than 160 characters is cut
  // to 160 and followed by an ellipsis.
  std::string statement;
  // Keywords in the order assess lists them. For SQL that is the order of the keyword table, not
  // of the text, and each keyword appears once. For example, "WITH u AS (UPDATE ...) INSERT ..."
  // expects {"INSERT", "UPDATE"}.
  Words keywords;
};

// One row of the exact table: assess(engine, text) must equal, as a whole, the assessment
// expected_of builds from statements.
struct Case {
  // Streamed into the failure message, so a failing row can be found in the table.
  const char* name;
  EngineKind engine;
  std::string text;
  // An empty list stands for text that holds no statement, such as blanks, bare semicolons or
  // Redis comment lines.
  std::vector<Expected> statements;
};

// Builds the assessment one list of expected statements implies. Each entry's mutating flag is set
// exactly when it has keywords, and the whole is mutating when any entry is. For example, {"SELECT
// 1", {}} and {"drop table t", {"DROP"}} give flags false and true, and is_mutating true.
RiskAssessment expected_of(const std::vector<Expected>& list) {
  RiskAssessment a;
  for (auto& e : list) {
    // The brace order (text, flag, keywords) follows StatementRisk as it is built for the refused
    // statement in the JSON test. server_message keeps its default, which the JSON test shows
    // assess leaves null.
    a.statements.push_back({e.statement, !e.keywords.empty(), e.keywords});
    // Or-ing keeps the flag set once any statement has set it, so the order of the entries does
    // not matter.
    a.is_mutating = a.is_mutating || !e.keywords.empty();
  }
  // An empty list returns a default RiskAssessment, which writes as not mutating with no
  // statements.
  return a;
}

// Every row is compared whole, so display text, statement count, each flag and each keyword list
// with its order must all match.
TEST(Assess, Table) {
  // Local short names, including the MongoDB and Redis kinds that the namespace-scope names
  // further down lack.
  const auto PG = EngineKind::Postgres, MY = EngineKind::MySql, SL = EngineKind::Sqlite,
             CH = EngineKind::ClickHouse, MG = EngineKind::MongoDb, RD = EngineKind::Redis;
  // 7 + 200 = 207 characters, so the excerpt keeps the first 160 and appends "…". The next row
  // does the same from "SELECT '" plus 152 'e': 8 + 152 = 160.
  const std::string long_stmt = "SELECT " + std::string(200, 'x');
  // Notable rows: "for update" matches UPDATE although it reads. replace() as a function reads,
  // while the REPLACE statement writes. Keywords inside quotes, comments and dollar bodies are
  // ignored. "//" is a comment only on ClickHouse. A MySQL backslash escapes the closing quote, so
  // the DELETE stays inside the string. An unterminated quote or comment becomes one statement
  // whose keyword names it. Mongo judges only the first method called, and Redis judges the
  // command name and upper-cases it.
  const std::vector<Case> cases = {
      // SQL
      {"empty", PG, "", {}},
      {"only semicolons", PG, " ;; ;\n ", {}},
      {"select", PG, "SELECT * FROM t", {{"SELECT * FROM t", {}}}},
      {"for update",
       MY,
       "select * from t for update",
       {{"select * from t for update", {"UPDATE"}}}},
      {"replace function",
       SL,
       "SELECT replace(a, 'x', 'y') FROM t",
       {{"SELECT replace(a, 'x', 'y') FROM t", {}}}},
      {"replace statement",
       SL,
       "REPLACE INTO t VALUES (1)",
       {{"REPLACE INTO t VALUES (1)", {"REPLACE"}}}},
      {"show create", MY, "SHOW CREATE TABLE t", {{"SHOW CREATE TABLE t", {}}}},
      {"whole words only",
       PG,
       "SELECT create_date FROM updates",
       {{"SELECT create_date FROM updates", {}}}},
      {"keyword in quotes and comments",
       PG,
       "SELECT 'DELETE', \"delete\" -- delete\n/* DROP */ FROM t",
       {{"SELECT 'DELETE', \"delete\" -- delete\n/* DROP */ FROM t", {}}}},
      {"// is a comment on clickhouse", CH, "SELECT 1 // drop it", {{"SELECT 1 // drop it", {}}}},
      {"// is no comment on postgres",
       PG,
       "SELECT 1 //; drop table t",
       {{"SELECT 1 //", {}}, {"drop table t", {"DROP"}}}},
      {"table order, once each",
       PG,
       "update x set a=1; INSERT INTO t SELECT * FROM s WHERE a IN (SELECT 1) AND insert",
       {{"update x set a=1", {"UPDATE"}},
        {"INSERT INTO t SELECT * FROM s WHERE a IN (SELECT 1) AND insert", {"INSERT"}}}},
      {"both in one statement",
       PG,
       "INSERT INTO t SELECT 1; UPDATE t SET a = 2",
       {{"INSERT INTO t SELECT 1", {"INSERT"}}, {"UPDATE t SET a = 2", {"UPDATE"}}}},
      {"insert and update in table order",
       PG,
       "WITH u AS (UPDATE t SET a=1) INSERT INTO s VALUES (1)",
       {{"WITH u AS (UPDATE t SET a=1) INSERT INTO s VALUES (1)", {"INSERT", "UPDATE"}}}},
      {"select then drop",
       CH,
       "SELECT 1; DROP TABLE t;",
       {{"SELECT 1", {}}, {"DROP TABLE t", {"DROP"}}}},
      {"long statement excerpt", PG, long_stmt, {{long_stmt.substr(0, 160) + "\u2026", {}}}},
      {"excerpt counts characters",
       PG,
       "SELECT '" + std::string(200, 'e') + "'",
       {{"SELECT '" + std::string(152, 'e') + "\u2026", {}}}},
      // Backslashes end nothing in standard strings: the write after the literal is seen.
      {"backslash literal on postgres",
       PG,
       "SELECT 'C:\\'; DELETE FROM t",
       {{"SELECT 'C:\\'", {}}, {"DELETE FROM t", {"DELETE"}}}},
      {"backslash literal on sqlite",
       SL,
       "SELECT 'C:\\'; DELETE FROM t",
       {{"SELECT 'C:\\'", {}}, {"DELETE FROM t", {"DELETE"}}}},
      {"backslash escape on mysql",
       MY,
       "SELECT 'C:\\'; DELETE FROM t'",
       {{"SELECT 'C:\\'; DELETE FROM t'", {}}}},
      {"tagged dollar body blanked",
       PG,
       "CREATE FUNCTION f() RETURNS int AS $fn$ BEGIN DELETE FROM t; RETURN 1; END $fn$ LANGUAGE "
       "plpgsql; SELECT f()",
       {{"CREATE FUNCTION f() RETURNS int AS $fn$ BEGIN DELETE FROM t; RETURN 1; END $fn$ LANGUAGE "
         "plpgsql",
         {"CREATE"}},
        {"SELECT f()", {}}}},
      {"untagged dollar body blanked", PG, "SELECT $$ drop ; $$", {{"SELECT $$ drop ; $$", {}}}},
      // Display texts follow the statements, whatever the quotes before them hold.
      {"display aligned after quoted semicolon",
       PG,
       "SELECT 'a;b'; DELETE FROM t",
       {{"SELECT 'a;b'", {}}, {"DELETE FROM t", {"DELETE"}}}},
      {"mysql hash comment ends at the line",
       MY,
       "SELECT 1 # it's\n; DELETE FROM t",
       {{"SELECT 1 # it's", {}}, {"DELETE FROM t", {"DELETE"}}}},
      {"unterminated quote swallows the rest",
       PG,
       "SELECT 'x; DROP TABLE t",
       {{"SELECT 'x; DROP TABLE t", {"UNTERMINATED QUOTE"}}}},
      {"unterminated comment swallows the rest",
       PG,
       "SELECT 1; /* DROP TABLE t",
       {{"SELECT 1", {}}, {"/* DROP TABLE t", {"UNTERMINATED COMMENT"}}}},
      // MongoDB
      {"mongo find", MG, "db.users.find({a: 1})", {{"db.users.find({a: 1})", {}}}},
      {"mongo insertOne",
       MG,
       "db.users.insertOne({a: 1})",
       {{"db.users.insertOne({a: 1})", {"insertOne"}}}},
      {"mongo no call runs nothing",
       MG,
       "db.runCommand({ping: 1})",
       {{"db.runCommand({ping: 1})", {}}}},
      {"mongo name in string",
       MG,
       "db.c.find({op: \"deleteMany\", b: 'drop'})",
       {{"db.c.find({op: \"deleteMany\", b: 'drop'})", {}}}},
      {"mongo one call: the arguments run to the last parenthesis",
       MG,
       "db.c.find({a: 'it\\'s'}); db.c.drop()",
       {{"db.c.find({a: 'it\\'s'}); db.c.drop()", {}}}},
      {"mongo the method called",
       MG,
       "db.c.deleteOne({}) || db.c.insertOne({})",
       {{"db.c.deleteOne({}) || db.c.insertOne({})", {"deleteOne"}}}},
      {"mongo a collection named drop", MG, "db.drop.find({})", {{"db.drop.find({})", {}}}},
      // Redis
      {"redis get", RD, "GET a", {{"GET a", {}}}},
      {"redis lower-case set", RD, "set a 1", {{"set a 1", {"SET"}}}},
      {"redis config get reads", RD, "CONFIG GET maxmemory", {{"CONFIG GET maxmemory", {}}}},
      {"redis config set", RD, "config set maxmemory 1", {{"config set maxmemory 1", {"CONFIG"}}}},
      {"redis client alone", RD, "CLIENT", {{"CLIENT", {"CLIENT"}}}},
      {"redis client id", RD, "client id", {{"client id", {}}}},
      {"redis lines and comments",
       RD,
       "GET a; DEL a\n# FLUSHALL\r\nXINFO STREAM s",
       {{"GET a", {}}, {"DEL a", {"DEL"}}, {"XINFO STREAM s", {}}}},
      {"redis publish writes", RD, "PUBLISH ch hi", {{"PUBLISH ch hi", {"PUBLISH"}}}},
      {"redis empty", RD, " \n# only\n", {}},
      {"redis quoted command name", RD, "\"SET\" k v", {{"\"SET\" k v", {"SET"}}}},
      {"redis single-quoted command name", RD, "'del' k", {{"'del' k", {"DEL"}}}},
      {"redis quotes inside the name", RD, "S\"E\"T k v", {{"S\"E\"T k v", {"SET"}}}},
      {"redis quoted sub-command",
       RD,
       "CONFIG 'SET' maxmemory 1",
       {{"CONFIG 'SET' maxmemory 1", {"CONFIG"}}}},
      {"redis quoted read-only sub-command",
       RD,
       "OBJECT \"ENCODING\" x",
       {{"OBJECT \"ENCODING\" x", {}}}},
      {"redis unterminated quote", RD, "GET 'a", {{"GET 'a", {"UNTERMINATED QUOTE"}}}},
  };
  // Each row is checked on its own; EXPECT_EQ goes on after a failing row, so one run reports
  // every row that fails.
  for (const auto& c : cases) {
    // Relies on operator== for RiskAssessment, so every field, server_message too, takes part.
    EXPECT_EQ(assess(c.engine, c.text), expected_of(c.statements)) << c.name;
  }
}

// One verdict: whether the whole text is mutating, and words that must be among the matched
// ones of its statements.
struct Verdict {
  // Streamed into both failure messages together with the assessment as JSON.
  const char* name;
  EngineKind engine;
  std::string text;
  // Expected value of the whole text's is_mutating, not of a single statement.
  bool mutating;
  // Must each be found among the matched keywords of any statement. Other keywords may be matched
  // too, and an empty list checks the flag alone.
  Words markers;
};

// Checks each verdict row. It assesses the text, compares the overall flag, then pools the
// keywords of all statements and looks each marker up in the pool. A marker therefore passes
// whichever statement matched it, and extra matches never fail a row.
void expect_verdicts(const std::vector<Verdict>& cases) {
  for (const auto& c : cases) {
    const auto a = assess(c.engine, c.text);
    // The assessment's JSON is appended so a failure shows every statement and its keywords.
    EXPECT_EQ(a.is_mutating, c.mutating) << c.name << ": " << json::to_json_text(a);
    // Pool of all matched keywords in statement order. Duplicates across statements are kept,
    // since only presence is tested.
    Words all;
    for (const auto& st : a.statements)
      all.insert(all.end(), st.matched_keywords.begin(), st.matched_keywords.end());
    // A linear find per marker is enough for the few keywords a row matches.
    for (const auto& m : c.markers)
      EXPECT_NE(std::find(all.begin(), all.end(), m), all.end())
          << c.name << ": no " << m << " in " << json::to_json_text(a);
  }
}

// Short names for the verdict tests below. The table test defines its own locals, which also cover
// MongoDB and Redis.
const auto PG = EngineKind::Postgres, MY = EngineKind::MySql, SL = EngineKind::Sqlite,
           CH = EngineKind::ClickHouse;

// Texts once assessed as not mutating while the engine ran the write.
TEST(Assess, SeesWhatTheEngineRuns) {
  expect_verdicts({
      {"postgres E'' string honours backslashes",
       PG,
       "WITH s AS (SELECT E'\\''), d AS (DELETE FROM t RETURNING 1) SELECT * FROM d",
       true,
       {"DELETE"}},
      {"postgres a$$ is a name, not a dollar quote",
       PG,
       "WITH a$$ AS (SELECT 1), d AS (DELETE FROM t RETURNING 1) SELECT $$x$$",
       true,
       {"DELETE"}},
      {"sqlite // is no comment", SL, "SELECT 1 AS [//]; DELETE FROM t", true, {"DELETE"}},
      {"sqlite [names]", SL, "WITH [a'] AS (SELECT 1) DELETE FROM t; --'", true, {"DELETE"}},
      {"mysql double-quoted strings honour backslashes",
       MY,
       "SELECT \"\\\"//\", \"\\\"\"; UPDATE t SET a = 5",
       true,
       {"UPDATE"}},
      {"mysql executable comment", MY, "/*!DELETE FROM t*/", true, {"DELETE"}},
      {"mysql versioned executable comment", MY, "/*!50000 DELETE FROM t*/", true, {"DELETE"}},
      {"mariadb executable comment", MY, "/*M!100100 DELETE FROM t */", true, {"DELETE"}},
      {"escape string ends where the server ends it", PG, "SELECT E'it\\'s'; SELECT 2", false, {}},
      {"continued escape string",
       PG,
       "WITH s AS (SELECT E'a'\n'\\''), d AS (DELETE FROM t RETURNING 1) SELECT * FROM d",
       true,
       {"DELETE"}},
      {"postgres comment ends at a carriage return",
       PG,
       "SELECT 1 -- x\r; DELETE FROM t",
       true,
       {"DELETE"}},
      {"postgres nested comment", PG, "/* /* */ DELETE FROM t */ SELECT 1", false, {}},
      {"mysql -- needs a blank", MY, "SELECT 1 --'\nDELETE FROM t", true, {"UNTERMINATED QUOTE"}},
      {"mysql # comment hides its quote", MY, "SELECT 1 # it's\n; DELETE FROM t", true, {"DELETE"}},
      {"sqlite tcl variable", SL, "SELECT $a(';) ; DELETE FROM t; --'", true, {"DELETE"}},
      {"clickhouse // comment",
       CH,
       "SELECT 1 // it's\n; ALTER TABLE t DELETE WHERE 1",
       true,
       {"ALTER"}},
      {"clickhouse backslash in a name",
       CH,
       "SELECT `a\\`'`; ALTER TABLE t DELETE WHERE 1",
       true,
       {"ALTER"}},
      {"clickhouse heredoc", CH, "SELECT $h$ DROP $h$", false, {}},
  });
}

// Reads once refused as writes.
TEST(Assess, FalsePositivesRead) {
  expect_verdicts({
      {"replace() on postgres", PG, "SELECT replace(a, 'x', 'y') FROM t", false, {}},
      {"replace() on mysql", MY, "SELECT replace(a, 'x', 'y') FROM t", false, {}},
      {"replace () with a blank", MY, "SELECT REPLACE (a, 'x', 'y')", false, {}},
      {"show create table", MY, "SHOW CREATE TABLE t", false, {}},
      {"show create on clickhouse", CH, "SHOW CREATE TABLE t", false, {}},
      {"sqlite [update]", SL, "SELECT [update] FROM t", false, {}},
      {"quoted name update", PG, "SELECT \"update\" FROM t", false, {}},
      {"clickhouse system tables", CH, "SELECT name FROM system.tables", false, {}},
      {"clickhouse system statement", CH, "SYSTEM RELOAD DICTIONARIES", true, {"SYSTEM"}},
      {"show", PG, "SHOW default_transaction_read_only", false, {}},
      {"describe", MY, "DESCRIBE t", false, {}},
      {"schema pragma", SL, "PRAGMA table_info(t)", false, {}},
      {"schema pragma with a schema", SL, "PRAGMA main.index_list('t')", false, {}},
      {"schema pragma given its table by =", SL, "PRAGMA table_info = t", false, {}},
      {"schema pragma given a quoted table by =", SL, "pragma main.index_list='t'", false, {}},
      {"setting pragma given a value by =", SL, "PRAGMA user_version = t", true, {"PRAGMA"}},
      {"schema pragma given more than a name", SL, "PRAGMA table_info = t x", true, {"PRAGMA"}},
      {"reading a pragma", SL, "PRAGMA journal_mode", false, {}},
      {"pragma table function", SL, "SELECT * FROM pragma_table_info('t')", false, {}},
      {"reading read-only settings",
       PG,
       "SELECT current_setting('transaction_read_only')",
       false,
       {}},
      {"begin read only", PG, "BEGIN READ ONLY", false, {}},
      {"start transaction", MY, "START TRANSACTION", false, {}},
      {"explain analyze of a read", PG, "EXPLAIN ANALYZE SELECT 1", false, {}},
  });
}

// Statements that turn read-only off, in every form the engines accept.
TEST(Assess, AccessModeChanges) {
  // Each row changes the session's read-only state, encoding or parsing mode and must be mutating.
  // The marker is the setting or clause that was recognised, whatever quoting, U& escaping, @@
  // prefix or SET STATEMENT form names it. The last two rows keep user variables and unrelated
  // settings such as search_path non-mutating.
  expect_verdicts({
      {"set default_transaction_read_only",
       PG,
       "SET default_transaction_read_only = off",
       true,
       {"DEFAULT_TRANSACTION_READ_ONLY"}},
      {"set session ... to default",
       PG,
       "SET SESSION default_transaction_read_only TO DEFAULT",
       true,
       {"DEFAULT_TRANSACTION_READ_ONLY"}},
      {"quoted setting name",
       PG,
       "SET \"default_transaction_read_only\" = off",
       true,
       {"DEFAULT_TRANSACTION_READ_ONLY"}},
      {"unicode-escaped setting name",
       PG,
       "SET U&\"default\\005ftransaction_read_only\" = off",
       true,
       {"DEFAULT_TRANSACTION_READ_ONLY"}},
      {"set local transaction_read_only",
       PG,
       "SET LOCAL transaction_read_only = off",
       true,
       {"TRANSACTION_READ_ONLY"}},
      {"reset", PG, "RESET default_transaction_read_only", true, {"DEFAULT_TRANSACTION_READ_ONLY"}},
      {"reset all", PG, "RESET ALL", true, {"RESET ALL"}},
      {"discard all", PG, "DISCARD ALL", true, {"DISCARD"}},
      {"begin read write", PG, "BEGIN READ WRITE", true, {"READ WRITE"}},
      {"begin isolation level, read write",
       PG,
       "BEGIN ISOLATION LEVEL SERIALIZABLE, READ WRITE",
       true,
       {"READ WRITE"}},
      {"start transaction read write", PG, "START TRANSACTION READ WRITE", true, {"READ WRITE"}},
      {"set transaction read write", PG, "SET TRANSACTION READ WRITE", true, {"READ WRITE"}},
      {"session characteristics",
       PG,
       "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE",
       true,
       {"READ WRITE"}},
      {"set_config",
       PG,
       "SELECT set_config('default_transaction_read_only', 'off', false)",
       true,
       {"SET_CONFIG"}},
      {"qualified set_config",
       PG,
       "SELECT pg_catalog.set_config('a', 'b', false)",
       true,
       {"SET_CONFIG"}},
      {"quoted set_config", PG, "SELECT \"set_config\"('a', 'b', false)", true, {"SET_CONFIG"}},
      {"standard_conforming_strings",
       PG,
       "SET standard_conforming_strings = off",
       true,
       {"STANDARD_CONFORMING_STRINGS"}},
      {"client_encoding", PG, "SET client_encoding = 'SJIS'", true, {"CLIENT_ENCODING"}},
      {"set names", PG, "SET NAMES 'SJIS'", true, {"NAMES"}},
      {"mariadb session read write",
       MY,
       "SET SESSION TRANSACTION READ WRITE",
       true,
       {"READ WRITE"}},
      {"mariadb next transaction read write",
       MY,
       "SET TRANSACTION READ WRITE",
       true,
       {"READ WRITE"}},
      {"mariadb start transaction read write",
       MY,
       "START TRANSACTION READ WRITE",
       true,
       {"READ WRITE"}},
      {"mariadb tx_read_only", MY, "SET @@tx_read_only = 0", true, {"TX_READ_ONLY"}},
      {"mariadb session tx_read_only",
       MY,
       "SET SESSION tx_read_only = OFF",
       true,
       {"TX_READ_ONLY"}},
      {"mysql transaction_read_only",
       MY,
       "SET @@session.transaction_read_only = 0",
       true,
       {"TRANSACTION_READ_ONLY"}},
      {"quoted variable name", MY, "SET @@session.`tx_read_only` = 0", true, {"TX_READ_ONLY"}},
      {"set statement", MY, "SET STATEMENT tx_read_only=0 FOR SELECT 1", true, {"TX_READ_ONLY"}},
      {"sql_mode", MY, "SET sql_mode = 'ANSI_QUOTES'", true, {"SQL_MODE"}},
      {"set names gbk", MY, "SET NAMES gbk", true, {"NAMES"}},
      {"set character set", MY, "SET CHARACTER SET gbk", true, {"CHARACTER"}},
      {"set global", MY, "SET GLOBAL read_only = 0", true, {"GLOBAL"}},
      {"set @@global", MY, "SET @@GLOBAL.max_connections = 1", true, {"GLOBAL"}},
      {"clickhouse readonly setting", CH, "SET readonly = 0", true, {"READONLY"}},
      {"clickhouse settings clause", CH, "SELECT 1 SETTINGS readonly = 0", true, {"READONLY"}},
      {"user variables are not settings", MY, "SET @a = 1", false, {}},
      {"search_path is not the access mode", PG, "SET search_path = public", false, {}},
  });
}

// Anonymous code blocks.
TEST(Assess, AnonymousCodeBlocks) {
  // Code blocks count as mutating because of the block itself (DO, BEGIN NOT ATOMIC, IF), not
  // because of what they hold. A bare MySQL BEGIN only starts a transaction and reads.
  expect_verdicts({
      {"do block",
       PG,
       "DO $$BEGIN COMMIT; SET TRANSACTION READ WRITE; UPDATE t SET a = 4; END$$",
       true,
       {"DO"}},
      {"do block with a language",
       PG,
       "DO LANGUAGE plpgsql $b$ BEGIN PERFORM 1; END $b$",
       true,
       {"DO"}},
      {"begin not atomic", MY, "BEGIN NOT ATOMIC SELECT 1", true, {"BEGIN NOT ATOMIC"}},
      {"labelled block", MY, "lbl: BEGIN NOT ATOMIC SELECT 1", true, {"BEGIN NOT ATOMIC"}},
      {"compound if", MY, "IF 1 THEN SELECT 1", true, {"IF"}},
      {"begin alone starts a transaction", MY, "BEGIN", false, {}},
  });
}

// Functions, pragmas and clauses that write, also inside the engine's
// read-only transaction or query-only mode.
TEST(Assess, WritingFunctionsPragmasAndClauses) {
  expect_verdicts({
      {"lo_create", PG, "SELECT lo_create(0)", true, {"LO_CREATE"}},
      {"lo_import", PG, "SELECT lo_import('/etc/hosts')", true, {"LO_IMPORT"}},
      {"lo_export", PG, "SELECT lo_export(16400, '/tmp/x')", true, {"LO_EXPORT"}},
      {"lo_unlink quoted", PG, "SELECT \"lo_unlink\"(1)", true, {"LO_UNLINK"}},
      {"lo_from_bytea", PG, "SELECT lo_from_bytea(0, 'x')", true, {"LO_FROM_BYTEA"}},
      {"replication slot",
       PG,
       "SELECT pg_create_logical_replication_slot('s', 'test_decoding')",
       true,
       {"PG_CREATE_LOGICAL_REPLICATION_SLOT"}},
      {"slot changes",
       PG,
       "SELECT * FROM pg_logical_slot_get_changes('s', NULL, NULL)",
       true,
       {"PG_LOGICAL_SLOT_GET_CHANGES"}},
      {"copy to a program", PG, "COPY t TO PROGRAM 'sh -c id'", true, {"COPY"}},
      {"adminpack file write",
       PG,
       "SELECT pg_file_write('x', 'y', false)",
       true,
       {"PG_FILE_WRITE"}},
      {"terminate backend", PG, "SELECT pg_terminate_backend(1)", true, {"PG_TERMINATE_BACKEND"}},
      {"reload conf", PG, "SELECT pg_reload_conf()", true, {"PG_RELOAD_CONF"}},
      {"stat reset family",
       PG,
       "SELECT pg_stat_reset_shared('bgwriter')",
       true,
       {"PG_STAT_RESET_SHARED"}},
      {"notify", PG, "NOTIFY c, 'x'", true, {"NOTIFY"}},
      {"pg_notify", PG, "SELECT pg_notify('c', 'x')", true, {"PG_NOTIFY"}},
      {"nextval", PG, "SELECT nextval('s')", true, {"NEXTVAL"}},
      {"setval", PG, "SELECT setval('s', 1)", true, {"SETVAL"}},
      {"select into", PG, "SELECT 1 INTO newt", true, {"SELECT INTO"}},
      {"for share", PG, "SELECT * FROM t FOR SHARE", true, {"FOR SHARE"}},
      {"for key share", PG, "SELECT * FROM t FOR KEY SHARE", true, {"FOR SHARE"}},
      {"analyze", PG, "ANALYZE t", true, {"ANALYZE"}},
      {"load a library", PG, "LOAD 'plpgsql'", true, {"LOAD"}},
      {"dblink",
       PG,
       "SELECT * FROM dblink_exec('dbname=x', 'DELETE FROM t')",
       true,
       {"DBLINK_EXEC"}},
      {"sql text run by query_to_xml",
       PG,
       "SELECT query_to_xml('select 1', true, true, '')",
       true,
       {"QUERY_TO_XML"}},
      {"into outfile", MY, "SELECT 1 INTO OUTFILE '/tmp/x'", true, {"INTO OUTFILE"}},
      {"into dumpfile", MY, "SELECT 1 INTO DUMPFILE '/tmp/x'", true, {"INTO DUMPFILE"}},
      {"into a user variable", MY, "SELECT 1 INTO @v", false, {}},
      {"set password", MY, "SET PASSWORD = PASSWORD('x')", true, {"PASSWORD"}},
      {"set password for", MY, "SET PASSWORD FOR 'u'@'%' = 'x'", true, {"PASSWORD"}},
      {"set default role", MY, "SET DEFAULT ROLE r FOR u", true, {"DEFAULT ROLE"}},
      {"load data", MY, "LOAD DATA INFILE '/tmp/x' INTO TABLE t", true, {"LOAD"}},
      {"install plugin", MY, "INSTALL SONAME 'x'", true, {"INSTALL"}},
      {"kill", MY, "KILL 12", true, {"KILL"}},
      {"purge logs", MY, "PURGE BINARY LOGS BEFORE NOW()", true, {"PURGE"}},
      {"reset master", MY, "RESET MASTER", true, {"RESET"}},
      {"start slave", MY, "START SLAVE", true, {"START"}},
      {"analyze table", MY, "ANALYZE TABLE t", true, {"ANALYZE"}},
      {"mariadb analyze select reads", MY, "ANALYZE SELECT 1", false, {}},
      {"sequence nextval", MY, "SELECT NEXTVAL(s)", true, {"NEXTVAL"}},
      {"next value for", MY, "SELECT NEXT VALUE FOR s", true, {"NEXT VALUE"}},
      {"for update on mysql", MY, "SELECT * FROM t FOR UPDATE", true, {"UPDATE"}},
      {"journal_mode", SL, "PRAGMA journal_mode = WAL", true, {"PRAGMA"}},
      {"journal_mode call form", SL, "PRAGMA journal_mode(WAL)", true, {"PRAGMA"}},
      {"schema-qualified journal_mode", SL, "PRAGMA main.journal_mode = DELETE", true, {"PRAGMA"}},
      {"user_version", SL, "PRAGMA user_version = 5", true, {"PRAGMA"}},
      {"query_only", SL, "PRAGMA query_only = 0", true, {"PRAGMA"}},
      {"writable_schema", SL, "PRAGMA writable_schema = ON", true, {"PRAGMA"}},
      {"quoted pragma name", SL, "PRAGMA \"journal_mode\" = WAL", true, {"PRAGMA"}},
      {"optimize", SL, "PRAGMA optimize", true, {"PRAGMA"}},
      {"wal_checkpoint", SL, "PRAGMA wal_checkpoint(TRUNCATE)", true, {"PRAGMA"}},
      {"pragma_optimize table function",
       SL,
       "SELECT * FROM pragma_optimize(0xfffe)",
       true,
       {"PRAGMA"}},
      {"vacuum into", SL, "VACUUM INTO '/tmp/copy.db'", true, {"VACUUM"}},
      {"attach", SL, "ATTACH 'x.db' AS x", true, {"ATTACH"}},
      {"sqlite analyze", SL, "ANALYZE", true, {"ANALYZE"}},
      {"load_extension", SL, "SELECT load_extension('x')", true, {"LOAD_EXTENSION"}},
      {"clickhouse kill", CH, "KILL QUERY WHERE 1", true, {"KILL"}},
      {"clickhouse into outfile", CH, "SELECT 1 INTO OUTFILE 'x'", true, {"INTO OUTFILE"}},
  });
}

// When the check cannot be sure what the engine reads, it says mutating.
TEST(Assess, UnsureIsMutating) {
  expect_verdicts({
      {"unclosed string", PG, "SELECT 'a", true, {"UNTERMINATED QUOTE"}},
      {"unclosed name", SL, "SELECT [a", true, {"UNTERMINATED QUOTE"}},
      {"unclosed dollar quote", PG, "SELECT $x$ a", true, {"UNTERMINATED QUOTE"}},
      {"unclosed comment", MY, "SELECT 1 /* a", true, {"UNTERMINATED COMMENT"}},
      {"unclosed sqlite comment", SL, "SELECT 1 /* a", true, {"UNTERMINATED COMMENT"}},
      {"unclosed executable comment", MY, "SELECT 1 /*! a", true, {"UNTERMINATED COMMENT"}},
      {"versioned comment holding a quote",
       MY,
       "SELECT 1 /*!99999 ' */ FROM t -- '",
       true,
       {"EXECUTABLE COMMENT"}},
      {"mariadb comment holding a quote",
       MY,
       "SELECT 1 /*M! ' */, 2 -- '",
       true,
       {"EXECUTABLE COMMENT"}},
      {"unversioned comment holding a quote is code everywhere",
       MY,
       "SELECT /*! 'a' */ 1",
       false,
       {}},
      {"plain versioned comment", MY, "SELECT /*!40001 SQL_NO_CACHE */ 1", false, {}},
      {"nul byte", MY, std::string("SELECT 1\0 DELETE", 16), true, {"NUL BYTE"}},
  });
}

// What is not known to read is mutating, with its command as the reason; reads the deny lists
// refused now read.
TEST(Assess, AllowRule) {
  // A statement not on the known-read list is mutating, with its leading word as marker. A
  // no-break space is not blank there, so the marker includes it. A vertical tab on PostgreSQL
  // gives UNRECOGNISED STATEMENT, while on MySQL it is white space. A plain EXPLAIN of a write
  // reads, but EXPLAIN ANALYZE of one is mutating.
  expect_verdicts({
      {"reassign", PG, "REASSIGN OWNED BY a TO b", true, {"REASSIGN"}},
      {"checkpoint", PG, "checkpoint", true, {"CHECKPOINT"}},
      {"prepare", PG, "PREPARE p AS SELECT 1", true, {"PREPARE"}},
      {"listen is no known read", PG, "LISTEN c", true, {"LISTEN"}},
      {"no-break space before a write", PG, "\u00a0DELETE FROM t", true, {"\u00a0DELETE"}},
      {"vertical tab on postgres", PG, "\vNOTIFY x", true, {"UNRECOGNISED STATEMENT"}},
      {"vertical tab is white space on mysql", MY, "\vDELETE FROM t\v", true, {"DELETE"}},
      {"aliases named like commands",
       PG,
       "SELECT 1 AS copy, 2 AS lock, 3 AS call, 4 AS merge, 5 AS execute",
       false,
       {}},
      {"plain explain of a write", PG, "EXPLAIN DELETE FROM t", false, {}},
      {"explain analyze of a write",
       PG,
       "EXPLAIN (ANALYZE, BUFFERS) DELETE FROM t",
       true,
       {"DELETE"}},
      {"explain of a writing function", PG, "EXPLAIN SELECT nextval('s')", true, {"NEXTVAL"}},
      {"copy to stdout", PG, "COPY (SELECT 1) TO STDOUT WITH (FORMAT csv)", false, {}},
      {"copy to a file", PG, "COPY t TO '/tmp/x'", true, {"COPY"}},
      {"copy of a writing query",
       PG,
       "COPY (DELETE FROM t RETURNING *) TO STDOUT",
       true,
       {"DELETE"}},
      {"cursor over a read", PG, "DECLARE c CURSOR WITH HOLD FOR SELECT 1", false, {}},
      {"writing cte main statement", SL, "WITH c AS (SELECT 1) DELETE FROM t", true, {"DELETE"}},
      {"commit prepared", PG, "COMMIT PREPARED 'x'", true, {"PREPARED"}},
      {"set role", PG, "SET ROLE postgres", true, {"ROLE"}},
      {"check table", MY, "CHECK TABLE t", true, {"CHECK"}},
      {"prepare from a string", MY, "PREPARE s FROM 'DELETE FROM t'", true, {"PREPARE"}},
      {"mariadb explain update", MY, "EXPLAIN UPDATE t SET a = 1", false, {}},
      {"lock in share mode", MY, "SELECT * FROM t LOCK IN SHARE MODE", false, {}},
      {"set statement runs its statement",
       MY,
       "SET STATEMENT max_statement_time=1 FOR DELETE FROM t",
       true,
       {"DELETE"}},
      {"a user variable named like a mode", MY, "SET @sql_mode = 1", false, {}},
      {"versioned comment read both ways",
       MY,
       "/*!99999 SELECT 1, */ DELETE FROM t",
       true,
       {"DELETE"}},
      {"routine body",
       MY,
       "CREATE PROCEDURE p() BEGIN SELECT 1; DELETE FROM t; END",
       true,
       {"CREATE"}},
      {"a string as the pragma name", SL, "PRAGMA 'user_version' = 5", true, {"PRAGMA"}},
      {"a comment before the pragma name", SL, "PRAGMA/**/'user_version' = 5", true, {"PRAGMA"}},
      {"reporting pragma spelled as a string", SL, "PRAGMA/**/'user_version'", false, {}},
      {"begin immediate", SL, "BEGIN IMMEDIATE", true, {"BEGIN IMMEDIATE"}},
      {"begin deferred", SL, "BEGIN DEFERRED TRANSACTION", false, {}},
      {"clickhouse nested comment",
       CH,
       "/* /* */ INSERT INTO t VALUES (9) -- */",
       true,
       {"NESTED COMMENT"}},
      {"clickhouse exists", CH, "EXISTS TABLE t", false, {}},
      {"string function insert inside a call",
       MY,
       "SELECT CRC32(INSERT('foodyear', 1, 4, 'good'))",
       false,
       {}},
      {"string function replace inside a call",
       MY,
       "SELECT LOWER(REPLACE('a', 'a', 'b'))",
       false,
       {}},
      {"writing cte",
       PG,
       "WITH d AS (INSERT INTO t VALUES (1) RETURNING 1) SELECT 1",
       true,
       {"INSERT"}},
  });
}

// The pieces a run sends are exactly those judged, one verdict each.
TEST(AssessSqlRun, JudgesExactlyThePiecesItSends) {
  // U+2028 follows the first semicolon, and a comment-only piece ends the text.
  const std::string text = "SELECT 1;\u2028DELETE FROM t; -- done";
  // Gives both the pieces a run sends and their risk, judged piece by piece.
  const auto run = assess_sql_run(text, SqlDialect::Postgres);
  // The piece of a comment only is the text's (and the editor's), but the run sends it not.
  EXPECT_EQ(run.statements, (std::vector<std::string>{"SELECT 1", "\u2028DELETE FROM t"}));
  // Two verdicts for two pieces: the comment-only piece is dropped from the judgement as well as
  // from the pieces sent.
  ASSERT_EQ(run.risk.statements.size(), 2u);
  EXPECT_FALSE(run.risk.statements[0].is_mutating);
  EXPECT_TRUE(run.risk.statements[1].is_mutating);
  // The run's pieces and split_sql_run agree, so either can be used to learn what will be sent.
  EXPECT_EQ(run.statements, split_sql_run(text, SqlDialect::Postgres));
  // The plain splitter keeps the comment-only piece as a third statement, and assess_sql judges it
  // too.
  EXPECT_EQ(split_sql_statements(text, SqlDialect::Postgres).size(), 3u);
  EXPECT_EQ(assess_sql(text, SqlDialect::Postgres).statements.size(), 3u);
  // A MySQL executable comment is code, a piece of markers alone is none; a dash pair alone at
  // the end is a comment to MySQL too.
  EXPECT_EQ(split_sql_run("/*!40101 SET @a = 1 */; /*!*/; SELECT 2; --", SqlDialect::MySql),
            (std::vector<std::string>{"/*!40101 SET @a = 1 */", "SELECT 2"}));
  // The "//" comment runs to the end of the line and takes the following semicolon with it, so
  // only "SELECT 1" is sent.
  EXPECT_EQ(split_sql_run("SELECT 1; // c; # d", SqlDialect::ClickHouse),
            (std::vector<std::string>{"SELECT 1"}));
  // A comment some servers read as code, or one left open, may hold a statement: it is sent,
  // and judged.
  for (const char* text :
       {"/*!/*!/*M!100100 DELETE FROM t*/", "/*M!100100 /*M!100100 DELETE FROM t*/ #",
        "/*!50001 -- x */", "/* DELETE FROM t"}) {
    // Adds the text to any failure inside this iteration of the loop.
    SCOPED_TRACE(text);
    // Each text stays one piece: nested or repeated executable markers, a comment hiding "--", and
    // an unclosed comment.
    EXPECT_EQ(split_sql_run(text, SqlDialect::MySql).size(), 1u);
    // Each piece is judged mutating, since a server may read its comment as a statement.
    EXPECT_TRUE(assess_sql_run(text, SqlDialect::MySql).risk.is_mutating);
  }
  // On ClickHouse the nested comment is sent as its own second piece rather than dropped, matching
  // the NESTED COMMENT verdict in the allow-rule table.
  EXPECT_EQ(split_sql_run("SELECT 1; /* a /* b */ DROP TABLE t */", SqlDialect::ClickHouse).size(),
            2u);
}

// assess_redis is the Redis entry point; the command is upper case here, and " k 1" supplies
// arguments.
TEST(AssessRedis, WritingCommandsOfCurrentServers) {
  // Commands that move, pop, store or run scripts; all of them must count as writes.
  const Words writes = {"SETRANGE",       "GETEX",  "LMOVE",    "BLMOVE",   "RPOPLPUSH",
                        "BRPOPLPUSH",     "LMPOP",  "BLMPOP",   "BLPOP",    "BRPOP",
                        "ZMPOP",          "BZMPOP", "BZPOPMIN", "BZPOPMAX", "ZRANGESTORE",
                        "GEOSEARCHSTORE", "EVAL",   "EVALSHA",  "FCALL",    "XREADGROUP"};
  for (auto& w : writes) {
    // One statement per text, so at(0) throws if the assessment has none.
    auto a = assess_redis(w + " k 1");
    EXPECT_TRUE(a.is_mutating) << w;
    // Exactly one keyword, the command name itself, and no sub-command or argument.
    EXPECT_EQ(a.statements.at(0).matched_keywords, Words{w});
  }
  // The _RO script variants and plain reads, GEOSEARCH among them while GEOSEARCHSTORE above
  // writes, must not be mutating.
  for (const char* r : {"EVAL_RO s 0", "EVALSHA_RO h 0", "FCALL_RO f 0", "GET k", "SCAN 0",
                        "LRANGE l 0 -1", "GEOSEARCH g FROMLONLAT 0 0 BYRADIUS 1 km"})
    EXPECT_FALSE(assess_redis(r).is_mutating) << r;
}

// Tests blanking of quotes and comments. The result must keep one space per blanked character and
// keep newlines, so positions in the stripped text still line up with lines and characters of the
// input.
TEST(StripNoise, KeepsCharactersAndLines) {
  const auto pg = SqlDialect::Postgres, my = SqlDialect::MySql, ch = SqlDialect::ClickHouse,
             sl = SqlDialect::Sqlite;
  // é is one character, so 'é;x' plus the blank after it becomes 7 spaces. The output is 9
  // characters for 9 input characters, and the quoted ';' cannot split a statement.
  EXPECT_EQ(strip_noise("a 'é;x' b", pg), "a" + std::string(7, ' ') + "b");
  EXPECT_EQ(strip_noise("a -- c\nb /* x\ny */ c", pg), "a     \nb     \n     c");
  // On PostgreSQL "//" is not a comment, so the text is returned unchanged.
  EXPECT_EQ(strip_noise("x // c\ny", pg), "x // c\ny");
  // On ClickHouse " // c" becomes 5 blanks and the newline stays.
  EXPECT_EQ(strip_noise("x // c\ny", ch), "x     \ny");
  // The quote inside $t$ ... $t$ opens nothing: " $t$ a'b $t$ " becomes 13 blanks, and " $$ q $$"
  // becomes 8.
  EXPECT_EQ(strip_noise("f $t$ a'b $t$ g $$ q $$", pg), "f             g" + std::string(8, ' '));
  // Standard strings end at the second quote, so "'C:\'" becomes 5 blanks plus the following
  // blank, and x stays.
  EXPECT_EQ(strip_noise("'C:\\' x", pg), "      x");
  // On MySQL the backslash escapes the quote, so the string runs to the end and all 7 characters
  // are blanked.
  EXPECT_EQ(strip_noise("'C:\\' x", my), "       ");
  // PostgreSQL has no back-quoted names: the double quotes pair up differently.
  EXPECT_EQ(strip_noise("`a\"` \"b\"\"c\" -/$", pg), "`a    b  c     ");
  // On SQLite `a"` and "b""c" are both names, the doubled quote staying inside, so indexes 0 to 11
  // are blanked and -/$ stays.
  EXPECT_EQ(strip_noise("`a\"` \"b\"\"c\" -/$", sl), std::string(12, ' ') + "-/$");
  // '#' starts no comment on PostgreSQL.
  EXPECT_EQ(strip_noise("a # b", pg), "a # b");
  // On MySQL '#' starts a comment that ends at the line; the newline and the next line stay.
  EXPECT_EQ(strip_noise("a # b\nc", my), "a    \nc");
  // The E prefix is blanked with its string, and \' stays inside it, so 6 characters become
  // blanks.
  EXPECT_EQ(strip_noise("E'\\'' x", pg), "      x");
  // SQLite's [a'] is a name whose quote opens nothing; 4 characters plus the blank become 5
  // blanks.
  EXPECT_EQ(strip_noise("[a'] x", sl), "     x");
  // The code of an executable comment stays; only its markers are blanked.
  EXPECT_EQ(strip_noise("/*!DELETE FROM t*/", my), "   DELETE FROM t  ");
  EXPECT_EQ(strip_noise("/*M!100100 DELETE*/", my), std::string(10, ' ') + " DELETE  ");
}

// keyword_regex returns something dereferenced to an RE2, so PartialMatch takes *re.
TEST(KeywordRegex, WholeWordCaseInsensitiveLiteral) {
  auto re = keyword_regex("drop");
  // Matching ignores case: "drop" finds DROP.
  EXPECT_TRUE(RE2::PartialMatch("x DROP y", *re));
  // Whole words only: "dropped" has no word boundary after "drop".
  EXPECT_FALSE(RE2::PartialMatch("x dropped y", *re));
  // "+" is escaped, not a repeat, so "a+" fails to match "aaa".
  EXPECT_FALSE(RE2::PartialMatch("aaa", *keyword_regex("a+")));  // meta characters are literal
  EXPECT_TRUE(RE2::PartialMatch("x a+b y", *keyword_regex("a+b")));
  // The SQL keyword table holds 24 patterns in a fixed order, so the table order used for keyword
  // lists is stable.
  ASSERT_EQ(sql_keyword_patterns().size(), 24u);
  // SYSTEM, the ClickHouse statement keyword, is last in that order.
  EXPECT_EQ(sql_keyword_patterns()[23].keyword, "SYSTEM");
  // The same object is returned on each call, so the patterns are built once and references to
  // them stay valid.
  EXPECT_EQ(&sql_keyword_patterns(), &sql_keyword_patterns());
}

// Pins the exact JSON: key names and order, and serverMessage written as null when unset.
TEST(Assess, JsonWritesEveryKey) {
  // Two statements, one read and one DROP, so both forms of a statement appear in the text.
  auto a = assess(EngineKind::Postgres, "SELECT 1; drop table t");
  EXPECT_EQ(json::to_json_text(a),
            R"({"isMutating":true,"statements":[{"statement":"SELECT 1","isMutating":false,)"
            R"("matchedKeywords":[],"serverMessage":null},{"statement":"drop table t",)"
            R"("isMutating":true,"matchedKeywords":["DROP"],"serverMessage":null}]})");
  // A default assessment writes only its two keys with an empty array; no statement means no
  // statement keys.
  EXPECT_EQ(json::to_json_text(RiskAssessment{}), R"({"isMutating":false,"statements":[]})");
  // The server's word on a statement it refused in a read-only trial.
  StatementRisk refused{"SELECT peek()", true, {std::string(kWritesOnTheServer)}};
  // When set, server_message is written as a JSON string in place of null.
  refused.server_message = "cannot execute INSERT in a read-only transaction";
  EXPECT_EQ(json::to_json_text(refused),
            R"j({"statement":"SELECT peek()","isMutating":true,"matchedKeywords":)j"
            R"(["WRITES ON THE SERVER"],"serverMessage":)"
            R"("cannot execute INSERT in a read-only transaction"})");
}

// Must not crash or throw on binary, huge or many-piece input; several checks only need the call
// to return.
TEST(Assess, BadInputNeverCrashes) {
  std::string binary;
  // 65536 bytes of every value from 0 to 255, much of it invalid UTF-8 and including NUL bytes.
  for (int i = 0; i < 1 << 16; ++i) binary += static_cast<char>((i * 7919) & 0xFF);
  // One engine of each family (two SQL dialects, MongoDB and Redis) goes through the same bytes.
  for (auto engine :
       {EngineKind::Postgres, EngineKind::MySql, EngineKind::MongoDb, EngineKind::Redis}) {
    auto a = assess(engine, binary);
    // The result is discarded; the call must only finish.
    json::to_json_text(a);  // excerpts of invalid UTF-8 still write valid JSON
  }
  // One huge statement and a huge number of tiny ones.
  std::string big = "DELETE FROM t WHERE " + std::string(4 << 20, 'a');
  // 4 << 20 is 4194304 trailing characters. The keyword near the start is still found, so length
  // does not stop the match.
  EXPECT_EQ(assess(EngineKind::Sqlite, big).statements.at(0).matched_keywords, Words{"DELETE"});
  std::string many;
  // 50000 statements each closed by ';'. The last ';' opens no empty statement, as in the "only
  // semicolons" row.
  for (int i = 0; i < 50000; ++i) many += "SELECT 1;";
  // Every piece is reported, with no cap on the count.
  EXPECT_EQ(assess(EngineKind::MySql, many).statements.size(), 50000u);
  // Doubled quotes and no closing one: unsure, so mutating.
  EXPECT_TRUE(assess(EngineKind::Postgres, "'''''").is_mutating);
  // An excerpt of only spaces, including U+2003, is empty, so that space counts as blank too.
  EXPECT_EQ(excerpt("  \u2003 "), "");
}

}  // namespace
}  // namespace quorvane::safety

namespace quorvane::safety {
namespace {

// A small catalogue as pg_proc gives it: built-in functions of every volatility, one that runs
// SQL given as text under an IMMUTABLE overload too, and functions of the user's own.
PgFunctionCatalogue sample_functions() {
  // Built fresh on each call, so each test gets its own catalogue.
  PgFunctionCatalogue c;
  // Entries give schema, name and volatility ('i' immutable, 's' stable, 'v' volatile) first.
  // Later fields are set only where a case depends on them: the extension name, defaults and
  // argument types for attribute notation, and the two trailing flags that make pg_switch_wal,
  // pg_rotate_logfile_old and pg_import_system_collations give Reads, Reads and Writes below.
  const PgFunction functions[] = {
      {"pg_catalog", "lower", 'i', true, 1},
      {"pg_catalog", "count", 'i', true, 0},
      {"pg_catalog", "now", 's', true, 0},
      {"pg_catalog", "random", 'v', true, 0},
      {"pg_catalog", "clock_timestamp", 'v', true, 0},
      {"pg_catalog", "lo_create", 'v', true, 1},
      {"pg_catalog", "setval", 'v', true, 2},
      {"pg_catalog", "pg_switch_wal", 'v', true, 0, "", 0, "", false},
      {"pg_catalog", "pg_rotate_logfile_old", 'v', true, 0, "", 0, "", true, false},
      {"pg_catalog", "pg_import_system_collations", 'v', true, 1, "", 0, "regnamespace", true,
       true},
      {"pg_catalog", "plpgsql_call_handler", 'v', true, 0, "plpgsql", 0, ""},
      {"pg_catalog", "pg_terminate_backend", 'v', true, 2},
      {"pg_catalog", "ts_rewrite", 'i', true, 3},
      {"pg_catalog", "ts_rewrite", 'v', true, 2},
      {"pg_catalog", "generate_series", 'i', true, 2},
      {"pg_catalog", "numeric", 'i', true, 2},
      {"pg_catalog", "varchar", 'i', true, 3},
      {"pg_catalog", "left", 'i', true, 2},
      {"public", "bump", 'v', false, 0},
      {"public", "tag", 'i', false, 1},
      {"public", "row_touch", 'v', false, 1},
      {"public", "dblink_exec", 'v', false, 2},
      {"ext", "ext_write", 'v', true, 0, "ext"},
      // Table-sample methods are functions too, VOLATILE ones.
      {"pg_catalog", "system", 'v', true, 1, "", 0, "internal"},
      {"pg_catalog", "bernoulli", 'v', true, 1, "", 0, "internal"},
      // Called by attribute notation too: one argument, the others with defaults.
      {"pg_catalog", "pg_advisory_lock", 'v', true, 1, "", 0, "int8"},
      {"public", "w_def", 'v', false, 2, "", 1, "t,int4"},
      {"public", "w_two", 'v', false, 2, "", 0, "t,int4"},
      // Extension functions: known to read whatever their label, or writing whatever it is.
      {"public", "uuid_generate_v4", 'v', true, 0, "uuid-ossp"},
      {"public", "gen_random_bytes", 'v', true, 1, "pgcrypto", 0, "int4"},
      {"public", "similarity", 'i', true, 2, "pg_trgm", 0, "text,text"},
      // An extension's function as its script defines it, and one an administrator added.
      {"public", "show_trgm", 'i', true, 1, "pg_trgm", 0, "text"},
      {"public", "word_similarity", 'i', true, 2, "pg_trgm", 0, "text,text"},
      {"public", "word_similarity", 'v', true, 2, "pg_trgm", 0, "int8,int8"},
      {"public", "xpath_table", 's', true, 5, "xml2"},
      {"public", "xpath_string", 'i', true, 2, "xml2"},
      // The same name in an extension that is not the one known to read.
      {"other", "digest", 'i', true, 2, "lookalike"},
      {"public", "digest", 'i', true, 2, "pgcrypto", 0, "text,text"},
  };
  // Entries with the same name, such as ts_rewrite, word_similarity and digest, are added side by
  // side as overloads; one overload that may write decides the call.
  for (const auto& f : functions) c.add(f);
  // Returned by value, and the refresh test copies it into a shared_ptr.
  return c;
}

// Three outcomes a call can have: it reads, it writes but the read-only session stops it, or it
// writes even there.
enum class CallVerdict { Reads, GuardedByReadOnly, Writes };

// Reduces an assessment to a CallVerdict: not mutating gives Reads; mutating gives Writes where
// refused_on_read_only holds and GuardedByReadOnly otherwise.
CallVerdict call_verdict_of(const RiskAssessment& a) {
  if (!a.is_mutating) return CallVerdict::Reads;
  return refused_on_read_only(a) ? CallVerdict::Writes : CallVerdict::GuardedByReadOnly;
}

// Each text is judged against sample_functions by assess_pg, and the verdict is compared.
TEST(AssessPg, FunctionCallsByTheServersCatalogue) {
  // Built once and shared by every case, which only reads it.
  const PgFunctionCatalogue functions = sample_functions();
  // One row: a text and the verdict its calls must give.
  struct Case {
    std::string text;
    CallVerdict verdict;
  };
  // A SQL string for ts_rewrite to run, with a lo_create call buried in it: the call must count
  // even though it sits in a literal.
  const std::string hidden = "'SELECT ''a''::tsquery, ''b''::tsquery FROM (SELECT lo_create(0)) x'";
  // Rows group the rules. IMMUTABLE, STABLE and listed volatile functions read. Other volatile
  // built-ins write in any spelling or qualification. Unknown names write, and so do three-part
  // names with more than one dot. Functions that run SQL from text write. User VOLATILE functions
  // are guarded. Attribute notation counts as a call only where one argument suffices. TABLESAMPLE
  // methods are not calls. Column lists and type modifiers are not calls either.
  const Case cases[] = {
      // IMMUTABLE and STABLE read; the volatile built-ins on the short list read.
      {"SELECT lower('A'), now(), count(*) FROM t", CallVerdict::Reads},
      {"SELECT random(), clock_timestamp(), tag(1)", CallVerdict::Reads},
      {"SELECT * FROM generate_series(1, 3) g(i)", CallVerdict::Reads},
      {"SELECT * FROM t AS x(a, b)", CallVerdict::Reads},
      {"WITH x(a) AS (SELECT 1), y (b) AS MATERIALIZED (SELECT 2) SELECT * FROM x, y",
       CallVerdict::Reads},
      {"SELECT coalesce(1, 2), greatest(1, 2), left('ab', 1) FROM t LEFT JOIN (SELECT 1) s ON "
       "true",
       CallVerdict::Reads},
      {"SELECT CAST(1 AS numeric(10, 2)), 'a'::varchar(3), 1::character varying(4)",
       CallVerdict::Reads},
      {"SELECT exists (SELECT 1), 1 IN (1, 2), ARRAY(SELECT 1), ROW(1, 2)", CallVerdict::Reads},
      {"COPY (SELECT lower(a) FROM t) TO STDOUT (FORMAT csv)", CallVerdict::Reads},
      {"EXPLAIN (ANALYZE, COSTS off) SELECT lower('a')", CallVerdict::Reads},
      // Every other volatile built-in writes, however its name is written.
      {"SELECT lo_create(0)", CallVerdict::Writes},
      {"SELECT LO_Create (0)", CallVerdict::Writes},
      {"SELECT lo_create/**/(0)", CallVerdict::Writes},
      {"SELECT \"lo_create\"(0)", CallVerdict::Writes},
      {"SELECT pg_catalog.lo_create(0)", CallVerdict::Writes},
      {"SELECT \"pg_catalog\" . \"lo_create\"(0)", CallVerdict::Writes},
      {"SELECT qvtest.pg_catalog.lo_create(0)", CallVerdict::Writes},
      {"SELECT U&\"lo\\005fcreate\"(0)", CallVerdict::Writes},
      {"SELECT U&\"lo!005fcreate\" UESCAPE '!'(0)", CallVerdict::Writes},
      {"SELECT u&\"lo#005Fcreate\" uescape '#' (0)", CallVerdict::Writes},
      {"SELECT U&\"s!0065tval\" UESCAPE '!'('ro_s', 500)", CallVerdict::Writes},
      // A function the login may not execute can only fail, confirmed or not.
      {"SELECT pg_switch_wal(), pg_catalog.pg_switch_wal()", CallVerdict::Reads},
      // One that refuses all but a superuser reads for a login that is none, not for one.
      {"SELECT pg_rotate_logfile_old()", CallVerdict::Reads},
      {"SELECT pg_import_system_collations('public')", CallVerdict::Writes},
      {"SELECT plpgsql_call_handler()", CallVerdict::Reads},
      {"SELECT pg_terminate_backend(1)", CallVerdict::Writes},
      {"SELECT ext_write()", CallVerdict::Writes},  // an extension's function is the server's own
      // A name the server has not got, or that cannot be read with certainty, writes.
      {"SELECT \"LO_CREATE\"(0)", CallVerdict::Writes},
      {"SELECT no_such_function(1)", CallVerdict::Writes},
      {"SELECT public.lower('a')", CallVerdict::Writes},
      {"SELECT U&\"lo!005fcreate\" UESCAPE 'ab'(0)", CallVerdict::Writes},
      {"SELECT U&\"lo\\zzzzcreate\"(0)", CallVerdict::Writes},
      {"SELECT a.b.c.d(1)", CallVerdict::Writes},
      // Functions that run SQL given as text write whatever their volatility.
      {"SELECT ts_rewrite('a'::tsquery, " + hidden + ")", CallVerdict::Writes},
      {"SELECT ts_rewrite('a'::tsquery, 'a'::tsquery, 'b'::tsquery)", CallVerdict::Writes},
      {"SELECT dblink_exec('x', 'DELETE FROM t')", CallVerdict::Writes},
      // Through every route a query takes.
      {"EXPLAIN ANALYZE SELECT lo_create(0)", CallVerdict::Writes},
      {"EXPLAIN SELECT lo_create(0)", CallVerdict::Writes},
      {"WITH x AS (SELECT lo_create(0)) SELECT * FROM x", CallVerdict::Writes},
      {"VALUES (lo_create(0))", CallVerdict::Writes},
      {"DECLARE c CURSOR FOR SELECT lo_create(0)", CallVerdict::Writes},
      {"COPY (SELECT lo_create(0)) TO STDOUT", CallVerdict::Writes},
      {"SELECT * FROM t WHERE (lo_create(0) > 0)", CallVerdict::Writes},
      // The user's own VOLATILE functions: the read-only session stops their writes.
      {"SELECT bump()", CallVerdict::GuardedByReadOnly},
      {"SELECT public.bump(), tag(2)", CallVerdict::GuardedByReadOnly},
      {"SELECT t.row_touch FROM t", CallVerdict::GuardedByReadOnly},
      // Attribute notation calls what one argument calls, the server's own functions too.
      {"SELECT t.w_def FROM t", CallVerdict::GuardedByReadOnly},
      {"SELECT a FROM t WHERE t.w_def IS NOT NULL", CallVerdict::GuardedByReadOnly},
      {"SELECT (t).w_def FROM t", CallVerdict::GuardedByReadOnly},
      {"SELECT (4243::bigint).pg_advisory_lock", CallVerdict::Writes},
      {"SELECT t.pg_advisory_lock FROM t", CallVerdict::Writes},
      {"SELECT t.w_two, t.lower, t.left, t.system, s.t.a FROM t", CallVerdict::Reads},
      {"SELECT 1::public.w_def, CAST(1 AS public.w_def)", CallVerdict::Reads},  // a type
      {"SELECT bump(), lo_create(0)", CallVerdict::Writes},
      {"SELECT bump() FROM t FOR UPDATE", CallVerdict::Writes},
      // A table-sample method is no call; its arguments are.
      {"SELECT count(*) FROM t TABLESAMPLE SYSTEM (100)", CallVerdict::Reads},
      {"SELECT * FROM t TABLESAMPLE bernoulli (10) REPEATABLE (1) AS s", CallVerdict::Reads},
      {"SELECT * FROM t TABLESAMPLE SYSTEM (lo_create(0))", CallVerdict::Writes},
      {"SELECT * FROM t TABLESAMPLE SYSTEM (1) REPEATABLE (bump())",
       CallVerdict::GuardedByReadOnly},
      {"SELECT system(1)", CallVerdict::Writes},
      // Extensions' functions by the short list alone.
      {"SELECT uuid_generate_v4(), gen_random_bytes(4), similarity('a', 'b')", CallVerdict::Reads},
      {"SELECT public.digest('a', 'sha1')", CallVerdict::Reads},
      {"SELECT digest('a', 'sha1')", CallVerdict::Writes},  // one of them may be lookalike's
      {"SELECT show_trgm('abc'), similarity('a', 'b')", CallVerdict::Reads},
      {"SELECT word_similarity('a', 'b')", CallVerdict::Writes},  // one was added to pg_trgm
      {"SELECT xpath_string('<a/>', '/a')", CallVerdict::Writes},
      {"SELECT * FROM xpath_table('k', 'd', '(SELECT 1 AS k, (lo_create(0))::text AS d) x', "
       "'/a', 'true') AS t(k int, a text)",
       CallVerdict::Writes},
      {"SELECT ext_write()", CallVerdict::Writes},
      // A name the catalogue lacks counts as writing whatever word stands before it...
      {"SELECT 'x' LIKE no_such()", CallVerdict::Writes},
      {"SELECT 'x' NOT ILIKE no_such()", CallVerdict::Writes},
      {"SELECT 'x' SIMILAR TO no_such()", CallVerdict::Writes},
      {"SELECT * FROM t FETCH FIRST no_such() ROWS ONLY", CallVerdict::Writes},
      {"SELECT lower(VARIADIC no_such())", CallVerdict::Writes},
      {"SELECT no_such(1) AS x", CallVerdict::Writes},
      {"SELECT no_such(1) AS x(a)", CallVerdict::Writes},
      {"SELECT 1 FROM t WHERE a IN (b, c LIKE no_such())", CallVerdict::Writes},
      // ... but where the grammar allows no call: column lists and type modifiers.
      {"SELECT * FROM t x(a, b)", CallVerdict::Reads},
      {"SELECT * FROM s.t x(a) JOIN u y(b) ON true, v z(c)", CallVerdict::Reads},
      {"SELECT * FROM generate_series(1, 2) WITH ORDINALITY o(a, n)", CallVerdict::Reads},
      {"WITH RECURSIVE r(n) AS (SELECT 1) SELECT * FROM r", CallVerdict::Reads},
      {"WITH x(a) AS NOT MATERIALIZED (SELECT 1) SELECT * FROM x", CallVerdict::Reads},
      {"SELECT * FROM (SELECT 1) q(a)", CallVerdict::Reads},
      {"SELECT * FROM \"T\" x(a)", CallVerdict::Reads},
      {"COPY t(a, b) TO STDOUT", CallVerdict::Reads},
      {"SELECT * FROM generate_series(1, 2) AS g(k int, a mytype(3))", CallVerdict::Reads},
  };
  // The same text goes through two entry points, which must agree.
  for (const auto& c : cases) {
    std::vector<std::string> called;
    // called receives the function names read from this text; here it is filled but not checked.
    const RiskAssessment a = assess_pg(c.text, functions, &called);
    EXPECT_EQ(call_verdict_of(a), c.verdict) << c.text;
    // assess_pg_run with no name list must give the very same risk as assess_pg, so a run judges
    // text the way the preview does.
    EXPECT_EQ(assess_pg_run(c.text, functions, nullptr).risk, a) << c.text;
  }
  // Every name called is noted once, to be read again: also those the catalogue has.
  std::vector<std::string> called;
  // no_such appears twice, the quoted "No Such" keeps its case, t.a may be attribute notation, and
  // x(b) is a column list.
  assess_pg("SELECT no_such(1), \"No Such\"(2), no_such(3), lower('a'), t.a FROM t x(b)", functions,
            &called);
  // Each name is listed once, in order of first appearance. Names the catalogue already has, lower
  // among them, are listed too, and so are names that turn out not to be calls.
  EXPECT_EQ(called, (Words{"no_such", "No Such", "lower", "a", "x"}));
  // The U& name with UESCAPE '!' is matched under its plain upper-case name, so the keyword does
  // not depend on the spelling.
  EXPECT_EQ(assess_pg("SELECT U&\"lo!005fcreate\" UESCAPE '!'(0)", functions, nullptr)
                .statements.at(0)
                .matched_keywords,
            Words{"LO_CREATE"});
}

// What another session made, replaced or overloaded since the catalogue was read is judged by
// the catalogue brought up to date for the names a text calls.
TEST(AssessPg, RefreshedNamesReplaceWhatWasRead) {
  // The catalogue as first read; shared so the refreshed one can build on it.
  auto read = std::make_shared<PgFunctionCatalogue>(sample_functions());
  // Entries read again for a few names: new ones, and new bodies or overloads of old ones.
  PgFunctionCatalogue fresh;
  fresh.add({"public", "tag", 'v', false, 1});    // replaced with a VOLATILE body
  fresh.add({"public", "lower", 'v', false, 2});  // an overload in another schema
  fresh.add({"public", "made_later", 'i', false, 0});
  // For the four listed names the entries from fresh replace those in read. Listed names fresh
  // lacks, bump here, count as dropped, and unlisted names keep what read had.
  const PgFunctionCatalogue now(read, {"tag", "lower", "made_later", "bump"}, fresh);
  struct Case {
    std::string text;
    // Verdicts with the catalogue as read and with the refreshed one.
    CallVerdict before, after;
  };
  // tag is now VOLATILE and lower has a volatile public overload, so both become guarded.
  // pg_catalog.lower is gone from the refreshed list of lower and so writes. made_later now exists
  // and reads. bump was dropped and writes. now() was not listed and stays as it was.
  const Case cases[] = {
      {"SELECT tag(1)", CallVerdict::Reads, CallVerdict::GuardedByReadOnly},
      {"SELECT lower('A')", CallVerdict::Reads, CallVerdict::GuardedByReadOnly},
      {"SELECT pg_catalog.lower('A')", CallVerdict::Reads, CallVerdict::Writes},  // dropped there
      {"SELECT made_later()", CallVerdict::Writes, CallVerdict::Reads},
      {"SELECT bump()", CallVerdict::GuardedByReadOnly, CallVerdict::Writes},  // dropped
      {"SELECT now()", CallVerdict::Reads, CallVerdict::Reads},  // not read again: as it was
  };
  // The same text is judged twice, once per catalogue.
  for (const auto& c : cases) {
    EXPECT_EQ(call_verdict_of(assess_pg(c.text, *read, nullptr)), c.before) << c.text;
    EXPECT_EQ(call_verdict_of(assess_pg(c.text, now, nullptr)), c.after) << c.text;
  }
}

// Without the server's catalogue (the preview) the known writing functions still count, in
// every spelling, and the role cannot be changed.
TEST(AssessPg, WithoutCatalogue) {
  // The role and authorisation changes use SET LOCAL, doubled SESSION and lower-case DEFAULT
  // forms.
  for (const char* text :
       {"SELECT U&\"lo!005fcreate\" UESCAPE '!'(0)",
        "SELECT U&\"s!0065tval\" UESCAPE '!'('ro_s', 500)",
        "SELECT ts_rewrite('a'::tsquery, 'SELECT 1')", "SET LOCAL SESSION AUTHORIZATION qv",
        "SET SESSION SESSION AUTHORIZATION qv", "set local session authorization default"}) {
    // assess_sql has no catalogue, so only the built-in lists of writing functions and statements
    // apply.
    const RiskAssessment a = assess_sql(text, SqlDialect::Postgres);
    EXPECT_TRUE(a.is_mutating) << text;
    // Each text must also count as refused on a read-only session, not merely mutating.
    EXPECT_TRUE(refused_on_read_only(a)) << text;
  }
}

}  // namespace
}  // namespace quorvane::safety
