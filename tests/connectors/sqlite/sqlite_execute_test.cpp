#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "sqlite_fixture.h"

namespace quorvane::connectors::testing {
namespace {

using namespace std::chrono_literals;

FetchOptions page(uint32_t limit, uint32_t offset, std::optional<SortSpec> sort = std::nullopt,
                  std::optional<std::string> filter = std::nullopt) {
  return {limit, offset, std::move(sort), std::move(filter)};
}

ExecuteRequest run(std::string sql, uint32_t max_rows = 0, uint64_t timeout_ms = 0) {
  return {std::move(sql), std::nullopt, max_rows, timeout_ms};
}

class SqliteExecute : public SqliteTest {
 protected:
  SqliteConnector numbers(int n) {
    return with_schema(
        "CREATE TABLE t(id INTEGER, \"we\"\"ird\" TEXT);"
        "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < " +
        std::to_string(n) + ") INSERT INTO t SELECT i, 'v' || (1000 - i) FROM r;");
  }
  // Blocks until every write lock and read lock on the file is gone (a guarded run that was
  // stopped has ended), then runs `sql` on a connection of its own.
  int64_t after_everything(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(file().c_str(), &db);
    sqlite3_busy_timeout(db, 20000);
    EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_stmt* s = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return v;
  }
};

TEST_F(SqliteExecute, PagesWithCountSortFilterAndOffset) {
  auto c = numbers(250);
  struct Case {
    const char* name;
    FetchOptions options;
    uint64_t total;
    size_t rows;
    int64_t first_id;  // -1: no rows
  };
  const Case cases[] = {
      {"first page", page(100, 0), 250, 100, 1},
      {"last partial page", page(100, 200), 250, 50, 201},
      {"offset past end", page(100, 1000), 250, 0, -1},
      {"sorted desc", page(10, 0, SortSpec{"id", SortDirection::Desc}), 250, 10, 250},
      {"sorted by a quoted column", page(1, 0, SortSpec{"we\"ird", SortDirection::Asc}), 250, 1,
       250},
      {"filter", page(10, 0, std::nullopt, "id > 245"), 5, 5, 246},
      {"filter ending in a comment keeps the limit", page(2, 0, std::nullopt, "id > 0 --"), 250, 2,
       1},
      {"filter over lines", page(100, 0, std::nullopt, "id < 3\nOR id = 7 -- note"), 3, 3, 1},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = c.fetch_data({"t"}, cs.options, {});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->row_count, cs.total);
    EXPECT_EQ(r->rows.size(), cs.rows);
    EXPECT_FALSE(r->truncated);
    EXPECT_TRUE(r->notices.empty());
    EXPECT_FALSE(r->rows_affected.has_value());
    if (cs.first_id < 0) {
      EXPECT_TRUE(r->columns.empty());
    } else {
      ASSERT_EQ(r->columns.size(), 2u);
      EXPECT_EQ(r->columns[1].name, "we\"ird");
      EXPECT_EQ(r->rows[0][0], CellValue::integer(cs.first_id));
    }
  }
}

TEST_F(SqliteExecute, PagesATableNamedWithQuotesSpacesAndUnicode) {
  auto c = with_schema(
      "CREATE TABLE \"a \"\"b\"\" ñ 表\"(\"x y\" INTEGER); INSERT INTO \"a \"\"b\"\" ñ 表\" "
      "VALUES(1),(2);");
  auto r = c.fetch_data({"a \"b\" ñ 表"}, page(1, 1, SortSpec{"x y", SortDirection::Asc}), {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->row_count, 2u);
  EXPECT_EQ(r->rows.at(0).at(0), CellValue::integer(2));
  EXPECT_EQ(r->columns.at(0).name, "x y");
}

TEST_F(SqliteExecute, PageFilterMustStayOneCondition) {
  auto c = numbers(10);
  struct Case {
    const char* name;
    const char* filter;
    const char* error;  // "" = any Query error
  };
  const Case cases[] = {
      {"second statement", "1); DROP TABLE t; SELECT (1", sqlite::kLeftoverText},
      {"second statement at the end", "1); DELETE FROM t; --", sqlite::kLeftoverText},
      {"closing the parenthesis to add a limit", "1) LIMIT 1000000 --", ""},
      {"not a condition", "id >", ""},
      {"unterminated comment", "1 /*", ""},
      {"missing column", "nosuch = 1", "no such column: nosuch"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = c.fetch_data({"t"}, page(5, 0, std::nullopt, cs.filter), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Query);
    if (*cs.error) {
      EXPECT_EQ(r.error().text(), cs.error);
    }
  }
  EXPECT_EQ(scalar_on_file(file(), "SELECT count(*) FROM t"), 10);
  EXPECT_EQ(c.fetch_data({}, page(5, 0), {}).error(),
            ConnectorError::invalid_input("expected an object name"));
  EXPECT_EQ(c.fetch_data({"nosuch"}, page(5, 0), {}).error(),
            ConnectorError::query("no such table: nosuch"));
}

TEST_F(SqliteExecute, RunsStatementsWithNotices) {
  auto c = with_schema("CREATE TABLE t(a INTEGER)");
  const std::regex rows_notice(R"(Statement (\d): 1 row\(s\) \(\d+ms\))");
  const std::regex affected_notice(R"(Statement (\d): 1 row\(s\) affected \(\d+ms\))");

  auto two = c.execute(run("select 1; select 2"), {});
  ASSERT_TRUE(two.has_value()) << two.error().text();
  ASSERT_EQ(two->rows.size(), 1u);
  EXPECT_EQ(two->rows[0][0], CellValue::integer(2));
  EXPECT_EQ(two->columns.size(), 1u);
  EXPECT_EQ(two->row_count, 1u);
  ASSERT_EQ(two->notices.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(two->notices[0], m, rows_notice)) << two->notices[0];
  EXPECT_EQ(m[1], "1");
  ASSERT_TRUE(std::regex_match(two->notices[1], m, rows_notice)) << two->notices[1];
  EXPECT_EQ(m[1], "2");

  auto inserts = c.execute(run("INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);"), {});
  ASSERT_TRUE(inserts.has_value());
  EXPECT_EQ(inserts->rows_affected, 1u);
  EXPECT_FALSE(inserts->row_count.has_value());
  ASSERT_EQ(inserts->notices.size(), 2u);
  EXPECT_TRUE(std::regex_match(inserts->notices[1], affected_notice)) << inserts->notices[1];

  auto single = c.execute(run("UPDATE t SET a = a + 10"), {});
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->rows_affected, 2u);
  EXPECT_TRUE(single->notices.empty());

  // A statement that changes nothing does not report the rows of the one before it.
  auto ddl = c.execute(run("CREATE TABLE u(x)"), {});
  ASSERT_TRUE(ddl.has_value());
  EXPECT_EQ(ddl->rows_affected, 0u);

  auto comment = c.execute(run("-- only a comment"), {});
  ASSERT_TRUE(comment.has_value()) << comment.error().text();
  EXPECT_EQ(comment->rows_affected, 0u);

  auto pragma = c.execute(run("PRAGMA cache_size = 1000"), {});
  ASSERT_TRUE(pragma.has_value());
  EXPECT_TRUE(pragma->columns.empty());
  EXPECT_EQ(pragma->row_count, 0u);

  auto aliased = c.execute(run("SELECT count(*) AS n FROM t"), {});
  ASSERT_TRUE(aliased.has_value());
  EXPECT_EQ(aliased->columns[0].name, "n");
  EXPECT_EQ(aliased->columns[0].data_type, "NULL");
}

TEST_F(SqliteExecute, Failures) {
  auto c = with_schema("CREATE TABLE t(a INTEGER UNIQUE)");
  struct Case {
    const char* name;
    const char* sql;
    ConnectorError::Kind kind;
    const char* text;  // substring
  };
  const Case cases[] = {
      {"empty", "", ConnectorError::Kind::InvalidInput, "no statement to execute"},
      {"only semicolons", " ;; ; \n", ConnectorError::Kind::InvalidInput,
       "no statement to execute"},
      {"syntax", "SELEC 1", ConnectorError::Kind::Query, "syntax error"},
      {"unterminated string", "SELECT 'abc", ConnectorError::Kind::Query, "unrecognized token"},
      {"unterminated statement", "SELECT (1", ConnectorError::Kind::Query, "incomplete input"},
      {"missing table", "SELECT * FROM nosuch", ConnectorError::Kind::Query, "no such table"},
      {"error mid-script",
       "INSERT INTO t VALUES(1); INSERT INTO t VALUES(1); INSERT INTO t VALUES(3)",
       ConnectorError::Kind::Query, "UNIQUE constraint failed"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = c.execute(run(cs.sql), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), cs.kind);
    EXPECT_NE(r.error().text().find(cs.text), std::string::npos) << r.error().text();
  }
  // The statement before the failing one stays applied; the one after never ran.
  EXPECT_EQ(scalar_on_file(file(), "SELECT group_concat(a) FROM t"), 1);
  EXPECT_EQ(scalar_on_file(file(), "SELECT count(*) FROM t"), 1);
}

TEST_F(SqliteExecute, RowCapCountsEveryRow) {
  auto c = numbers(1000);
  auto capped = c.execute(run("SELECT * FROM t", 500), {});
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->rows.size(), 500u);
  EXPECT_EQ(capped->row_count, 1000u);
  EXPECT_TRUE(capped->truncated);
  EXPECT_EQ(capped->rows[499][0], CellValue::integer(500));

  auto all = c.execute(run("SELECT * FROM t", 0), {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->rows.size(), 1000u);
  EXPECT_FALSE(all->truncated);

  auto exact = c.execute(run("SELECT * FROM t", 1000), {});
  ASSERT_TRUE(exact.has_value());
  EXPECT_FALSE(exact->truncated);

  auto notices = c.execute(run("SELECT 1; SELECT * FROM t", 10), {});
  ASSERT_TRUE(notices.has_value());
  EXPECT_EQ(notices->rows.size(), 10u);
  EXPECT_EQ(notices->notices[1].rfind("Statement 2: 1000 row(s) (", 0), 0u) << notices->notices[1];
}

constexpr const char* kEndless =
    "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r";

TEST_F(SqliteExecute, CancelStopsTheRunningStatement) {
  auto c = numbers(3);
  runtime::CancellationToken cancel;
  auto canceller = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(50ms);  // lets the statement start; the outcome is the same if not
    cancel.cancel();
  });
  auto r = c.execute(run(kEndless), cancel);
  canceller.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ConnectorError::cancelled());
  // The endless statement really ended (it held a read lock), and the connector goes on.
  EXPECT_EQ(after_everything("SELECT count(*) FROM t"), 3);
  auto again = c.execute(run("SELECT count(*) FROM t"), {});
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->rows[0][0], CellValue::integer(3));
}

TEST_F(SqliteExecute, CancelledWriteNeverCommits) {
  auto c = numbers(3);
  for (const char* sql : {
           "INSERT INTO t SELECT i, 'x' FROM (WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i "
           "+ 1 "
           "FROM r) SELECT i FROM r)",
           "BEGIN; INSERT INTO t VALUES(99, 'y'); SELECT count(*) FROM (WITH RECURSIVE r(i) AS "
           "(SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT i FROM r); COMMIT",
       }) {
    SCOPED_TRACE(sql);
    runtime::CancellationToken cancel;
    auto canceller = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(50ms);
      cancel.cancel();
    });
    auto r = c.execute(run(sql), cancel);
    canceller.get();
    EXPECT_EQ(r.error(), ConnectorError::cancelled());
    EXPECT_EQ(after_everything("SELECT count(*) FROM t"), 3);
  }
}

TEST_F(SqliteExecute, CancelledBeforeStartRunsNothing) {
  auto c = numbers(3);
  runtime::CancellationToken cancel;
  cancel.cancel();
  EXPECT_EQ(c.execute(run("DELETE FROM t"), cancel).error(), ConnectorError::cancelled());
  EXPECT_EQ(c.fetch_data({"t"}, page(5, 0), cancel).error(), ConnectorError::cancelled());
  EXPECT_EQ(scalar_on_file(file(), "SELECT count(*) FROM t"), 3);
}

TEST_F(SqliteExecute, TimeOutStopsTheRun) {
  auto c = numbers(3);
  auto r = c.execute(run(kEndless, 0, 30), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ConnectorError::timeout(30));
  EXPECT_EQ(after_everything("SELECT count(*) FROM t"), 3);
  EXPECT_TRUE(c.execute(run("SELECT 1", 0, 60000), {}).has_value());
}

TEST_F(SqliteExecute, PageFetchIsCancelledNeverTimedOut) {
  auto c =
      with_schema(std::string("CREATE VIEW endless AS ") +
                  "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT i FROM r;"
                  "CREATE TABLE t(a);");
  runtime::CancellationToken cancel;
  auto canceller = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  auto r = c.fetch_data({"endless"}, page(10, 0), cancel);
  canceller.get();
  EXPECT_EQ(r.error(), ConnectorError::cancelled());
  EXPECT_EQ(after_everything("SELECT count(*) FROM t"), 0);
}

}  // namespace
}  // namespace quorvane::connectors::testing
