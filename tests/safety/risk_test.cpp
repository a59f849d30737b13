#include "safety/risk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::safety {
namespace {

using connectors::EngineKind;
using Words = std::vector<std::string>;

// One expected statement: display text and keywords (mutating exactly when keywords exist).
struct Expected {
  std::string statement;
  Words keywords;
};

struct Case {
  const char* name;
  EngineKind engine;
  std::string text;
  std::vector<Expected> statements;
};

RiskAssessment expected_of(const std::vector<Expected>& list) {
  RiskAssessment a;
  for (auto& e : list) {
    a.statements.push_back({e.statement, !e.keywords.empty(), e.keywords});
    a.is_mutating = a.is_mutating || !e.keywords.empty();
  }
  return a;
}

TEST(Assess, Table) {
  const auto PG = EngineKind::Postgres, MY = EngineKind::MySql, SL = EngineKind::Sqlite,
             CH = EngineKind::ClickHouse, MG = EngineKind::MongoDb, RD = EngineKind::Redis;
  const std::string long_stmt = "SELECT " + std::string(200, 'x');
  const std::vector<Case> cases = {
      // SQL
      {"empty", PG, "", {}},
      {"only semicolons", PG, " ;; ;\n ", {}},
      {"select", PG, "SELECT * FROM t", {{"SELECT * FROM t", {}}}},
      {"for update", MY, "select * from t for update", {{"select * from t for update", {"UPDATE"}}}},
      {"replace function", SL, "SELECT replace(a, 'x', 'y') FROM t",
       {{"SELECT replace(a, 'x', 'y') FROM t", {"REPLACE"}}}},
      {"show create", MY, "SHOW CREATE TABLE t", {{"SHOW CREATE TABLE t", {"CREATE"}}}},
      {"whole words only", PG, "SELECT create_date FROM updates",
       {{"SELECT create_date FROM updates", {}}}},
      {"keyword in quotes and comments", PG,
       "SELECT 'DELETE', \"delete\" -- delete\n/* DROP */ FROM t",
       {{"SELECT 'DELETE', \"delete\" -- delete\n/* DROP */ FROM t", {}}}},
      {"keyword in // comment", PG, "SELECT 1 // drop it", {{"SELECT 1 // drop it", {}}}},
      {"table order, once each", PG,
       "update x set a=1; INSERT INTO t SELECT * FROM s WHERE a IN (SELECT 1) AND insert",
       {{"update x set a=1", {"UPDATE"}},
        {"INSERT INTO t SELECT * FROM s WHERE a IN (SELECT 1) AND insert", {"INSERT"}}}},
      {"both in one statement", PG, "INSERT INTO t SELECT 1; UPDATE t SET a = 2",
       {{"INSERT INTO t SELECT 1", {"INSERT"}}, {"UPDATE t SET a = 2", {"UPDATE"}}}},
      {"insert and update in table order", PG, "WITH u AS (UPDATE t SET a=1) INSERT INTO s VALUES (1)",
       {{"WITH u AS (UPDATE t SET a=1) INSERT INTO s VALUES (1)", {"INSERT", "UPDATE"}}}},
      {"select then drop", CH, "SELECT 1; DROP TABLE t;",
       {{"SELECT 1", {}}, {"DROP TABLE t", {"DROP"}}}},
      {"long statement excerpt", PG, long_stmt,
       {{long_stmt.substr(0, 160) + "\u2026", {}}}},
      {"excerpt counts characters", PG, "SELECT '" + std::string(200, 'e') + "'",
       {{"SELECT '" + std::string(152, 'e') + "\u2026", {}}}},
      // Backslashes end nothing in standard strings: the write after the literal is seen.
      {"backslash literal on postgres", PG, "SELECT 'C:\\'; DELETE FROM t",
       {{"SELECT 'C:\\'", {}}, {"DELETE FROM t", {"DELETE"}}}},
      {"backslash literal on sqlite", SL, "SELECT 'C:\\'; DELETE FROM t",
       {{"SELECT 'C:\\'", {}}, {"DELETE FROM t", {"DELETE"}}}},
      {"backslash escape on mysql", MY, "SELECT 'C:\\'; DELETE FROM t'",
       {{"SELECT 'C:\\'; DELETE FROM t'", {}}}},
      {"tagged dollar body blanked", PG,
       "CREATE FUNCTION f() RETURNS int AS $fn$ BEGIN DELETE FROM t; RETURN 1; END $fn$ LANGUAGE plpgsql; SELECT f()",
       {{"CREATE FUNCTION f() RETURNS int AS $fn$ BEGIN DELETE FROM t; RETURN 1; END $fn$ LANGUAGE plpgsql",
         {"CREATE"}},
        {"SELECT f()", {}}}},
      {"untagged dollar body blanked", PG, "SELECT $$ drop ; $$",
       {{"SELECT $$ drop ; $$", {}}}},
      // Display texts follow the statements, whatever the quotes before them hold.
      {"display aligned after quoted semicolon", PG, "SELECT 'a;b'; DELETE FROM t",
       {{"SELECT 'a;b'", {}}, {"DELETE FROM t", {"DELETE"}}}},
      {"mysql hash comment ends at the line", MY, "SELECT 1 # it's\nDELETE FROM t",
       {{"SELECT 1 # it's\nDELETE FROM t", {"DELETE"}}}},
      {"unterminated quote swallows the rest", PG, "SELECT 'x; DROP TABLE t",
       {{"SELECT 'x; DROP TABLE t", {}}}},
      {"unterminated comment swallows the rest", PG, "SELECT 1; /* DROP TABLE t",
       {{"SELECT 1", {}}}},
      // MongoDB
      {"mongo find", MG, "db.users.find({a: 1})", {{"db.users.find({a: 1})", {}}}},
      {"mongo insertOne", MG, "db.users.insertOne({a: 1})",
       {{"db.users.insertOne({a: 1})", {"insertOne"}}}},
      {"mongo runCommand", MG, "db.runCommand({ping: 1})", {{"db.runCommand({ping: 1})", {"runCommand"}}}},
      {"mongo name in string", MG, "db.c.find({op: \"deleteMany\", b: 'drop'})",
       {{"db.c.find({op: \"deleteMany\", b: 'drop'})", {}}}},
      {"mongo escaped quote", MG, "db.c.find({a: 'it\\'s'}); db.c.drop()",
       {{"db.c.find({a: 'it\\'s'})", {}}, {"db.c.drop()", {"drop"}}}},
      {"mongo table order", MG, "db.c.deleteOne({}) || db.c.insertOne({})",
       {{"db.c.deleteOne({}) || db.c.insertOne({})", {"insertOne", "deleteOne"}}}},
      // Redis
      {"redis get", RD, "GET a", {{"GET a", {}}}},
      {"redis lower-case set", RD, "set a 1", {{"set a 1", {"SET"}}}},
      {"redis config get", RD, "CONFIG GET maxmemory", {{"CONFIG GET maxmemory", {}}}},
      {"redis config set", RD, "config set maxmemory 1", {{"config set maxmemory 1", {"CONFIG"}}}},
      {"redis client alone", RD, "CLIENT", {{"CLIENT", {"CLIENT"}}}},
      {"redis client list", RD, "client list", {{"client list", {}}}},
      {"redis lines and comments", RD, "GET a; DEL a\n# FLUSHALL\r\nXINFO STREAM s",
       {{"GET a", {}}, {"DEL a", {"DEL"}}, {"XINFO STREAM s", {}}}},
      {"redis publish reads", RD, "PUBLISH ch hi", {{"PUBLISH ch hi", {}}}},
      {"redis empty", RD, " \n# only\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assess(c.engine, c.text), expected_of(c.statements)) << c.name;
  }
}

TEST(AssessRedis, WritingCommandsOfCurrentServers) {
  const Words writes = {"SETRANGE", "GETEX", "LMOVE", "BLMOVE", "RPOPLPUSH", "BRPOPLPUSH",
                        "LMPOP", "BLMPOP", "BLPOP", "BRPOP", "ZMPOP", "BZMPOP", "BZPOPMIN",
                        "BZPOPMAX", "ZRANGESTORE", "GEOSEARCHSTORE", "EVAL", "EVALSHA",
                        "FCALL", "XREADGROUP"};
  for (auto& w : writes) {
    auto a = assess_redis(w + " k 1");
    EXPECT_TRUE(a.is_mutating) << w;
    EXPECT_EQ(a.statements.at(0).matched_keywords, Words{w});
  }
  for (const char* r : {"EVAL_RO s 0", "EVALSHA_RO h 0", "FCALL_RO f 0", "GET k", "SCAN 0",
                        "LRANGE l 0 -1", "GEOSEARCH g FROMLONLAT 0 0 BYRADIUS 1 km"})
    EXPECT_FALSE(assess_redis(r).is_mutating) << r;
}

TEST(StripNoise, KeepsCharactersAndLines) {
  NoiseRules pg = noise_rules(SqlDialect::Postgres);
  EXPECT_EQ(strip_noise("a 'é;x' b", pg), "a" + std::string(7, ' ') + "b");
  EXPECT_EQ(strip_noise("a -- c\nb /* x\ny */ c", pg), "a     \nb     \n     c");
  EXPECT_EQ(strip_noise("x // c\ny", pg), "x     \ny");
  EXPECT_EQ(strip_noise("f $t$ a'b $t$ g $$ q $$", pg), "f             g" + std::string(8, ' '));
  EXPECT_EQ(strip_noise("'C:\\' x", pg), "      x");
  EXPECT_EQ(strip_noise("'C:\\' x", noise_rules(SqlDialect::MySql)), "       ");
  EXPECT_EQ(strip_noise("`a\"` \"b\"\"c\" -/$", pg), std::string(12, ' ') + "-/$");
  EXPECT_EQ(strip_noise("a # b", pg), "a # b");
  EXPECT_EQ(strip_noise("a # b\nc", noise_rules(SqlDialect::MySql)), "a    \nc");
}

TEST(KeywordRegex, WholeWordCaseInsensitiveLiteral) {
  auto re = keyword_regex("drop");
  EXPECT_TRUE(RE2::PartialMatch("x DROP y", *re));
  EXPECT_FALSE(RE2::PartialMatch("x dropped y", *re));
  EXPECT_FALSE(RE2::PartialMatch("aaa", *keyword_regex("a+")));  // meta characters are literal
  EXPECT_TRUE(RE2::PartialMatch("x a+b y", *keyword_regex("a+b")));
  ASSERT_EQ(sql_keyword_patterns().size(), 24u);
  EXPECT_EQ(sql_keyword_patterns()[23].keyword, "SYSTEM");
  EXPECT_EQ(&sql_keyword_patterns(), &sql_keyword_patterns());
}

TEST(Assess, JsonWritesEveryKey) {
  auto a = assess(EngineKind::Postgres, "SELECT 1; drop table t");
  EXPECT_EQ(json::to_json_text(a),
            R"({"isMutating":true,"statements":[{"statement":"SELECT 1","isMutating":false,)"
            R"("matchedKeywords":[]},{"statement":"drop table t","isMutating":true,)"
            R"("matchedKeywords":["DROP"]}]})");
  EXPECT_EQ(json::to_json_text(RiskAssessment{}), R"({"isMutating":false,"statements":[]})");
}

TEST(Assess, BadInputNeverCrashes) {
  std::string binary;
  for (int i = 0; i < 1 << 16; ++i) binary += static_cast<char>((i * 7919) & 0xFF);
  for (auto engine : {EngineKind::Postgres, EngineKind::MySql, EngineKind::MongoDb,
                      EngineKind::Redis}) {
    auto a = assess(engine, binary);
    json::to_json_text(a);  // excerpts of invalid UTF-8 still write valid JSON
  }
  // One huge statement and a huge number of tiny ones.
  std::string big = "SELECT " + std::string(4 << 20, 'a') + " DELETE";
  EXPECT_EQ(assess(EngineKind::Sqlite, big).statements.at(0).matched_keywords, Words{"DELETE"});
  std::string many;
  for (int i = 0; i < 50000; ++i) many += "SELECT 1;";
  EXPECT_EQ(assess(EngineKind::MySql, many).statements.size(), 50000u);
  EXPECT_FALSE(assess(EngineKind::Postgres, "'''''").is_mutating);
  EXPECT_EQ(excerpt("  \u2003 "), "");
}

}  // namespace
}  // namespace quorvane::safety
