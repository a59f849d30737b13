// The behaviour the SQL engines share, run against the SQLite file and the real PostgreSQL and
// MariaDB of scripts/test-services: page fetches, statement runs with their notices and row cap,
// cancel and time-out reaching the statement in the engine, the pooled connection's session
// mend, read-only refusals. What differs per engine is in sql_engines.h.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "sql_engines.h"

namespace quorvane::connectors::contract {
namespace {

using namespace std::chrono_literals;

template <class Engine>
class SqlContract : public ::testing::Test {
 protected:
  void SetUp() override { engine_.set_up(); }
  void TearDown() override { engine_.tear_down(); }

  ConnectorResult<QueryResult> run(const typename Engine::Connector& c, std::string sql,
                                   uint32_t max_rows = 0, uint64_t timeout_ms = 0) {
    return c.execute({std::move(sql), std::nullopt, max_rows, timeout_ms}, {});
  }
  std::string count(std::string_view table) {
    return engine_.scalar("SELECT COUNT(*) FROM " + engine_.name(table));
  }
  // Polls the engine until the marked statement runs (or has ended); false after 20 s.
  bool wait_until(const std::string& marker, bool running) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (engine_.running(marker) == running) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Runs `work` on a thread of its own and cancels it once the marked statement runs, `after`
  // that (SQLite tells no statement from another: the ones before it end meanwhile).
  template <class Work>
  ConnectorResult<QueryResult> cancelled_while_running(const std::string& marker, Work work,
                                                       std::chrono::milliseconds after = {}) {
    runtime::CancellationToken token;
    std::optional<ConnectorResult<QueryResult>> outcome;
    std::thread runner([&] { outcome = work(token); });
    const bool started = wait_until(marker, true);
    std::this_thread::sleep_for(after);
    token.cancel();
    runner.join();
    EXPECT_TRUE(started) << "the statement was never seen running";
    return std::move(*outcome);
  }

  Engine engine_;
};

using Engines = ::testing::Types<SqliteEngine, PostgresEngine, MySqlEngine>;

struct EngineNames {
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};
TYPED_TEST_SUITE(SqlContract, Engines, EngineNames);

FetchOptions page(uint32_t limit, uint32_t offset, std::optional<SortSpec> sort = std::nullopt,
                  std::optional<std::string> filter = std::nullopt) {
  return {limit, offset, std::move(sort), std::move(filter)};
}

const SortSpec kById{"id", SortDirection::Asc};

TYPED_TEST(SqlContract, PagesWithCountSortFilterAndOffset) {
  auto c = this->engine_.connect(false);
  struct Case {
    const char* name;
    FetchOptions options;
    uint64_t total;
    size_t rows;
    int64_t first_id;  // -1: no rows
  };
  const Case cases[] = {
      {"first page", page(100, 0, kById), 250, 100, 1},
      {"last partial page", page(100, 200, kById), 250, 50, 201},
      {"offset past the end", page(100, 1000), 250, 0, -1},
      {"sorted descending", page(10, 0, SortSpec{"id", SortDirection::Desc}), 250, 10, 250},
      {"sorted by a quoted column", page(1, 0, SortSpec{"we\"ird", SortDirection::Asc}), 250, 1,
       250},
      {"blank filter", page(10, 0, kById, "  \t "), 250, 10, 1},
      {"filter", page(10, 0, kById, "id > 245"), 5, 5, 246},
      {"filter ending in a comment keeps the limit", page(2, 0, kById, "id > 0 --"), 250, 2, 1},
      {"filter over lines", page(100, 0, kById, "id < 3\nOR id = 7 -- note"), 3, 3, 1},
      {"filter matching nothing", page(10, 0, kById, "id > 1000"), 0, 0, -1},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = c.fetch_data(this->engine_.path("items"), cs.options, {});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->row_count, cs.total);
    EXPECT_EQ(r->rows.size(), cs.rows);
    EXPECT_FALSE(r->truncated);
    EXPECT_TRUE(r->notices.empty());
    EXPECT_FALSE(r->rows_affected.has_value());
    if (cs.first_id < 0) {
      EXPECT_TRUE(r->rows.empty());
    } else {
      ASSERT_EQ(r->columns.size(), 2u);
      EXPECT_EQ(r->columns[1].name, "we\"ird");
      EXPECT_EQ(r->rows.at(0).at(0), CellValue::integer(cs.first_id));
    }
  }
  // An empty page still names its columns: they come from the statement's description.
  auto past = c.fetch_data(this->engine_.path("items"), page(10, 1000), {});
  ASSERT_TRUE(past.has_value());
  ASSERT_EQ(past->columns.size(), 2u);
  EXPECT_EQ(past->columns[0].name, "id");
  EXPECT_EQ(past->columns[1].name, "we\"ird");

  auto bad = c.fetch_data(this->engine_.bad_path(), page(5, 0), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ConnectorError::Kind::InvalidInput);
}

// A filter is one condition: text that closes the condition to add a clause or a second
// statement, or leaves a comment open, is refused as a query error and changes nothing.
TYPED_TEST(SqlContract, PageFilterStaysOneCondition) {
  auto c = this->engine_.connect(false);
  const std::string keep = this->engine_.name("keep");
  const std::string items = this->engine_.name("items");
  const std::string filters[] = {
      "1=1); DROP TABLE " + keep + "; SELECT (1",
      "1=1); DELETE FROM " + items + "; --",
      "1=1; DROP TABLE " + keep,
      "1=1) LIMIT 1000000 --",
      "id >",
      "1=1 /*",
      "no_such_column = 1",
  };
  for (const auto& filter : filters) {
    SCOPED_TRACE(filter);
    auto r = c.fetch_data(this->engine_.path("items"), page(5, 0, std::nullopt, filter), {});
    ASSERT_FALSE(r.has_value()) << r->rows.size() << " rows";
    EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Query) << r.error().display();
  }
  // Parentheses that balance inside the filter leave it one condition, under the limit.
  auto balanced =
      c.fetch_data(this->engine_.path("items"), page(1, 0, kById, "id = 1) OR (id = 2"), {});
  ASSERT_TRUE(balanced.has_value()) << balanced.error().display();
  EXPECT_EQ(balanced->row_count, 2u);
  EXPECT_EQ(balanced->rows.size(), 1u);
  EXPECT_EQ(this->count("items"), "250");
  EXPECT_EQ(this->count("keep"), "0");
}

TYPED_TEST(SqlContract, RunsStatementsWithNotices) {
  auto c = this->engine_.connect(false);
  const std::string keep = this->engine_.name("keep");
  const std::regex rows_notice(R"(Statement (\d): 1 row\(s\) \(\d+ms\))");
  const std::regex affected_notice(R"(Statement (\d): 1 row\(s\) affected \(\d+ms\))");

  auto two = this->run(c, "select 1; select 2");
  ASSERT_TRUE(two.has_value()) << two.error().display();
  ASSERT_EQ(two->rows.size(), 1u);
  EXPECT_EQ(two->rows[0][0], CellValue::integer(2));
  EXPECT_EQ(two->row_count, 1u);
  ASSERT_EQ(two->notices.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(two->notices[0], m, rows_notice)) << two->notices[0];
  EXPECT_EQ(m[1], "1");
  ASSERT_TRUE(std::regex_match(two->notices[1], m, rows_notice)) << two->notices[1];
  EXPECT_EQ(m[1], "2");

  auto inserts =
      this->run(c, fmt::format("INSERT INTO {0} VALUES (1); INSERT INTO {0} VALUES (2);", keep));
  ASSERT_TRUE(inserts.has_value()) << inserts.error().display();
  EXPECT_EQ(inserts->rows_affected, 1u);
  EXPECT_FALSE(inserts->row_count.has_value());
  EXPECT_TRUE(inserts->columns.empty());
  ASSERT_EQ(inserts->notices.size(), 2u);
  EXPECT_TRUE(std::regex_match(inserts->notices[0], m, affected_notice)) << inserts->notices[0];
  EXPECT_EQ(m[1], "1");
  EXPECT_TRUE(std::regex_match(inserts->notices[1], m, affected_notice)) << inserts->notices[1];
  EXPECT_EQ(m[1], "2");

  // One statement: its result, no notices.
  auto single = this->run(c, fmt::format("UPDATE {} SET v = v + 10", keep));
  ASSERT_TRUE(single.has_value()) << single.error().display();
  EXPECT_EQ(single->rows_affected, 2u);
  EXPECT_TRUE(single->notices.empty());

  // The first error ends the run: what ran before stays applied, what follows never runs.
  auto failing = this->run(c, fmt::format("INSERT INTO {0} VALUES (3); SELECT no_such_column "
                                          "FROM {0}; INSERT INTO {0} VALUES (4)",
                                          keep));
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().kind(), ConnectorError::Kind::Query);
  EXPECT_NE(failing.error().text().find("no_such_column"), std::string::npos)
      << failing.error().text();
  EXPECT_EQ(this->count("keep"), "3");
  EXPECT_EQ(this->engine_.scalar(fmt::format("SELECT COUNT(*) FROM {} WHERE v = 4", keep)), "0");

  for (const char* nothing : {"", " ;; ; \n"}) {
    EXPECT_EQ(this->run(c, nothing).error(),
              ConnectorError::invalid_input("no statement to execute"));
  }
}

TYPED_TEST(SqlContract, RowCapCountsEveryRow) {
  auto c = this->engine_.connect(false);
  const std::string all = "SELECT * FROM " + this->engine_.name("items") + " ORDER BY id";
  struct Case {
    uint32_t cap;
    size_t rows;
    bool truncated;
  };
  for (const Case& cs : {Case{100, 100, true}, Case{250, 250, false}, Case{0, 250, false}}) {
    SCOPED_TRACE(cs.cap);
    auto r = this->run(c, all, cs.cap);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->rows.size(), cs.rows);
    EXPECT_EQ(r->row_count, 250u);
    EXPECT_EQ(r->truncated, cs.truncated);
    EXPECT_EQ(r->rows.back()[0], CellValue::integer(static_cast<int64_t>(cs.rows)));
  }
  auto notices = this->run(c, "SELECT 1; " + all, 10);
  ASSERT_TRUE(notices.has_value()) << notices.error().display();
  EXPECT_EQ(notices->rows.size(), 10u);
  ASSERT_EQ(notices->notices.size(), 2u);
  EXPECT_TRUE(notices->notices[1].starts_with("Statement 2: 250 row(s) (")) << notices->notices[1];
}

// Rows past the cap are counted as they stream and never kept: a statement without end runs
// under a cap until its time-out stops it (its memory: bench/<engine>), and the connector goes
// on. An empty result still names its columns.
TYPED_TEST(SqlContract, RowsPastTheCapStreamUntilTheTimeOut) {
  auto c = this->engine_.connect(false);
  auto endless = this->run(c, this->engine_.endless_rows(), 5, 300);
  ASSERT_FALSE(endless.has_value());
  // Unconfirmed too when the rows it had read past the stop took longer than the wait to drain.
  EXPECT_EQ(endless.error().kind(), ConnectorError::Kind::Timeout);
  EXPECT_EQ(endless.error().timeout_ms(), 300u);
  auto empty = this->run(c, "SELECT * FROM " + this->engine_.name("items") + " WHERE id < 0", 5);
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(empty->row_count, 0u);
  ASSERT_EQ(empty->columns.size(), 2u);
  EXPECT_EQ(empty->columns[0].name, "id");
  EXPECT_EQ(empty->columns[1].name, "we\"ird");
}

// A stopped run no longer runs in the engine, and nothing it wrote stays: neither the long
// write itself nor an earlier write of the transaction it ran in.
TYPED_TEST(SqlContract, CancelStopsTheStatementInTheEngine) {
  auto& e = this->engine_;
  auto c = e.connect(false);
  const std::string keep = e.name("keep");
  for (const bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "inside a transaction" : "alone");
    const std::string marker = unique_name("qvcancel");
    const std::string text = in_transaction
                                 ? fmt::format("BEGIN; INSERT INTO {} VALUES (1); {}; COMMIT", keep,
                                               e.long_select(marker))
                                 : e.long_write(marker);
    auto r = this->cancelled_while_running(marker, [&](const runtime::CancellationToken& token) {
      return c.execute({text, std::nullopt, 0, 0}, token);
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ConnectorError::cancelled());
    EXPECT_TRUE(this->wait_until(marker, false)) << "the statement still runs";
    EXPECT_EQ(this->count("keep"), "0");
  }
  auto again = this->run(c, "SELECT 1");
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(again->rows.at(0).at(0), CellValue::integer(1));
}

// A run stopped in a later statement after an earlier one had taken effect (succeeded with no
// transaction open, or committed) says so, keeping the code of the stop; inside a transaction
// the stop rolls back, and a read took no effect: there the run was cancelled.
TYPED_TEST(SqlContract, CancelAfterEarlierStatementsSaysWhatHadTakenEffect) {
  auto& e = this->engine_;
  auto c = e.connect(false);
  const std::string keep = e.name("keep");
  struct Case {
    const char* name;
    const char* before;  // the statements before the slow one, {0} standing for the table
    uint64_t timeout_ms;
    ConnectorError expect;
    int rows;  // in the table afterwards
  };
  const Case cases[] = {
      {"a write", "INSERT INTO {0} VALUES (1)", 0,
       ConnectorError::cancelled().after_statements_took_effect(1), 1},
      {"two writes", "INSERT INTO {0} VALUES (1); INSERT INTO {0} VALUES (2)", 0,
       ConnectorError::cancelled().after_statements_took_effect(2), 2},
      {"a committed transaction", "BEGIN; INSERT INTO {0} VALUES (1); COMMIT", 0,
       ConnectorError::cancelled().after_statements_took_effect(3), 1},
      {"a write in the open transaction", "BEGIN; INSERT INTO {0} VALUES (1)", 0,
       ConnectorError::cancelled(), 0},
      {"a read", "SELECT 1", 0, ConnectorError::cancelled(), 0},
      {"a write, timed out", "INSERT INTO {0} VALUES (1)", 300,
       ConnectorError::timeout(300).after_statements_took_effect(1), 1},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    e.sql("DELETE FROM " + keep);
    const std::string marker = unique_name("qvlater");
    const std::string text =
        fmt::format("{}; {}", fmt::format(fmt::runtime(cs.before), keep), e.long_select(marker));
    auto r = cs.timeout_ms > 0 ? this->run(c, text, 0, cs.timeout_ms)
                               : this->cancelled_while_running(
                                     marker,
                                     [&](const runtime::CancellationToken& t) {
                                       return c.execute({text, std::nullopt, 0, 0}, t);
                                     },
                                     200ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), cs.expect);
    EXPECT_EQ(r.error().kind(), cs.expect.kind());
    EXPECT_TRUE(this->wait_until(marker, false)) << "the statement still runs";
    EXPECT_EQ(this->count("keep"), std::to_string(cs.rows));
  }
  EXPECT_EQ(ConnectorError::cancelled().after_statements_took_effect(1).display(),
            "operation was cancelled; statement 1 had taken effect");
  EXPECT_EQ(ConnectorError::timeout(300).after_statements_took_effect(3).display(),
            "operation timed out after 300ms; statements 1 to 3 had taken effect");
}

TYPED_TEST(SqlContract, TimeOutStopsTheStatementInTheEngine) {
  auto& e = this->engine_;
  auto c = e.connect(false);
  const std::string marker = unique_name("qvtimeout");
  auto r = this->run(c, e.long_write(marker), 0, 200);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ConnectorError::timeout(200));
  EXPECT_TRUE(this->wait_until(marker, false)) << "the statement still runs";
  EXPECT_EQ(this->count("keep"), "0");
  EXPECT_TRUE(this->run(c, "SELECT 1", 0, 60000).has_value());
}

TYPED_TEST(SqlContract, CancelStopsAPageFetch) {
  auto& e = this->engine_;
  auto c = e.connect(false);
  const SlowView view = e.slow_view();
  auto r = this->cancelled_while_running(view.marker, [&](const runtime::CancellationToken& token) {
    return c.fetch_data(view.path, page(10, 0), token);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ConnectorError::cancelled());
  EXPECT_TRUE(this->wait_until(view.marker, false)) << "the page statement still runs";
}

TYPED_TEST(SqlContract, CancelledBeforeStartRunsNothing) {
  auto c = this->engine_.connect(false);
  runtime::CancellationToken cancel;
  cancel.cancel();
  EXPECT_EQ(
      c.execute({"DELETE FROM " + this->engine_.name("items"), std::nullopt, 0, 0}, cancel).error(),
      ConnectorError::cancelled());
  EXPECT_EQ(c.fetch_data(this->engine_.path("items"), page(5, 0), cancel).error(),
            ConnectorError::cancelled());
  EXPECT_EQ(this->count("items"), "250");
}

// On a pool of one connection every run meets the connection of the run before it.
TYPED_TEST(SqlContract, SessionStateDoesNotLeakThroughThePool) {
  auto c = this->engine_.connect(false, 1);
  for (const auto& cs : this->engine_.session_cases()) {
    SCOPED_TRACE(cs.set);
    (void)this->run(c, cs.set);  // some of them fail on purpose
    auto r = this->run(c, cs.read);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(r->rows[0].at(0), cs.fresh);
  }
}

// A transaction the run leaves open is rolled back, said so, and holds nothing afterwards.
TYPED_TEST(SqlContract, OpenTransactionIsRolledBackWithANotice) {
  auto c = this->engine_.connect(false, 1);
  const std::string keep = this->engine_.name("keep");
  auto open = this->run(c, fmt::format("BEGIN; INSERT INTO {} VALUES (9)", keep));
  ASSERT_TRUE(open.has_value()) << open.error().display();
  ASSERT_FALSE(open->notices.empty());
  EXPECT_EQ(open->notices.back(),
            "The transaction left open by this run was rolled back and its connection closed.");
  EXPECT_EQ(this->count("keep"), "0");
  // No lock is left behind: another connection writes at once.
  this->engine_.sql(fmt::format("INSERT INTO {} VALUES (3)", keep));

  auto failed = this->run(c, fmt::format("BEGIN; INSERT INTO {} VALUES (9); SELECT nope", keep));
  ASSERT_FALSE(failed.has_value());
  this->engine_.sql(fmt::format("INSERT INTO {} VALUES (4)", keep));
  EXPECT_EQ(this->count("keep"), "2");

  auto committed = this->run(c, fmt::format("BEGIN; INSERT INTO {} VALUES (9); COMMIT", keep));
  ASSERT_TRUE(committed.has_value()) << committed.error().display();
  EXPECT_EQ(committed->notices.size(), 3u);
  for (const auto& n : committed->notices) EXPECT_NE(n, kOpenTransactionNotice);
  EXPECT_EQ(this->count("keep"), "3");
}

// A read-only profile reads and pages; every write is refused by the engine itself.
TYPED_TEST(SqlContract, ReadOnlyProfileRefusesWrites) {
  auto& e = this->engine_;
  auto c = e.connect(true, 1);
  const std::string keep = e.name("keep"), items = e.name("items");
  const std::string writes[] = {
      fmt::format("INSERT INTO {} VALUES (1)", keep),
      fmt::format("DELETE FROM {}", items),
      fmt::format("SELECT 1; UPDATE {} SET id = 0", items),
      fmt::format("CREATE TABLE {} (a INT)", e.name("created")),
      fmt::format("DROP TABLE {}", keep),
  };
  for (const auto& text : writes) {
    SCOPED_TRACE(text);
    auto r = this->run(c, text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Query);
    EXPECT_NE(r.error().text().find(TypeParam::kReadOnlyRefusal), std::string::npos)
        << r.error().text();
  }
  EXPECT_EQ(this->count("items"), "250");
  EXPECT_EQ(this->count("keep"), "0");

  auto read = this->run(c, fmt::format("SELECT COUNT(*) FROM {}", items));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->rows.at(0).at(0), CellValue::integer(250));
  auto paged = c.fetch_data(e.path("items"), page(5, 0, kById, "id > 10"), {});
  ASSERT_TRUE(paged.has_value()) << paged.error().display();
  EXPECT_EQ(paged->row_count, 240u);
}

}  // namespace
}  // namespace quorvane::connectors::contract
