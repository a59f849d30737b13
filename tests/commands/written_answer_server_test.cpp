// A run's answer written into memory while its rows arrive (CommandContext::new_answer) is byte
// for byte the answer built from the whole result, on the real servers of all six engines of
// scripts/test-services: small and large results, the row cap, runs of several statements. An
// error after the first rows still answers the error, and a cancel in the middle answers
// cancelled.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "command_fixture.h"

namespace quorvane::commands::testing {
namespace {

// The texts of the statements run on one engine.
struct EngineRuns {
  // Each setup statement is run uncapped, built whole, and must succeed, or check stops before any
  // comparison.
  std::vector<std::string> setup;  // run once, first
  // Compared: each without a cap and with a cap of 500 rows; the first is large enough to be
  // written where it lies (not copied into a string).
  std::vector<std::string> compared;
  // Run once built whole and once written. The written reply must fail, must not be marked
  // written, and must match the whole one's text.
  std::string fails_after_rows;  // its error comes once rows have arrived; empty: none
  // Started in written mode under the token "endless", cancelled after 700 ms, and its answer must
  // carry the code "cancelled".
  std::string endless;           // runs (and sends rows) until it is cancelled; empty: none
  // Run last, built whole; their replies are not looked at.
  std::vector<std::string> teardown;
  // The notices of some compared run hold it (a run of several statements notes each one's
  // rows); empty: none.
  std::string noted;
};

// The statements compared on an engine: `all` (the large result) alone and before and after a
// statement of one row, then `more`.
std::vector<std::string> compared_around(const std::string& all, std::vector<std::string> more) {
  // For all = "SELECT * FROM t" this gives "SELECT * FROM t", then "SELECT * FROM t; SELECT 1 AS
  // one", then "SELECT 1 AS one; SELECT * FROM t". The large result stays at index 0, which check
  // treats as the one that must be written in place and whose counts it checks.
  std::vector<std::string> runs = {all, all + "; SELECT 1 AS one", "SELECT 1 AS one; " + all};
  // The extra statements follow the three, so their indexes start at 3.
  runs.insert(runs.end(), std::make_move_iterator(more.begin()),
              std::make_move_iterator(more.end()));
  return runs;
}

// Every run goes to the connection "db" through start("run_statement"). write_answers_ is set
// before each start, so a run takes whatever mode was set last.
class WrittenAnswer : public CommandFixture {
 protected:
  // The whole reply of a run, written as its rows arrive or built whole after them.
  CommandReply reply(const std::string& sql, uint32_t max_rows, bool written,
                     const std::string& token = "tok") {
    // Stays set after this run, so the endless run in check sets it again itself.
    write_answers_ = written;
    // From check's expectations, maxRows 0 leaves the result uncapped (truncated false, rowCount
    // equal to the rows). Every call shares the token "tok" unless one is given; the endless run
    // uses its own token so cancel_query can name it.
    auto answer = start("run_statement", Json{{"connectionId", "db"},
                                              {"statement", sql},
                                              {"maxRows", max_rows},
                                              {"timeoutMs", 0},
                                              {"confirmed", true},
                                              {"queryToken", token},
                                              {"database", nullptr}});
    // Waits until the run has finished and its whole reply is in.
    return answer.get();
  }

  // The reply's text, its durations (which differ from run to run) set to 0.
  static std::string timeless(const CommandReply& r) {
    // Both spellings of a duration are zeroed: the JSON field and the "(Nms)" in notices such as
    // "Statement 1: 30000 row(s) (12ms)". Without this, two runs of one statement would never
    // compare equal. The regexes are static, so each is compiled once.
    static const std::regex kDuration(R"("durationMs":[0-9]+)");
    static const std::regex kNoticeTime(R"(\([0-9]+ms\))");
    const std::string text(r.whole_text());
    return std::regex_replace(std::regex_replace(text, kDuration, R"("durationMs":0)"), kNoticeTime,
                              "(0ms)");
  }

  // The order is setup, every compared statement with both caps and both modes, the failing run,
  // the endless run, then teardown. An ASSERT that fails inside returns from check alone, so
  // teardown is then skipped.
  void check(const EngineRuns& runs) {
    for (const auto& sql : runs.setup) {
      auto made = reply(sql, 0, false);
      ASSERT_TRUE(made.ok) << sql << ": " << made.value();
    }
    bool noted = false;
    for (size_t i = 0; i < runs.compared.size(); ++i) {
      for (const uint32_t cap : {0u, 500u}) {
        const std::string& sql = runs.compared[i];
        // Built whole first and written second, under one token, so the two never run at once.
        const CommandReply whole = reply(sql, cap, false);
        const CommandReply written = reply(sql, cap, true);
        ASSERT_TRUE(whole.ok) << sql << ": " << whole.value().substr(0, 300);
        // A reply built whole is never marked as written in place.
        EXPECT_FALSE(whole.written);
        // Only the large result, uncapped, must be written where it lies. The other runs, and the
        // capped run, are held to the same text but may be copied.
        if (i == 0 && cap == 0) {
          EXPECT_TRUE(written.written) << sql << ": its answer was copied, not written in place";
        }
        // ASSERT stops at the first differing pair, so one difference is not reported again for
        // every later statement.
        ASSERT_EQ(timeless(written), timeless(whole)) << sql << " (cap " << cap << ")";
        // The notice may turn up in any written reply, for either cap; one hit is enough.
        if (!runs.noted.empty() && written.value().find(runs.noted) != std::string_view::npos)
          noted = true;
        // Counts are checked on the large result alone, since the other statements end in one row
        // or a few.
        if (i == 0) {
          const Json result = Json::parse(written.value())["result"];
          if (cap == 0) {
            EXPECT_EQ(result["truncated"], false) << sql;
            // With the 30000-row tables below, rowCount is 30000 and rows holds 30000 entries.
            EXPECT_EQ(result["rowCount"], result["rows"].size()) << sql;
          } else {
            EXPECT_EQ(result["truncated"], true) << sql;
            // With cap 500, exactly 500 rows are kept and truncated is true.
            EXPECT_EQ(result["rows"].size(), cap) << sql;
            // MongoDB stops reading at the cap: its count is the rows kept.
            EXPECT_GE(result["rowCount"].get<uint64_t>(), cap) << sql;
          }
        }
      }
    }
    // Passes when no notice is expected.
    EXPECT_TRUE(runs.noted.empty() || noted) << "no answer held the notice " << runs.noted;
    if (!runs.fails_after_rows.empty()) {
      // Run uncapped in both modes, so the error comes after rows have already been sent.
      const CommandReply whole = reply(runs.fails_after_rows, 0, false);
      const CommandReply written = reply(runs.fails_after_rows, 0, true);
      // Only the written reply is tested for failure directly. The whole one must agree with it
      // through the text comparison below.
      EXPECT_FALSE(written.ok) << written.whole_text().substr(0, 300);
      // A run that failed is never marked as written, even though rows had arrived.
      EXPECT_FALSE(written.written);
      EXPECT_EQ(timeless(written), timeless(whole));
    }
    if (!runs.endless.empty()) {
      // Set directly because this run calls start itself and does not wait for its reply before
      // cancelling.
      write_answers_ = true;
      auto answer = start("run_statement", Json{{"connectionId", "db"},
                                                {"statement", runs.endless},
                                                {"maxRows", 0},
                                                {"timeoutMs", 0},
                                                {"confirmed", true},
                                                {"queryToken", "endless"},
                                                {"database", nullptr}});
      // Long enough for rows to be on their way.
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      // Must report true, which means the run under "endless" was still going after 700 ms.
      EXPECT_EQ(call("cancel_query", R"({"queryToken":"endless"})").value, true);
      // Waits for the cancelled run's reply.
      const Answer cancelled = parse(answer.get());
      EXPECT_FALSE(cancelled.ok) << cancelled.text.substr(0, 300);
      EXPECT_EQ(cancelled.value["code"], "cancelled") << cancelled.text.substr(0, 300);
    }
    // Teardown replies are dropped, so a failing teardown does not fail the test.
    for (const auto& sql : runs.teardown) reply(sql, 0, false);
  }
};

// Works on a file under the fixture's dir_, so no server is needed. Column n cycles by i % 5
// through NULL, a large signed integer, text, a fraction and a blob. Column s holds a quote, a
// backslash, control characters, non-ASCII characters and the byte x'ff' cast to text.
TEST_F(WrittenAnswer, Sqlite) {
  Json target{{"engine", "sqlite"}, {"path", (dir_ / "rows.db").string()}};
  connect_target("db", target, std::nullopt);
  // Nothing to compare if the connection failed.
  if (HasFatalFailure()) return;
  check({.setup = {"CREATE TABLE t (id INTEGER PRIMARY KEY, n, r REAL, s TEXT, b BLOB)",
                   "WITH RECURSIVE q(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM q WHERE i < "
                   "30000) INSERT INTO t SELECT i, CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN "
                   "9007199254740993 * (i % 2 * 2 - 1) WHEN 2 THEN 'text ' || i WHEN 3 THEN "
                   "i / 7.0 ELSE x'00ff' END, i * 1.25e-7, 'a\"b\\c' || char(10, 9, 1, 233, "
                   "8364, 128512) || CAST(x'ff' AS TEXT) || i, randomblob(i % 4) FROM q"},
         .compared = compared_around(
             "SELECT * FROM t", {"SELECT * FROM t WHERE id <= 7", "SELECT n FROM t WHERE id < 0"}),
         .fails_after_rows =
             "SELECT id, CASE WHEN id = 20000 THEN json('not json') ELSE s END FROM t",
         .endless = "WITH RECURSIVE q(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM q) SELECT i, "
                    "'row ' || i FROM q",
         .noted = "Statement 1: 30000 row(s)"});
}

// IsSkipped covers a run where connect_sql_server skipped the test because it found no server.
TEST_F(WrittenAnswer, PostgreSql) {
  connect_sql_server("db", "postgres");
  if (IsSkipped() || HasFatalFailure()) return;
  // Schema, type and table all live under this one name. Teardown drops it with CASCADE, which
  // takes the type and the table with it.
  const std::string s = fmt::format("qvwritten_{}", ::quorvane::testing::process_tag());
  // An enum column's cells are made once its type is looked up: those rows are held, then
  // written.
  check({.setup = {fmt::format("CREATE SCHEMA {0}; CREATE TYPE {0}.mood AS ENUM ('sad', 'ok')", s),
                   fmt::format(
                       "CREATE TABLE {}.t AS SELECT g AS id, g * 7919 % 1000 - 500 AS n, "
                       "(g / 7.0)::numeric(20, 6) AS d, CASE g % 4 WHEN 0 THEN 'NaN'::float8 "
                       "WHEN 1 THEN '-Infinity'::float8 ELSE g / 3.0 END AS r, "
                       "E'a\"b\\\\c\\n\\t\\x01é€😀' || g AS s, decode(lpad(to_hex(g), 6, '0'), "
                       "'hex') AS b, jsonb_build_object('k', g, 'big', 12345678901234567890) "
                       "AS j, timestamptz '2024-01-01 00:00:00+00' + g * interval '37 second' "
                       "AS ts, g % 3 = 0 AS flag, ARRAY[g, -g] AS a, CASE WHEN g % 2 = 0 THEN "
                       "NULL ELSE 'x' END AS maybe FROM generate_series(1, 30000) g",
                       s)},
         .compared = compared_around(
             fmt::format("SELECT * FROM {}.t ORDER BY id", s),
             {fmt::format("SELECT id, 'ok'::{}.mood AS m FROM {}.t ORDER BY id", s, s),
              fmt::format("SELECT * FROM {}.t WHERE id < 0", s)}),
         .fails_after_rows = "SELECT g, 1 / (g - 20000) FROM generate_series(1, 30000) g",
         .endless = "SELECT g, pg_sleep(0.00001), 'row ' || g FROM generate_series(1, 100000000) g",
         .teardown = {fmt::format("DROP SCHEMA {} CASCADE", s)},
         .noted = "Statement 1: 30000 row(s)"});
}

// Rows come from MariaDB's seq_1_to_N sequence tables; u counts down from the largest BIGINT
// UNSIGNED.
TEST_F(WrittenAnswer, MariaDb) {
  connect_sql_server("db", "mysql");
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string t = fmt::format("qvwritten_{}", ::quorvane::testing::process_tag());
  check({.setup = {fmt::format(
                       "CREATE TABLE {} (id INT PRIMARY KEY, u BIGINT UNSIGNED, d DECIMAL(20,6), "
                       "r DOUBLE, s VARCHAR(80), b VARBINARY(8), j JSON, ts DATETIME(3), bits "
                       "BIT(5), maybe INT)",
                       t),
                   fmt::format(
                       "INSERT INTO {} SELECT seq, 18446744073709551615 - seq, seq / 7, seq / "
                       "3e0, CONCAT('a\"b\\\\c', CHAR(10, 9, 1), 'é€😀', seq), UNHEX(LPAD(HEX(seq), "
                       "6, '0')), JSON_OBJECT('k', seq, 'big', 12345678901234567890), TIMESTAMP "
                       "'2024-01-01 00:00:00.125' + INTERVAL seq SECOND, seq % 32, IF(seq % 2, "
                       "NULL, seq) FROM seq_1_to_30000",
                       t)},
         .compared = compared_around(fmt::format("SELECT * FROM {} ORDER BY id", t),
                                     {fmt::format("SELECT * FROM {} WHERE id < 3", t)}),
         .fails_after_rows = "SELECT seq, (SELECT s.seq FROM seq_1_to_2 s WHERE q.seq = 20000) "
                             "FROM seq_1_to_30000 q",
         .endless = "SELECT seq, SLEEP(0.00001), CONCAT('row ', seq) FROM seq_1_to_100000000",
         .teardown = {fmt::format("DROP TABLE {}", t)},
         .noted = "Statement 1: 30000 row(s)"});
}

// Each QV_REQUIRE_ENV names the variable it needs, bound to a local of the same name.
TEST_F(WrittenAnswer, ClickHouse) {
  QV_REQUIRE_ENV(url, "QV_CH_URL");
  QV_REQUIRE_ENV(user, "QV_CH_USER");
  QV_REQUIRE_ENV(password, "QV_CH_PASSWORD");
  connect_target(
      "db",
      Json{{"engine", "clickhouse"}, {"url", url}, {"username", user}, {"database", "default"}},
      password);
  if (HasFatalFailure()) return;
  // The table is dropped in setup too, so a table left behind by an earlier run does not break
  // CREATE.
  const std::string t = fmt::format("default.qvwritten_{}", ::quorvane::testing::process_tag());
  check(
      {.setup = {fmt::format("DROP TABLE IF EXISTS {}", t),
                 fmt::format(
                     "CREATE TABLE {} ENGINE = Memory AS SELECT number AS id, toInt64(number) "
                     "- 15000 AS n, number / 7 AS r, if(number % 3 = 0, nan, if(number % 3 = 1, "
                     "-inf, number / 3)) AS f, toDecimal64(number / 8, 3) AS d, concat('a\"b\\\\c/"
                     "\\n\\t\\x01é€😀', toString(number)) AS s, "
                     "if(number % 2 = 0, NULL, toNullable(number)) AS maybe, [number, number * "
                     "2] AS a, toDateTime(1700000000 + number, 'UTC') AS at FROM "
                     "numbers(30000)",
                     t)},
       .compared = compared_around(fmt::format("SELECT * FROM {} ORDER BY id", t),
                                   {fmt::format("SELECT * FROM {} WHERE id < 3 ORDER BY id", t)}),
       .fails_after_rows = "SELECT number, throwIf(number = 200000) FROM numbers(300000) "
                           "SETTINGS max_block_size = 1000",
       .endless = "SELECT number, toString(number) FROM system.numbers",
       .teardown = {fmt::format("DROP TABLE {}", t)},
       .noted = "Statement 1: 30000 row(s)"});
}

// Works in Redis database 13. The compared runs are separated by newlines, and a run sets neither
// endless nor noted.
TEST_F(WrittenAnswer, Redis) {
  QV_REQUIRE_ENV(port, "QV_REDIS_PORT");
  QV_REQUIRE_ENV(user, "QV_REDIS_USER");
  QV_REQUIRE_ENV(password, "QV_REDIS_PASSWORD");
  connect_target("db",
                 Json{{"engine", "redis"},
                      {"url", fmt::format("redis://127.0.0.1:{}/13", port)},
                      {"username", user}},
                 password);
  if (HasFatalFailure()) return;
  const std::string k = fmt::format("qvwritten:{}", ::quorvane::testing::process_tag());
  // Each command is built once with 20000 members, so one command fills each key.
  std::string hset = "HSET " + k + ":h", rpush = "RPUSH " + k + ":l", zadd = "ZADD " + k + ":z";
  for (int i = 0; i < 20000; ++i) {
    hset += fmt::format(" field{} \"a\\\"b\\\\c é€😀 {}\"", i, i);
    rpush += fmt::format(" element{}", i);
    // Scores step by 1.5: member0 0, member1 1.5, member2 3.
    zadd += fmt::format(" {} member{}", i * 1.5, i);
  }
  check({.setup = {"DEL " + k + ":h " + k + ":l " + k + ":z", hset, rpush, zadd},
         .compared = {"HGETALL " + k + ":h", "LRANGE " + k + ":l 0 -1",
                      "ZRANGE " + k + ":z 0 -1 WITHSCORES", "HGETALL " + k + ":h\nPING",
                      "PING\nHGETALL " + k + ":h"},
         .fails_after_rows = "HGETALL " + k + ":h\nLRANGE " + k + ":h 0 -1",
         .teardown = {"DEL " + k + ":h " + k + ":l " + k + ":z"}});
}

TEST_F(WrittenAnswer, MongoDb) {
  QV_REQUIRE_ENV(url, "QV_MONGO_URL");
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  connect_target("db", Json{{"engine", "mongodb"}, {"uri", base + "/qvwritten"}}, std::nullopt);
  if (HasFatalFailure()) return;
  const std::string c = fmt::format("db.docs_{}", ::quorvane::testing::process_tag());
  // Fields that appear only in later documents: rows written before them get their Null cells
  // once the last document is in.
  EngineRuns runs{.setup = {},
                  .compared = {c + ".find()", c + ".find({\"_id\": {\"$lt\": 3}})",
                               c + ".aggregate([{\"$match\": {\"_id\": {\"$gte\": 100}}}])"},
                  .teardown = {c + ".drop()"}};
  // Four insertMany calls of 5000 documents each: _id 0–4999, 5000–9999, 10000–14999 and
  // 15000–19999.
  for (int from = 0; from < 20000; from += 5000) {
    Json batch = Json::array();
    for (int i = from; i < from + 5000; ++i) {
      Json doc{{"_id", i}, {"n", i * 7 % 1000}, {"s", fmt::format("a\"b\\c é€😀 {}", i)}};
      // Only _id 10000 and up carry "late", so the first 10000 rows lack that column when they are
      // written.
      if (i >= 10000) doc["late"] = Json{{"k", i}, {"r", i / 3.0}};
      // Every seventh document has an explicit null "sparse".
      if (i % 7 == 0) doc["sparse"] = nullptr;
      batch.push_back(std::move(doc));
    }
    runs.setup.push_back(c + ".insertMany(" + batch.dump() + ")");
  }
  // Has no failing, endless or noted run, so check only compares and tears down.
  check(runs);
}

}  // namespace
}  // namespace quorvane::commands::testing
