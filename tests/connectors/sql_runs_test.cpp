/*
 * Tests the shared SQL run machinery against fixed texts and a fake engine: how page count and
 * page select statements are built per dialect, how a RunControl orders arm, disarm and interrupt,
 * how statement texts are classed by effect, and how a RunEffect counts the statements that took
 * effect. The run and page tests pair a one-connection FakePool with FakeEngine hooks, so the id
 * the pool hands out next tells whether a run gave its connection back (id 1) or had it discarded
 * (id 2). Interrupts come from inside a hook, from another thread or from a cancellation token.
 * Each test then checks the stops counted, the statements recorded and the pool's next id.
 */
#include "connectors/sql_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"

namespace quorvane::connectors {
namespace {

using Kind = ConnectorError::Kind;

// The options list, in order, the limit, the offset, the sort and the filter, as the expected
// texts show; for example {50, 100, ...} gives "LIMIT 50 OFFSET 100".
TEST(PageSql, TextPerDialect) {
  struct Case {
    const char* name;
    SqlDialect dialect;
    FetchOptions options;
    const char* count;
    const char* page;
  };
  // One name holding a double quote, a backtick and a backslash, so that each dialect's quoting
  // shows: double quotes are doubled inside "..." for SQLite and PostgreSQL, backticks are doubled
  // inside `...` for MySQL, and ClickHouse also doubles the backslash.
  const SortSpec weird_desc{"we\"i`r\\d", SortDirection::Desc};
  // A filter of only blanks adds no WHERE. A real filter goes on lines of its own inside the
  // parentheses, so a trailing "--" comment ends at the newline instead of hiding the closing
  // parenthesis and the LIMIT.
  const Case cases[] = {
      {"plain",
       SqlDialect::Sqlite,
       {50, 100, std::nullopt, std::nullopt},
       "SELECT COUNT(*) FROM T",
       "SELECT * FROM T LIMIT 50 OFFSET 100"},
      {"blank filter",
       SqlDialect::Postgres,
       {10, 0, std::nullopt, "  \t "},
       "SELECT COUNT(*) FROM T",
       "SELECT * FROM T LIMIT 10 OFFSET 0"},
      {"filter kept as typed on its own lines",
       SqlDialect::MySql,
       {10, 0, std::nullopt, " id > 3 --"},
       "SELECT COUNT(*) FROM T WHERE (\n id > 3 --\n)",
       "SELECT * FROM T WHERE (\n id > 3 --\n) LIMIT 10 OFFSET 0"},
      {"sort, double quotes",
       SqlDialect::Sqlite,
       {5, 5, weird_desc, std::nullopt},
       "SELECT COUNT(*) FROM T",
       "SELECT * FROM T ORDER BY \"we\"\"i`r\\d\" DESC LIMIT 5 OFFSET 5"},
      {"sort, PostgreSQL",
       SqlDialect::Postgres,
       {5, 5, SortSpec{"a", SortDirection::Asc}, "a = 1"},
       "SELECT COUNT(*) FROM T WHERE (\na = 1\n)",
       "SELECT * FROM T WHERE (\na = 1\n) ORDER BY \"a\" ASC LIMIT 5 OFFSET 5"},
      {"sort, backticks",
       SqlDialect::MySql,
       {1, 2, weird_desc, std::nullopt},
       "SELECT COUNT(*) FROM T",
       "SELECT * FROM T ORDER BY `we\"i``r\\d` DESC LIMIT 1 OFFSET 2"},
      {"sort, backticks and backslashes",
       SqlDialect::ClickHouse,
       {1, 2, weird_desc, std::nullopt},
       "SELECT COUNT(*) FROM T",
       "SELECT * FROM T ORDER BY `we\"i``r\\\\d` DESC LIMIT 1 OFFSET 2"},
  };
  // The count text is built without a dialect, since it quotes nothing, so one expected count
  // holds for every dialect.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_count_sql("T", c.options), c.count);
    EXPECT_EQ(page_select_sql("T", c.options, c.dialect), c.page);
  }
}

// The steps of a run and its interrupt, one letter each: a = arm, d = disarm, i = interrupt.
TEST(RunControlCancel, StepSequences) {
  struct Case {
    const char* steps;
    int stops;           // how often the armed stop ran
    bool disarm_answer;  // what the last disarm said (discard the connection)
    bool last_arm;       // what the last arm said
  };
  // Read "aid" as: arm says yes, the interrupt runs the armed stop once, and disarm answers true
  // because its connection was targeted and must be discarded.
  const Case cases[] = {
      {"adi", 0, false, true},    // interrupt after the lease went back: stops nothing
      {"aid", 1, true, true},     // interrupt while armed: stops, and disarm discards
      {"ia", 0, false, false},    // abandoned before the lease: nothing may run
      {"aiid", 1, true, true},    // a second interrupt stops nothing more
      {"adadi", 0, false, true},  // page fetch: both leases went back before the interrupt
      {"adaid", 1, true, true},   // page fetch: interrupt during the second lease
      {"aida", 1, true, false},   // after an interrupt, no further lease is armed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    RunControl control;
    int stops = 0;
    bool disarm_answer = false;
    bool last_arm = false;
    // Letters are applied in order. Each 'a' arms a stop that only counts, so `stops` shows how
    // many armed stops the interrupts actually ran.
    for (const char* s = c.steps; *s; ++s) {
      if (*s == 'a') last_arm = control.arm([&] { ++stops; });
      if (*s == 'd') disarm_answer = control.disarm();
      if (*s == 'i') control.interrupt();
    }
    EXPECT_EQ(stops, c.stops);
    EXPECT_EQ(disarm_answer, c.disarm_answer);
    EXPECT_EQ(last_arm, c.last_arm);
    // Any interrupt marks the control abandoned, even one that comes after the last disarm and
    // stops nothing.
    EXPECT_EQ(control.abandoned(), std::string(c.steps).find('i') != std::string::npos);
  }
}

// The stop may need a network round trip; a work that disarms meanwhile must learn that its
// connection was targeted, without waiting for the stop to finish.
TEST(RunControlCancel, DisarmDuringARunningStopDiscards) {
  // `entered` tells the main thread that the stop is running inside interrupt. `release` holds the
  // stop there, so disarm is called while the stop is still in progress.
  RunControl control;
  std::latch entered{1};
  std::latch release{1};
  ASSERT_TRUE(control.arm([&] {
    entered.count_down();
    release.wait();
  }));
  std::thread interrupter([&] { control.interrupt(); });
  entered.wait();
  // If disarm waited for the stop to finish, the test would hang, because `release` is counted
  // down only after disarm returns.
  EXPECT_TRUE(control.disarm());
  release.count_down();
  interrupter.join();
}

// Whatever the interleaving, a stop never runs once disarm has said the connection may go back.
TEST(RunControlCancel, RacingInterruptNeverStopsAReturnedConnection) {
  // Repeated rounds give the interrupter thread and disarm many different interleavings.
  for (int round = 0; round < 200; ++round) {
    RunControl control;
    std::atomic<bool> returned{false};
    std::atomic<int> late_stops{0};
    // The stop counts itself as late if it runs after the main thread has already been told it may
    // return the connection.
    ASSERT_TRUE(control.arm([&] {
      if (returned.load()) ++late_stops;
    }));
    std::thread interrupter([&] { control.interrupt(); });
    // A false answer means the connection may go back to the pool. From then on the stop must
    // never run.
    if (!control.disarm()) returned.store(true);
    interrupter.join();
    ASSERT_EQ(late_stops.load(), 0) << "round " << round;
  }
}

// The cases expect: plain reads and the listed sleep functions read; a call of any other function
// (qualified, quoted or unknown) changes; an unclosed string changes. A MySQL versioned comment,
// implicit-commit DDL, CALL and LOCK TABLES may commit. PREPARED commits and rollbacks count as
// changes, not as transaction ends.
TEST(StatementEffect, ReadFromTheText) {
  using E = StatementEffect;
  constexpr auto pg = SqlDialect::Postgres, my = SqlDialect::MySql, lite = SqlDialect::Sqlite;
  struct Case {
    const char* text;
    SqlDialect dialect;
    StatementEffect expect;
  };
  const Case cases[] = {
      {"SELECT 1", pg, E::Reads},
      {"select count(*), max(id) from t where id in (1, 2) and exists (select 1)", pg, E::Reads},
      {"SELECT pg_sleep(5), 'f(' /* g( */", pg, E::Reads},
      {"WITH a AS (SELECT 1) SELECT * FROM a", pg, E::Reads},
      {"SHOW search_path", pg, E::Reads},
      {"VALUES (1), (2)", lite, E::Reads},
      {"SELECT SLEEP(1)", my, E::Reads},
      // A call of anything else, a data change inside, a row lock or INTO may change something.
      {"SELECT nextval('s')", pg, E::Changes},
      {"SELECT public.count(1)", pg, E::Changes},
      {"SELECT \"f\"(1)", pg, E::Changes},
      {"SELECT (t).f FROM t", pg, E::Changes},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", pg, E::Changes},
      {"SELECT * INTO t2 FROM t", pg, E::Changes},
      {"SELECT * FROM t FOR UPDATE", pg, E::Changes},
      {"SELECT GET_LOCK('a', 1)", my, E::Changes},
      {"SELECT 'open", pg, E::Changes},
      {"SELECT 1 /*!50001 , f() */", my, E::MayCommit},
      {"INSERT INTO t VALUES (1)", pg, E::Changes},
      {"INSERT INTO t VALUES (1)", my, E::Changes},
      {"SET @a = 1", my, E::Changes},
      {"CREATE TABLE t (a int)", pg, E::Changes},
      {"CREATE TABLE t (a int)", my, E::MayCommit},
      {"CALL p()", my, E::MayCommit},
      {"LOCK TABLES t WRITE", my, E::MayCommit},
      // Transactions.
      {"BEGIN", pg, E::Opens},
      {"begin immediate", lite, E::Opens},
      {"START TRANSACTION READ WRITE", my, E::Opens},
      {"BEGIN NOT ATOMIC SELECT 1; END", my, E::MayCommit},
      {"COMMIT", pg, E::Commits},
      {"END", lite, E::Commits},
      {"COMMIT AND CHAIN", my, E::Commits},
      {"COMMIT PREPARED 'x'", pg, E::Changes},
      {"ROLLBACK", pg, E::RollsBack},
      {"ABORT", pg, E::RollsBack},
      {"ROLLBACK PREPARED 'x'", pg, E::Changes},
      {"ROLLBACK TO SAVEPOINT a", pg, E::Savepoint},
      {"RELEASE a", lite, E::Savepoint},
      {"SAVEPOINT a", my, E::Savepoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(statement_effect(c.text, c.dialect), c.expect);
  }
}

// What a run made take effect, after each statement with whether a transaction is open.
TEST(RunEffect, StatementByStatement) {
  // Each step gives a statement that succeeded and whether a transaction is open after it.
  // `statements` counts the leading statements whose effect holds. For example, in "committed and
  // chained", BEGIN, the insert and COMMIT AND CHAIN give 3, while the last insert is still open
  // and not counted.
  constexpr auto pg = SqlDialect::Postgres, my = SqlDialect::MySql, lite = SqlDialect::Sqlite;
  struct Step {
    const char* statement;
    bool open;
  };
  struct Case {
    const char* name;
    SqlDialect dialect;
    std::vector<Step> steps;
    size_t statements;
    bool unknown;
  };
  const Step insert{"INSERT INTO t VALUES (1)", false},
      insert_open{"INSERT INTO t VALUES (1)", true};
  // In "MariaDB's BEGIN commits the open transaction", the second BEGIN commits the first two
  // statements, giving 2. CALL inside a transaction may commit while a transaction stays open, so
  // the count stays 0 and is flagged unknown.
  const Case cases[] = {
      {"writes with no transaction", pg, {insert, {"UPDATE t SET a = 2", false}}, 2, false},
      {"a read after a write", lite, {insert, {"SELECT 1", false}}, 1, false},
      {"reads only", pg, {{"SELECT 1", false}, {"SHOW x", false}}, 0, false},
      {"a write in the open transaction", pg, {{"BEGIN", true}, insert_open}, 0, false},
      {"committed", lite, {{"BEGIN", true}, insert_open, {"COMMIT", false}}, 3, false},
      {"committed and chained",
       pg,
       {{"BEGIN", true}, insert_open, {"COMMIT AND CHAIN", true}, insert_open},
       3,
       false},
      {"rolled back", pg, {{"BEGIN", true}, insert_open, {"ROLLBACK", false}}, 0, false},
      {"reads committed", pg, {{"BEGIN", true}, {"SELECT 1", true}, {"COMMIT", false}}, 0, false},
      {"a write before the transaction",
       pg,
       {insert, {"BEGIN", true}, insert_open, {"SAVEPOINT a", true}},
       1,
       false},
      {"MariaDB's BEGIN commits the open transaction",
       my,
       {{"BEGIN", true}, insert_open, {"BEGIN", true}, insert_open},
       2,
       false},
      {"PostgreSQL's BEGIN inside one only warns",
       pg,
       {{"BEGIN", true}, insert_open, {"BEGIN", true}},
       0,
       false},
      {"MariaDB's implicit commit that leaves a transaction open",
       my,
       {{"BEGIN", true}, insert_open, {"CALL p()", true}},
       0,
       true},
      {"MariaDB's DDL ends the transaction",
       my,
       {{"BEGIN", true}, insert_open, {"CREATE TABLE u (a int)", false}},
       3,
       false},
      {"MariaDB without autocommit", my, {{"SET autocommit = 0", false}, insert_open}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunEffect effect(c.dialect, false);
    for (size_t i = 0; i < c.steps.size(); ++i)
      effect.succeeded(i, c.steps[i].statement, c.steps[i].open);
    EXPECT_EQ(effect.effect().statements, c.statements);
    EXPECT_EQ(effect.effect().unknown, c.unknown);
  }
}

// A pooled connection of the fake engine; ids tell a returned connection from a new one.
struct FakeConn {
  // The id is taken from the pool's open counter, so it names the connection that was opened.
  int id = 0;
};

using FakePool = ConnectionPool<FakeConn>;
using FakeHooks = SqlRunHooks<FakeConn>;

// One connection at most, so that asking for the next one waits until the run let go of its
// lease.
std::shared_ptr<FakePool> fake_pool() {
  // The counter is shared by the open function, so connections are numbered 1, 2, ... in the order
  // the pool opens them.
  auto next = std::make_shared<std::atomic<int>>(0);
  PoolOptions options;
  // With one connection at most, a new id appears only after the previous connection was
  // discarded.
  options.max_connections = 1;
  auto pool =
      FakePool::open([next] { return OpenResult<FakeConn>::ok(FakeConn{++*next}); }, options);
  EXPECT_TRUE(pool.has_value());
  return *pool;
}

// The id of the connection the pool hands out next: 1 while the first one keeps being returned.
int next_connection(FakePool& pool) {
  // The lease ends when this function returns, so repeated calls see the same connection until a
  // run discards it.
  auto lease = pool.acquire();
  EXPECT_TRUE(lease.has_value());
  return (*lease)->id;
}

// Statements "rows N" and "affect N" succeed, "fail" fails; every run is recorded.
struct FakeEngine {
  // `ran` records every statement text in order, `stops` counts the stops a run armed and an
  // interrupt fired, and `during_statement` lets a test act while a statement is running, for
  // example to interrupt it.
  std::vector<std::string> ran;
  int stops = 0;
  std::function<void(const std::string&)> during_statement;

  FakeHooks hooks() {
    FakeHooks h;
    // For each connection the run asks for a stop action. The action here only counts, so tests
    // can check whether an interrupt reached an armed statement.
    h.stopper = [this](FakeConn&) { return [this] { ++stops; }; };
    h.run_statement = [this](FakeConn&, const std::string& sql,
                             uint32_t max_rows) -> ConnectorResult<QueryResult> {
      ran.push_back(sql);
      if (during_statement) during_statement(sql);
      // "fail" is answered before the number is parsed, since stoull would throw on a text with no
      // number.
      if (sql == "fail") return std::unexpected(ConnectorError::query("syntax error"));
      QueryResult r;
      // The number after the first space: "rows 3" gives 3, and "affect 2" gives 2 rows affected.
      const uint64_t n = std::stoull(sql.substr(sql.find(' ') + 1));
      // set_rows is given the row cap. With a cap of 2 and "rows 3", the first case reports 3 rows
      // and is marked truncated.
      if (sql.starts_with("rows"))
        set_rows(r, RowsRead{{ResultColumn{"a", "INTEGER", std::nullopt}}, {}, n}, max_rows);
      else
        r.rows_affected = n;
      // This duration appears as "(4ms)" in the per-statement notices.
      r.duration_ms = 4;
      return r;
    };
    return h;
  }
};

// The cases expect one notice per statement only when a run has several, and a single notice when
// end_run reports a transaction left open. Each run calls end_run with failed = false and gives
// its connection back.
TEST(RunStatementsWith, NoticesAndTheLastResult) {
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    bool left_open;
    std::vector<std::string> notices;
    uint64_t last_rows;
    bool truncated;
  };
  const Case cases[] = {
      {"one statement, no notice", {"rows 3"}, false, {}, 3, true},
      {"several",
       {"affect 2", "rows 1"},
       false,
       {"Statement 1: 2 row(s) affected (4ms)", "Statement 2: 1 row(s) (4ms)"},
       1,
       false},
      {"a transaction left open",
       {"affect 1"},
       true,
       {"The transaction left open by this run was rolled back and its connection closed."},
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = fake_pool();
    FakeEngine engine;
    FakeHooks hooks = engine.hooks();
    bool end_failed = true;
    // The answer stands for a transaction that the run left open on its connection, and it picks
    // the rollback notice.
    hooks.end_run = [&](FakeHooks::Lease&, bool failed) {
      end_failed = failed;
      return c.left_open;
    };
    RunControl control;
    auto r = run_statements_with(*pool, control, hooks, c.statements, 2);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->notices, c.notices);
    EXPECT_EQ(r->row_count.value_or(0), c.last_rows);
    EXPECT_EQ(r->truncated, c.truncated);
    EXPECT_FALSE(end_failed);
    EXPECT_EQ(engine.ran, c.statements);
    EXPECT_EQ(next_connection(*pool), 1);
  }
}

TEST(RunStatementsWith, FailuresEndTheRun) {
  // One pool serves both scopes. After the first scope the next id is still 1; after the session
  // check refuses, it is 2.
  auto pool = fake_pool();
  {
    SCOPED_TRACE("a failing statement: its error, no notice, end_run told");
    FakeEngine engine;
    FakeHooks hooks = engine.hooks();
    bool end_failed = false;
    hooks.end_run = [&](FakeHooks::Lease&, bool failed) {
      end_failed = failed;
      return true;
    };
    RunControl control;
    // The failing second statement ends the run, so "affect 2" never runs. end_run is told the run
    // failed, and the connection still goes back (id 1).
    auto r = run_statements_with(*pool, control, hooks, {"affect 1", "fail", "affect 2"}, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ConnectorError::query("syntax error"));
    EXPECT_TRUE(end_failed);
    EXPECT_EQ(engine.ran, (std::vector<std::string>{"affect 1", "fail"}));
    EXPECT_EQ(next_connection(*pool), 1);
  }
  {
    SCOPED_TRACE("the session check refuses: its error, the connection discarded");
    FakeEngine engine;
    FakeHooks hooks = engine.hooks();
    // The session check runs after each statement. Refusing after the first one stops the run and
    // discards the connection.
    hooks.after_statement = [](FakeConn&) -> std::optional<ConnectorError> {
      return ConnectorError::unsupported(kReadOnlyTurnedOff);
    };
    RunControl control;
    auto r = run_statements_with(*pool, control, hooks, {"affect 1", "affect 2"}, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ConnectorError::unsupported(kReadOnlyTurnedOff));
    EXPECT_EQ(engine.ran.size(), 1u);
    EXPECT_EQ(next_connection(*pool), 2);
  }
}

TEST(RunStatementsWithCancel, InterruptDuringAStatement) {
  auto pool = fake_pool();
  FakeEngine engine;
  RunControl control;
  // The interrupt comes while "affect 2" runs. Its armed stop fires once, "affect 3" never starts,
  // and the targeted connection is discarded.
  engine.during_statement = [&](const std::string& sql) {
    if (sql == "affect 2") control.interrupt();
  };
  auto r =
      run_statements_with(*pool, control, engine.hooks(), {"affect 1", "affect 2", "affect 3"}, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Cancelled);
  EXPECT_EQ(engine.stops, 1);
  EXPECT_EQ(engine.ran.size(), 2u);      // nothing after the interrupt
  EXPECT_EQ(next_connection(*pool), 2);  // the targeted connection was closed
}

TEST(RunStatementsWithCancel, InterruptBeforeOrAfterTheRun) {
  auto pool = fake_pool();
  {
    SCOPED_TRACE("before: nothing runs");
    FakeEngine engine;
    RunControl control;
    // An interrupt before the run leaves nothing armed and takes no lease, as in the "ia" step
    // sequence.
    control.interrupt();
    auto r = run_statements_with(*pool, control, engine.hooks(), {"affect 1"}, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Cancelled);
    EXPECT_TRUE(engine.ran.empty());
    EXPECT_EQ(engine.stops, 0);
  }
  // The id is noted here so the second scope can check that its connection comes back unchanged.
  const int before = next_connection(*pool);
  {
    SCOPED_TRACE("after: the returned connection is never stopped");
    FakeEngine engine;
    RunControl control;
    auto r = run_statements_with(*pool, control, engine.hooks(), {"affect 1"}, 0);
    ASSERT_TRUE(r.has_value());
    control.interrupt();
    EXPECT_EQ(engine.stops, 0);
    EXPECT_EQ(next_connection(*pool), before);
  }
}

// `ran` is captured by reference, so the caller's vector must outlive the hooks. The count hook
// returns the given count, or an error for "fail". The page hook returns one column and reports 2
// rows.
FakeHooks page_hooks(FakeEngine& engine, int64_t count, std::vector<std::string>& ran) {
  FakeHooks hooks = engine.hooks();
  hooks.count = [&ran, count](FakeConn&, const std::string& sql) -> ConnectorResult<int64_t> {
    ran.push_back(sql);
    if (sql == "fail") return std::unexpected(ConnectorError::query("no such table"));
    return count;
  };
  hooks.page = [&ran](FakeConn&, const std::string& sql) -> ConnectorResult<RowsRead> {
    ran.push_back(sql);
    return RowsRead{{ResultColumn{"a", "INTEGER", std::nullopt}}, {}, 2};
  };
  return hooks;
}

// A negative count is reported as 0 rows. A failed count returns its error and runs no page.
// end_page_statement is called once for each statement that ran, so `checked` equals the size of
// `ran`.
TEST(FetchPageWith, CountThenPage) {
  struct Case {
    const char* name;
    int64_t count;
    const char* count_sql;
    std::optional<uint64_t> row_count;  // nullopt: the count's error
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {"count and page", 17, "count", 17, {"count", "page"}},
      {"a negative count is none", -4, "count", 0, {"count", "page"}},
      {"a failed count fetches no page", 1, "fail", std::nullopt, {"fail"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = fake_pool();
    FakeEngine engine;
    std::vector<std::string> ran;
    FakeHooks hooks = page_hooks(engine, c.count, ran);
    int checked = 0;
    hooks.end_page_statement = [&](FakeHooks::Lease&) { ++checked; };
    RunControl control;
    auto r = fetch_page_with(*pool, control, hooks, c.count_sql, "page");
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(checked, static_cast<int>(c.ran.size()));
    if (c.row_count) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->row_count, c.row_count);
      EXPECT_EQ(r->columns.size(), 1u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), ConnectorError::query("no such table"));
    }
    EXPECT_EQ(next_connection(*pool), 1);
  }
}

TEST(FetchPageWithCancel, InterruptDuringTheCount) {
  auto pool = fake_pool();
  FakeEngine engine;
  std::vector<std::string> ran;
  RunControl control;
  FakeHooks hooks = page_hooks(engine, 3, ran);
  // This count hook interrupts while it is armed: the page never runs, the stop fires once and the
  // connection is discarded.
  hooks.count = [&](FakeConn&, const std::string& sql) -> ConnectorResult<int64_t> {
    ran.push_back(sql);
    control.interrupt();
    return 3;
  };
  auto r = fetch_page_with(*pool, control, hooks, "count", "page");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Cancelled);
  EXPECT_EQ(ran, std::vector<std::string>{"count"});
  EXPECT_EQ(engine.stops, 1);
  EXPECT_EQ(next_connection(*pool), 2);
}

// Through the guard: the token wins while a statement blocks; the posted interrupt stops it,
// and its connection is closed once the abandoned work ends. Stopped after a statement that
// took effect, the run says so where its session may write.
TEST(RunStatementsCancel, TokenStopsTheStatementAndDiscardsItsConnection) {
  static auto* blocking = new runtime::BlockingPool();
  runtime::ManualClock clock;
  const runtime::BlockingContext on{blocking, &clock};
  // The write returns at once. The slow statement blocks until its stop fires.
  const std::string write = "INSERT INTO t VALUES (1)", slow = "SELECT pg_sleep(9)";
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    bool may_write;
    ConnectorError expect;
  };
  // Only a session that may write reports that the write before the cancelled statement took
  // effect, counted as 1. The read-only case reports a plain cancellation.
  const Case cases[] = {
      {"one statement", {slow}, true, ConnectorError::cancelled()},
      {"after a write",
       {write, slow},
       true,
       ConnectorError::cancelled().after_statements_took_effect(1)},
      {"after a write, read-only", {write, slow}, false, ConnectorError::cancelled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = fake_pool();
    // The latches are held through a shared_ptr that the hooks capture by value, so they stay
    // alive for abandoned work that may outlive run_statements.
    struct Shared {
      std::latch started{1};
      std::latch stopped{1};
    };
    auto shared = std::make_shared<Shared>();
    FakeHooks hooks;
    hooks.may_write = c.may_write;
    hooks.in_transaction = [](FakeConn&) { return false; };
    // The stop releases the blocked statement. The statement then returns a query error, but the
    // run must report cancellation because the token wins.
    hooks.stopper = [shared](FakeConn&) { return [shared] { shared->stopped.count_down(); }; };
    hooks.run_statement = [shared, write](FakeConn&, const std::string& sql,
                                          uint32_t) -> ConnectorResult<QueryResult> {
      if (sql == write) return QueryResult{};
      shared->started.count_down();
      shared->stopped.wait();
      return std::unexpected(ConnectorError::query("canceling statement due to user request"));
    };
    runtime::CancellationToken token;
    // The canceller waits until the slow statement has started, so the token cancels a statement
    // that is really blocked.
    std::thread canceller([&] {
      shared->started.wait();
      token.cancel();
    });
    auto r = run_statements(on, pool, hooks, c.statements, 0, 0, token);
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expect);
    // With one connection at most, this waits until the abandoned work has let go. Id 2 shows that
    // the stopped connection was closed.
    EXPECT_EQ(next_connection(*pool), 2);
  }
}

}  // namespace
}  // namespace quorvane::connectors
