// The Redis and MongoDB rules: the text read as the connectors read it, each command judged by
// what it does (Redis: the command flags, here Redis 7.0's; MongoDB: the decoded request).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "safety/risk.h"
#include "safety/risk_mongo.h"
#include "safety/risk_redis.h"

namespace quorvane::safety {
namespace {

using Words = std::vector<std::string>;

TEST(ReadRedisCommands, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Words> commands;
  };
  const Case cases[] = {
      {"lines and semicolons",
       "SET a 1; GET a\n# comment\nINCR b",
       {{"SET", "a", "1"}, {"GET", "a"}, {"INCR", "b"}}},
      {"crlf", "GET a\r\nGET b\r\n", {{"GET", "a"}, {"GET", "b"}}},
      {"a semicolon inside quotes", "GET \"a;b\"", {{"GET", "a;b"}}},
      {"a line feed inside quotes", "SET k 'x\ny'; GET k", {{"SET", "k", "x\ny"}, {"GET", "k"}}},
      {"a comment ends at a semicolon", "# note; DEL k", {{"DEL", "k"}}},
      {"quotes inside a comment are no quotes", "# it's\nGET a", {{"GET", "a"}}},
      {"a hash inside a command", "GET a#b", {{"GET", "a#b"}}},
      {"only separators and blanks", "  \n ; ;\n", {}},
      {"unicode blanks around and between",
       "\u00a0GET\u2028a\u3000b;\u2029DEL\u000bc",
       {{"GET", "a", "b"}, {"DEL", "c"}}},
      {"quoted command name", "\"SET\" k v", {{"SET", "k", "v"}}},
      {"quotes in the middle of a word", "S\"E\"T k", {{"SET", "k"}}},
      {"empty quoted word", "GET \"\"", {{"GET", ""}}},
      {"escaped quote", "GET 'it\\'s'", {{"GET", "it's"}}},
      {"other backslashes stay", "GET \"a\\nb\"", {{"GET", "a\\nb"}}},
  };
  for (const auto& c : cases) {
    std::vector<Words> got;
    for (const auto& line : read_redis_commands(c.text)) {
      EXPECT_FALSE(line.error) << c.name << ": " << *line.error;
      got.push_back(line.words);
    }
    EXPECT_EQ(got, c.commands) << c.name;
  }
}

TEST(ReadRedisCommands, OpenQuoteTakesTheRest) {
  auto lines = read_redis_commands("GET a; SET k \"x;\nDEL b");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].words, (Words{"GET", "a"}));
  EXPECT_EQ(lines[1].error, "unterminated quote in command: SET k \"x;\nDEL b");
  EXPECT_TRUE(lines[1].words.empty());
  EXPECT_EQ(lines[1].text, "SET k \"x;\nDEL b");
}

// Redis 7.0's own flags decide; the texts the earlier rules got wrong are among the rows.
TEST(RedisCommandWrites, ByRedis70Flags) {
  struct Case {
    std::string text;
    bool writes;
  };
  const Case cases[] = {
      // Written, or acting on the server, though no list of writing commands named them.
      {"PFDEBUG TODENSE hll", true},
      {"SYNC", true},
      {"PSYNC ? -1", true},
      {"MODULE LOAD /tmp/x.so", true},
      {"SLOWLOG RESET", true},
      {"REPLCONF listening-port 1", true},
      {"MONITOR", true},
      {"CONFIG SET maxmemory 1", true},
      {"CLIENT KILL ID 7", true},
      {"ACL SETUSER u on", true},
      // Readonly by its flags, but its key spec says RW: a stale count is written.
      {"PFCOUNT hll", true},
      {"SORT lst STORE dst", true},
      {"sort lst by w_* store dst", true},
      {"EVAL \"return 1\" 0", true},
      {"SCRIPT FLUSH", true},
      {"FUNCTION KILL", true},
      {"CLIENT", true},
      {"CLIENT KILL ID 1", true},
      // Flagged pubsub, not write: a message reaches every subscriber.
      {"PUBLISH ch hi", true},
      {"spublish ch hi", true},
      {"NOSUCHCMD", true},
      {"XINFO NOSUCH", true},
      {"\"\"", true},
      {"SET k v", true},
      {"'del' k", true},
      // Reads that were refused.
      {"SORT lst ALPHA", false},
      {"SORT lst BY nosort LIMIT 0 5", false},
      {"XINFO HELP", false},
      {"GET \"a;b\"", false},
      // Reads by the server's flags.
      {"KEYS user:*", false},
      {"get k", false},
      {"EVAL_RO \"return 1\" 0", false},
      {"OBJECT ENCODING k", false},
      {"CLIENT ID", false},
      {"MULTI", false},
      {"PING", false},
      // Sub-commands that only read, and INFO, though the server calls them admin or dangerous.
      {"INFO", false},
      {"info memory", false},
      {"CONFIG GET maxmemory", false},
      {"CLIENT LIST", false},
      {"CLIENT GETNAME", false},
      {"CLIENT INFO", false},
      {"SLOWLOG GET 1", false},
      {"SLOWLOG LEN", false},
      {"ACL LIST", false},
      {"ACL GETUSER default", false},
      {"ACL USERS", false},
      {"CLUSTER INFO", false},
      {"CLUSTER NODES", false},
      {"LATENCY LATEST", false},
      {"MEMORY STATS", false},
      {"XINFO STREAM s", false},
      {"SCRIPT EXISTS abc", false},
      {"FUNCTION LIST", false},
      {"LASTSAVE", false},
      {"ROLE", false},
      {"MODULE LIST", false},
      {"MODULE UNLOAD m", true},
      {"COMMAND", false},
      {"COMMAND COUNT", false},
      {"COMMAND DOCS get", false},
      {"ACL LOG", false},
      {"acl log 10", false},
      {"ACL LOG RESET", true},
      {"LATENCY HISTOGRAM get", false},
      {"ACL DRYRUN qv get k", false},
      {"CLUSTER COUNT-FAILURE-REPORTS abc", false},
      {"LATENCY RESET", true},
      // BITFIELD reads with GET alone (OVERFLOW only shapes writes), whatever its key is called.
      {"BITFIELD k GET u8 0", false},
      {"BITFIELD k OVERFLOW SAT GET u8 0 GET i4 8", false},
      {"bitfield set get u8 0", false},
      {"BITFIELD k SET u8 0 1", true},
      {"BITFIELD k GET u8 0 incrby u8 0 1", true},
  };
  for (const auto& c : cases) {
    auto a = assess_redis(c.text);
    EXPECT_EQ(a.is_mutating, c.writes) << c.text;
  }
  EXPECT_EQ(assess_redis("config set maxmemory 1").statements.at(0).matched_keywords,
            Words{"CONFIG"});
  EXPECT_EQ(assess_redis("GET 'a").statements.at(0).matched_keywords,
            Words{std::string(kUnterminatedQuote)});
}

// The server's table decides for commands the built-in one does not know, and the other way.
TEST(RedisCommandWrites, ByTheTableGiven) {
  RedisCommandTable t;
  t.add("mod.read", kRedisReadonly);
  t.add("mod.write", kRedisWrite);
  t.add("keys", kRedisReadonly | kRedisDangerous);
  t.add("info", kRedisDangerous);
  t.add("lastsave", kRedisAdmin);
  t.add_container("mod.box");
  t.add("mod.box|look", 0);
  // A server that lists no sub-commands (before 7.0) flags SCRIPT as a plain command.
  t.add("script", 0);
  // Readonly by their flags, but a key spec changes the key.
  t.add("pfcount", kRedisReadonly | kRedisKeyWrite);
  t.add("mod.keyed", kRedisReadonly | kRedisKeyWrite);
  // Before 7.0 CONFIG is one admin command; a reading sub-command reads all the same, and one
  // flagged write never does.
  t.add("config", kRedisAdmin);
  t.add_container("client");
  t.add("client|list", kRedisAdmin | kRedisWrite);
  struct Case {
    Words words;
    bool writes;
  };
  const Case cases[] = {
      {{"MOD.READ", "k"}, false},
      {{"mod.write", "k"}, true},
      {{"KEYS", "*"}, false},
      {{"INFO"}, false},
      {{"LASTSAVE"}, false},  // admin by its flags, but it only reads
      {{"GET", "k"}, true},
      {{"MOD.BOX", "look"}, false},
      {{"MOD.BOX"}, true},
      {{"mod.box", "touch"}, true},
      {{"SORT", "k"}, true},  // this table has no SORT_RO
      {{"SCRIPT", "FLUSH"}, true},
      {{"script", "exists", "abc"}, false},
      {{"PFCOUNT", "h"}, true},
      {{"MOD.KEYED", "k"}, true},
      {{"CONFIG", "GET", "x"}, false},
      {{"CONFIG", "SET", "x", "1"}, true},
      {{"CLIENT", "LIST"}, true},  // flagged write by this table
  };
  for (const auto& c : cases)
    EXPECT_EQ(redis_command_writes(c.words, t).has_value(), c.writes) << c.words[0];
}

// ---- MongoDB ----

// The spellings of a stage name a JSON reader decodes to the same key.
const std::vector<std::string>& spellings(const std::string& stage) {
  static const std::vector<std::string> out = {"$out", "\\u0024out", "$\\u006fut",
                                               "\\u0024\\u006f\\u0075\\u0074", "$o\\u0075t"};
  static const std::vector<std::string> merge = {"$merge", "\\u0024merge", "$\\u006derge",
                                                 "$mer\\u0067e"};
  return stage == "$out" ? out : merge;
}

// Every place a pipeline may hold a stage: itself, after other stages, and the pipelines of
// $facet, $lookup and $unionWith, also nested in one another.
std::vector<std::string> pipelines_with(const std::string& stage) {
  std::vector<std::string> out;
  for (const auto& key : spellings(stage)) {
    const std::string s =
        "{\"" + key +
        "\": " + (stage == "$out" ? std::string("\"copy\"") : "{\"into\": \"copy\"}") + "}";
    const std::string wrappers[] = {
        "[" + s + "]",
        "[{\"$match\": {}}, " + s + "]",
        "[{\"$unionWith\": {\"coll\": \"o\"}}, " + s + "]",
        "[{\"$lookup\": {\"from\": \"o\", \"as\": \"x\", \"pipeline\": []}}, " + s + "]",
        "[{\"$facet\": {\"a\": [" + s + "]}}]",
        "[{\"$lookup\": {\"from\": \"o\", \"as\": \"x\", \"pipeline\": [" + s + "]}}]",
        "[{\"$unionWith\": {\"coll\": \"o\", \"pipeline\": [{\"$match\": {}}, " + s + "]}}]",
        "[{\"$facet\": {\"a\": [{\"$lookup\": {\"from\": \"o\", \"as\": \"x\", \"pipeline\": "
        "[{\"$unionWith\": {\"coll\": \"p\", \"pipeline\": [" +
            s + "]}}]}}]}}]",
    };
    for (const auto& w : wrappers) out.push_back("db.src.aggregate(" + w + ")");
  }
  return out;
}

TEST(MongoCallWrites, GeneratedPipelinesWithWritingStages) {
  size_t tried = 0;
  for (const std::string stage : {"$out", "$merge"}) {
    for (const auto& text : pipelines_with(stage)) {
      auto a = assess_mongo_shell(text);
      ASSERT_EQ(a.statements.size(), 1u) << text;
      EXPECT_TRUE(a.is_mutating) << text;
      EXPECT_EQ(a.statements[0].matched_keywords, Words{stage}) << text;
      ++tried;
    }
  }
  EXPECT_EQ(tried, 72u);
}

TEST(MongoCallWrites, Table) {
  struct Case {
    const char* name;
    std::string text;
    Words writes;
  };
  const Case cases[] = {
      {"find", "db.users.find({\"a\": 1})", {}},
      {"a collection named drop", "db.drop.find({})", {}},
      {"a field value $out", R"(db.c.aggregate([{"$project": {"o": "$out"}}]))", {}},
      {"values naming both stages",
       R"(db.c.aggregate([{"$match": {"s": "$merge", "t": "$out"}}]))",
       {}},
      {"a field named like a stage, other case",
       R"(db.c.aggregate([{"$project": {"$OUT": 1}}]))",
       {}},
      {"both stages",
       R"(db.c.aggregate([{"$facet": {"a": [{"$out": "x"}]}}, {"$merge": "y"}]))",
       {"$out", "$merge"}},
      {"insertOne", "db.users.insertOne({})", {"insertOne"}},
      {"drop", "  db.c.drop() ;\n", {"drop"}},
      {"deleteMany with bad arguments still writes", "db.c.deleteMany(nope)", {"deleteMany"}},
      {"an unknown method runs nothing", "db.c.bulkWrite([])", {}},
      {"no call", "show collections", {}},
      {"a pipeline that is not JSON is never sent", "db.c.aggregate([{'$out': 'x'}])", {}},
      {"a method name inside a string", R"(db.c.find({"op": "deleteMany"}))", {}},
  };
  for (const auto& c : cases) {
    auto a = assess_mongo_shell(c.text);
    ASSERT_EQ(a.statements.size(), 1u) << c.name;
    EXPECT_EQ(a.statements[0].matched_keywords, c.writes) << c.name;
    EXPECT_EQ(a.is_mutating, !c.writes.empty()) << c.name;
  }
  EXPECT_EQ(assess_mongo_shell("  \n").statements.size(), 0u);
}

// A pipeline nested deeper than any stack allows is read without recursion.
TEST(MongoCallWrites, DeepNestingIsWalkedWithoutRecursion) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[";
  deep += "{\"$out\": 1}";
  for (int i = 0; i < 100000; ++i) deep += "]";
  EXPECT_TRUE(assess_mongo_shell("db.c.aggregate([" + deep + "])").is_mutating);
}

}  // namespace
}  // namespace quorvane::safety
