/*
 * Covers SQLite-specific paging and execution: fetch_data with limit, offset, sort and filter on
 * oddly named tables, the exact texts for rejected page filters, and execute on statements that
 * return no rows or fail. The helpers page and run build FetchOptions and ExecuteRequest
 * positionally, with max_rows and timeout_ms defaulting to 0. numbers seeds table t with n rows
 * through a recursive CTE.
 */
#include <gtest/gtest.h>

#include "sqlite_fixture.h"

namespace quorvane::connectors::testing {
namespace {

// Fields are positional: limit, offset, optional sort, optional filter.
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
    // The CTE counts i from 1 up to n, since it stops once i reaches n, giving n rows. The second
    // column holds 'v' || (1000 - i): i = 1 gives 'v999' and i = 10 gives 'v990', so its text
    // falls as id rises.
    return with_schema(
        "CREATE TABLE t(id INTEGER, \"we\"\"ird\" TEXT);"
        "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < " +
        std::to_string(n) + ") INSERT INTO t SELECT i, 'v' || (1000 - i) FROM r;");
  }
};

TEST_F(SqliteExecute, PagesATableNamedWithQuotesSpacesAndUnicode) {
  auto c = with_schema(
      "CREATE TABLE \"a \"\"b\"\" ñ 表\"(\"x y\" INTEGER); INSERT INTO \"a \"\"b\"\" ñ 表\" "
      "VALUES(1),(2);");
  // Limit 1 at offset 1 with ascending sort returns the second value, 2. row_count 2 is the
  // table's total, not the page size.
  auto r = c.fetch_data({"a \"b\" ñ 表"}, page(1, 1, SortSpec{"x y", SortDirection::Asc}), {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->row_count, 2u);
  EXPECT_EQ(r->rows.at(0).at(0), CellValue::integer(2));
  EXPECT_EQ(r->columns.at(0).name, "x y");
}

// The shared suite refuses such filters on every engine; these are SQLite's own texts.
TEST_F(SqliteExecute, PageFilterErrorsSayWhy) {
  auto c = numbers(10);
  struct Case {
    const char* filter;
    const char* error;
  };
  // The first two filters end the expression and carry further SQL; both fail with kLeftoverText,
  // and the count of 10 afterwards shows t unchanged.
  const Case cases[] = {
      {"1); DROP TABLE t; SELECT (1", sqlite::kLeftoverText},
      {"1); DELETE FROM t; --", sqlite::kLeftoverText},
      {"nosuch = 1", "no such column: nosuch"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.filter);
    auto r = c.fetch_data({"t"}, page(5, 0, std::nullopt, cs.filter), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ConnectorError::query(cs.error));
  }
  EXPECT_EQ(scalar_on_file(file(), "SELECT count(*) FROM t"), 10);
  EXPECT_EQ(c.fetch_data({}, page(5, 0), {}).error(),
            ConnectorError::invalid_input("expected an object name"));
  // Here an unknown table is a Query error with SQLite's own text, unlike describe_object, which
  // reports NotFound.
  EXPECT_EQ(c.fetch_data({"nosuch"}, page(5, 0), {}).error(),
            ConnectorError::query("no such table: nosuch"));
}

// What SQLite's own statements return (notices and counts of plain runs: the shared suite).
TEST_F(SqliteExecute, StatementsWithoutRowsOrChanges) {
  auto c = with_schema("CREATE TABLE t(a INTEGER); INSERT INTO t VALUES (1), (2);");
  // A statement that changes nothing does not report the rows of the one before it.
  auto ddl = c.execute(run("UPDATE t SET a = a + 10; CREATE TABLE u(x)"), {});
  ASSERT_TRUE(ddl.has_value()) << ddl.error().text();
  EXPECT_EQ(ddl->rows_affected, 0u);

  // Input holding only a comment succeeds with zero rows affected.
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
  // count(*) has no declared type, and the connector reports "NULL" for it.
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
  // Every failure maps to a Query error; only a substring of SQLite's text is matched. The
  // constraint row fails on the second 1 inserted into the UNIQUE column.
  const Case cases[] = {
      {"syntax", "SELEC 1", ConnectorError::Kind::Query, "syntax error"},
      {"unterminated string", "SELECT 'abc", ConnectorError::Kind::Query, "unrecognized token"},
      {"unterminated statement", "SELECT (1", ConnectorError::Kind::Query, "incomplete input"},
      {"missing table", "SELECT * FROM nosuch", ConnectorError::Kind::Query, "no such table"},
      {"constraint", "INSERT INTO t VALUES(1), (1)", ConnectorError::Kind::Query,
       "UNIQUE constraint failed"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = c.execute(run(cs.sql), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), cs.kind);
    EXPECT_NE(r.error().text().find(cs.text), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace quorvane::connectors::testing
