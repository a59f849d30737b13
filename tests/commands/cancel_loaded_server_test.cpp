// "Cancelled" means nothing was done, on the engines whose servers cannot stop what they were
// sent (Redis, MongoDB) or stop it only on request (ClickHouse): many slow writes, several at a
// time, each cancelled at a random moment while CPU-bound processes load the machine, on the
// servers of scripts/test-services; every write's data is read afterwards. No run may answer
// "operation was cancelled" when its write took effect, nor completed when it did not. So too
// for runs of several statements on the SQL engines, stopped before or after their write: none
// may say that the write had taken effect when it did not.
//
// QV_CANCEL_RUNS sets the number of runs per engine and QV_CANCEL_LOAD the number of CPU-bound
// processes (bench/commands/cancel_outcome runs them longer); each test prints its counts.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "command_fixture.h"

extern char** environ;

namespace quorvane::commands::testing {
namespace {

using std::chrono::milliseconds;

int env_count(const char* name, int fallback) {
  auto v = quorvane::testing::env(name);
  if (!v) return fallback;
  try {
    return std::max(1, std::stoi(*v));
  } catch (...) {
    return fallback;
  }
}

// `runs` numbers drawn between `low` and `high`: how slow each run's write is.
std::vector<int> random_lengths(int runs, int low, int high) {
  std::mt19937 random(std::random_device{}());
  std::vector<int> out;
  for (int i = 0; i < runs; ++i)
    out.push_back(std::uniform_int_distribution<int>(low, high)(random));
  return out;
}

// CPU-bound processes beside the test, for as long as it lives.
class CpuLoad {
 public:
  explicit CpuLoad(int processes) {
    for (int i = 0; i < processes; ++i) {
      char sh[] = "/bin/sh", c[] = "-c", loop[] = "while :; do :; done";
      char* argv[] = {sh, c, loop, nullptr};
      pid_t pid = -1;
      if (posix_spawn(&pid, sh, nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
  }
  ~CpuLoad() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// How the cancelled runs were answered, and how many answers said what did not happen.
struct Tally {
  int completed = 0;
  int cancelled = 0;  // "operation was cancelled": nothing was done
  int named = 0;      // cancelled after earlier statements, named, had taken effect
  int unknown = 0;    // the cancel was sent, whether it took effect is not known
  int other = 0;
  int cancelled_but_done = 0;
  int named_but_not_done = 0;
  int completed_but_not_done = 0;
  int unknown_done = 0;

  std::string counts(const std::string& engine) const {
    return fmt::format(
        "{}: {} runs: {} completed, {} cancelled, {} cancelled after the write had taken effect, "
        "{} not known ({} of them had taken effect), {} other; {} cancelled that took effect, {} "
        "said to have taken effect that did not, {} completed that did not",
        engine, completed + cancelled + named + unknown + other, completed, cancelled, named,
        unknown, unknown_done, other, cancelled_but_done, named_but_not_done,
        completed_but_not_done);
  }
};

constexpr const char* kUnknown =
    "the cancel was sent, but whether the statement took effect is not known";
constexpr const char* kCancelled = "operation was cancelled";
// About how many rows SQLite's recursive count makes in a millisecond in this build, unloaded.
constexpr int kSqliteCountsPerMs = 3000;

class CancelLoaded : public CommandFixture {
 protected:
  Json result(const std::string& sql) {
    auto r = run("db", sql, false, "read");
    EXPECT_TRUE(r.ok && r.value["type"] == "completed") << sql << ": " << r.text;
    return r.ok ? r.value["result"] : Json();
  }

  // Runs `runs` statements, `at_once` at a time, each cancelled after a random delay between
  // `earliest` and `latest`, on the loaded machine; then asks `took_effect` of each and checks
  // its answer and its history row against it.
  Tally cancel_at_random(int runs, int at_once, milliseconds earliest, milliseconds latest,
                         const std::function<std::string(int)>& statement,
                         const std::function<bool(int)>& took_effect) {
    std::vector<Answer> answers(static_cast<size_t>(runs));
    {
      CpuLoad load(env_count("QV_CANCEL_LOAD", 4));
      std::mutex seed_mutex;
      std::mt19937 seeds(std::random_device{}());
      for (int first = 0; first < runs; first += at_once) {
        std::vector<std::jthread> batch;
        for (int i = first; i < std::min(runs, first + at_once); ++i) {
          milliseconds delay;
          {
            std::lock_guard lock(seed_mutex);
            delay = milliseconds(
                std::uniform_int_distribution<int64_t>(earliest.count(), latest.count())(seeds));
          }
          batch.emplace_back([&, i, delay] {
            const std::string token = fmt::format("run-{}", i);
            auto pending = start("run_statement", Json{{"connectionId", "db"},
                                                       {"statement", statement(i)},
                                                       {"maxRows", 10},
                                                       {"timeoutMs", 0},
                                                       {"confirmed", false},
                                                       {"queryToken", token},
                                                       {"database", nullptr}});
            std::this_thread::sleep_for(delay);
            call("cancel_query", Json{{"queryToken", token}});
            answers[static_cast<size_t>(i)] = parse(pending.get());
          });
        }
      }
    }
    Tally t;
    std::map<std::string, std::string> status_of;
    for (const auto& row : history("db", 10'000))
      status_of.emplace(row["statement"].get<std::string>(), row["status"].get<std::string>());
    for (int i = 0; i < runs; ++i) {
      const Answer& a = answers[static_cast<size_t>(i)];
      const bool done = took_effect(i);
      const std::string status = status_of[statement(i)];
      if (a.ok && a.value["type"] == "completed") {
        ++t.completed;
        if (!done) ++t.completed_but_not_done;
        EXPECT_EQ(status, "success") << a.text;
      } else if (!a.ok && a.value["code"] == "cancelled" && a.value["message"] == kCancelled) {
        ++t.cancelled;
        if (done) ++t.cancelled_but_done;
        EXPECT_EQ(status, "cancelled") << a.text;
      } else if (!a.ok && a.value["code"] == "cancelled" &&
                 a.value["message"].get<std::string>().starts_with(kCancelled +
                                                                   std::string("; "))) {
        ++t.named;
        if (!done) ++t.named_but_not_done;
        EXPECT_EQ(status, "cancelled") << a.text;
      } else if (!a.ok && a.value["code"] == "cancelled" &&
                 a.value["message"].get<std::string>().starts_with(kUnknown)) {
        ++t.unknown;
        if (done) ++t.unknown_done;
        EXPECT_EQ(status, "cancelled") << a.text;
      } else {
        ++t.other;
        ADD_FAILURE() << "run " << i << ": " << a.text;
      }
    }
    EXPECT_EQ(t.cancelled_but_done, 0);
    EXPECT_EQ(t.named_but_not_done, 0);
    EXPECT_EQ(t.completed_but_not_done, 0);
    return t;
  }

  // Runs of three statements, a slow read, a write of the run's own row into `table`, a slow
  // read: stopped in the first, a run was cancelled and wrote nothing; stopped in the last, it
  // says that its write had taken effect.
  // `at_once` runs at a time (fewer where the stop needs a connection of the pool's four), each
  // cancelled within `latest`.
  void slow_reads_around_a_write(const std::string& engine, const std::string& table,
                                 const std::function<std::string(int ms)>& slow_read,
                                 int at_once = 4, milliseconds latest = milliseconds(500)) {
    const int runs = env_count("QV_CANCEL_RUNS", 24);
    const std::vector<int> before = random_lengths(runs, 20, 250);
    const std::vector<int> after = random_lengths(runs, 20, 250);
    auto statement = [&](int i) {
      return fmt::format("{}; INSERT INTO {} VALUES ({}); {}",
                         slow_read(before[static_cast<size_t>(i)]), table, i,
                         slow_read(after[static_cast<size_t>(i)]));
    };
    auto t = cancel_at_random(runs, at_once, milliseconds(0), latest, statement, [&](int i) {
      Json r = result(fmt::format("SELECT count(*) FROM {} WHERE v = {}", table, i));
      return r.is_object() && r["rows"][0][0]["v"] != 0;
    });
    std::cout << "[cancel] " << t.counts(engine) << "\n";
  }
};

// A script busy for 50-350 ms, then an INCR of its own key: Redis runs what it received to its
// end, whoever closes the connection.
TEST_F(CancelLoaded, RedisSlowWrites) {
  QV_REQUIRE_ENV(port, "QV_REDIS_PORT");
  QV_REQUIRE_ENV(user, "QV_REDIS_USER");
  QV_REQUIRE_ENV(password, "QV_REDIS_PASSWORD");
  connect_target("db",
                 Json{{"engine", "redis"},
                      {"url", fmt::format("redis://127.0.0.1:{}/40", port)},
                      {"username", user}},
                 password);
  if (HasFatalFailure()) return;
  const std::string prefix = fmt::format("qvcancel:{}:", ::quorvane::testing::process_tag());
  const int runs = env_count("QV_CANCEL_RUNS", 24);
  const std::vector<int> busy_ms = random_lengths(runs, 50, 350);
  auto statement = [&](int i) {
    // One line without a semicolon: the command reader cuts at both.
    return fmt::format(
        "EVAL \"local t = redis.call('TIME') local stop = t[1] * 1000000 + t[2] + {} repeat t = "
        "redis.call('TIME') until t[1] * 1000000 + t[2] >= stop return redis.call('INCR', "
        "KEYS[1])\" 1 {}{}",
        busy_ms[static_cast<size_t>(i)] * 1000, prefix, i);
  };
  auto t = cancel_at_random(runs, 8, milliseconds(0), milliseconds(400), statement, [&](int i) {
    Json r = result(fmt::format("GET {}{}", prefix, i));
    return r.is_object() && r["rows"][0][0]["t"] != "Null";
  });
  std::cout << "[cancel] " << t.counts("Redis") << "\n";
  std::string keys;
  for (int i = 0; i < runs; ++i) keys += fmt::format(" {}{}", prefix, i);
  run("db", "DEL" + keys, false, "read");
}

// An updateOne of one document whose filter the server takes 50-350 ms to evaluate (a
// $reduce over a long $range, run on the matching document only): the wire server cannot stop
// a write it has begun.
TEST_F(CancelLoaded, MongoSlowUpdates) {
  QV_REQUIRE_ENV(port, "QV_MONGO_PORT");
  const std::string db = fmt::format("qvcancel_{}", ::quorvane::testing::process_tag());
  connect_target(
      "db",
      Json{{"engine", "mongodb"}, {"uri", fmt::format("mongodb://127.0.0.1:{}/{}", port, db)}},
      std::nullopt);
  if (HasFatalFailure()) return;
  const int runs = env_count("QV_CANCEL_RUNS", 24);
  auto id = [](int i) { return fmt::format(R"({{"$oid": "{:024x}"}})", i + 1); };
  std::string docs;
  for (int i = 0; i < runs; ++i)
    docs += fmt::format(R"({}{{"_id": {}, "n": {{"$numberInt": "0"}}}})", i ? ", " : "", id(i));
  ASSERT_TRUE(run("db", fmt::format("db.t.insertMany([{}])", docs)).ok);
  // About 2 us an element on this machine, unloaded.
  const std::vector<int> lengths = random_lengths(runs, 25'000, 160'000);
  auto statement = [&](int i) {
    return fmt::format(
        R"(db.t.updateOne({{"_id": {}, "$expr": {{"$gte": [{{"$reduce": {{"input": {{"$range": )"
        R"([{{"$numberInt": "0"}}, {{"$numberInt": "{}"}}]}}, "initialValue": {{"$numberInt": )"
        R"("0"}}, "in": {{"$add": ["$$value", "$$this"]}}}}}}, {{"$numberInt": "0"}}]}}}}, )"
        R"({{"$inc": {{"n": {{"$numberInt": "1"}}}}}}))",
        id(i), lengths[static_cast<size_t>(i)]);
  };
  auto t = cancel_at_random(runs, 8, milliseconds(0), milliseconds(400), statement, [&](int i) {
    Json r = result(fmt::format("db.t.findOne({{\"_id\": {}}})", id(i)));
    if (!r.is_object()) return false;
    for (size_t c = 0; c < r["columns"].size(); ++c)
      if (r["columns"][c]["name"] == "n") return r["rows"][0][c]["v"] != 0;
    return false;
  });
  std::cout << "[cancel] " << t.counts("MongoDB") << "\n";
  run("db", "db.t.drop()", false, "read");
}

// INSERT … SELECT in one-row blocks, each row slept on: cancelled early, often before the
// server lists the query, where a KILL QUERY finds nothing to stop.
TEST_F(CancelLoaded, ClickHouseSlowInserts) {
  QV_REQUIRE_ENV(url, "QV_CH_URL");
  QV_REQUIRE_ENV(user, "QV_CH_USER");
  QV_REQUIRE_ENV(password, "QV_CH_PASSWORD");
  connect_target(
      "db",
      Json{{"engine", "clickhouse"}, {"url", url}, {"username", user}, {"database", "default"}},
      password);
  if (HasFatalFailure()) return;
  const std::string t = fmt::format("qvcancel_{}.t", ::quorvane::testing::process_tag());
  ASSERT_TRUE(run("db", fmt::format("CREATE DATABASE IF NOT EXISTS qvcancel_{}",
                                    ::quorvane::testing::process_tag()))
                  .ok);
  ASSERT_TRUE(
      run("db",
          fmt::format("CREATE TABLE {} (run UInt32, n UInt64) ENGINE = MergeTree ORDER BY run", t))
          .ok);
  // More runs than for the others: the server's race (a kill before it lists the query) is rare.
  const int runs = env_count("QV_CANCEL_RUNS", 40);
  const std::vector<int> sleep_ms = random_lengths(runs, 20, 50);
  auto statement = [&](int i) {
    return fmt::format(
        "INSERT INTO {} SELECT {}, number FROM numbers(8) WHERE sleepEachRow({}) = 0 SETTINGS "
        "max_block_size = 1",
        t, i, sleep_ms[static_cast<size_t>(i)] / 1000.0);
  };
  auto tally = cancel_at_random(runs, 8, milliseconds(0), milliseconds(30), statement, [&](int i) {
    Json r = result(fmt::format("SELECT count() FROM {} WHERE run = {}", t, i));
    return r.is_object() && r["rows"][0][0]["v"] != 0;
  });
  std::cout << "[cancel] " << tally.counts("ClickHouse") << "\n";
  run("db", fmt::format("DROP DATABASE qvcancel_{}", ::quorvane::testing::process_tag()), false,
      "read");
}

// The SQL engines stop a statement on the server; a run of several that is stopped after its
// write says so, and is not "cancelled".
TEST_F(CancelLoaded, PostgreSqlRunsOfSeveralStatements) {
  connect_sql_server("db", "postgres");
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string s = fmt::format("qvcancel_{}", ::quorvane::testing::process_tag());
  ASSERT_TRUE(run("db", fmt::format("CREATE SCHEMA {0}; CREATE TABLE {0}.t (v int)", s)).ok);
  slow_reads_around_a_write("PostgreSQL", s + ".t",
                            [](int ms) { return fmt::format("SELECT pg_sleep({})", ms / 1000.0); });
  run("db", fmt::format("DROP SCHEMA {} CASCADE", s));
}

TEST_F(CancelLoaded, MariaDbRunsOfSeveralStatements) {
  connect_sql_server("db", "mysql");
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string t = fmt::format("qvcancel_{}", ::quorvane::testing::process_tag());
  ASSERT_TRUE(run("db", fmt::format("CREATE TABLE {} (v int)", t)).ok);
  slow_reads_around_a_write(
      "MariaDB", t, [](int ms) { return fmt::format("SELECT SLEEP({})", ms / 1000.0); }, 2,
      milliseconds(600));
  run("db", "DROP TABLE " + t);
}

// SQLite has no sleep: the slow read counts. In WAL mode the runs' reads do not hold off the
// writes of the others.
TEST_F(CancelLoaded, SqliteRunsOfSeveralStatements) {
  connect_target("db", Json{{"engine", "sqlite"}, {"path", (dir_ / "cancel.db").string()}},
                 std::nullopt);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(run("db", "PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER)").ok);
  slow_reads_around_a_write("SQLite", "t", [](int ms) {
    return fmt::format(
        "WITH RECURSIVE r AS (SELECT 1 AS n UNION ALL SELECT n + 1 FROM r WHERE n < {}) SELECT "
        "count(*) FROM r",
        ms * kSqliteCountsPerMs);
  });
}

}  // namespace
}  // namespace quorvane::commands::testing
