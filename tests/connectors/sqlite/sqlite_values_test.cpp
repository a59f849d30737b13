#include <gtest/gtest.h>

#include "connectors/sqlite/sqlite_values.h"
#include "json/json_out.h"
#include "sqlite_fixture.h"

namespace quorvane::connectors::testing {
namespace {

using sqlite::sqlite_column_type_name;

TEST(SqliteColumnTypeName, FromDeclaredType) {
  const std::pair<const char*, const char*> cases[] = {
      {"INT4", "INTEGER"},
      {"int8", "INTEGER"},
      {"BOOL", "BOOLEAN"},
      {"Boolean", "BOOLEAN"},
      {"DATE", "DATE"},
      {"time", "TIME"},
      {"DATETIME", "DATETIME"},
      {"timestamp", "DATETIME"},
      {"BIGINT", "INTEGER"},
      {"INTEGER", "INTEGER"},
      {"VARCHAR(20)", "TEXT"},
      {"CLOB", "TEXT"},
      {"text", "TEXT"},
      {"BLOB", "BLOB"},
      {"REAL", "REAL"},
      {"FLOAT", "REAL"},
      {"double precision", "REAL"},
      {"NUMERIC", "NULL"},
      {"DECIMAL(10,2)", "NULL"},
      {"", "NULL"},
      {"timestamptz", "NULL"},
      {"POINT", "INTEGER"},  // contains "int"
  };
  for (auto [in, out] : cases) EXPECT_EQ(sqlite_column_type_name(in), out) << in;
  EXPECT_EQ(sqlite_column_type_name(nullptr), "NULL");
}

class SqliteValues : public SqliteTest {};

TEST_F(SqliteValues, StorageClassDecidesTheCell) {
  auto c = with_schema(
      "CREATE TABLE v(i INTEGER, t ANYTHING, r REAL, b BLOB, n);"
      "INSERT INTO v VALUES('text in int', 42, 1.5, x'00ff', NULL);");
  auto r = c.execute({"SELECT * FROM v"}, {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->rows.size(), 1u);
  const auto& row = r->rows[0];
  EXPECT_EQ(row[0], CellValue::text("text in int"));
  EXPECT_EQ(row[1], CellValue::integer(42));
  EXPECT_EQ(row[2], CellValue::floating(1.5));
  EXPECT_EQ(row[3], CellValue::bytes(std::string("\x00\xff", 2)));
  EXPECT_EQ(row[4], CellValue::null());
  ASSERT_EQ(r->columns.size(), 5u);
  EXPECT_EQ(r->columns[0].data_type, "INTEGER");
  EXPECT_EQ(r->columns[4].data_type, "NULL");
  EXPECT_FALSE(r->columns[0].nullable.has_value());
}

TEST_F(SqliteValues, InvalidUtf8IsKeptAndShown) {
  auto c = with_schema("CREATE TABLE u(t TEXT); INSERT INTO u VALUES(CAST(x'61ff62' AS TEXT));");
  auto r = c.execute({"SELECT t FROM u"}, {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->rows[0][0], CellValue::text("a\xff"
                                           "b"));
  EXPECT_NE(json::to_json_text(*r).find("a\xEF\xBF\xBD"
                                        "b"),
            std::string::npos);
}

TEST_F(SqliteValues, LargeBlobRoundTrips) {
  auto c = with_schema("CREATE TABLE big(b BLOB); INSERT INTO big VALUES(zeroblob(50*1024*1024));");
  auto r = c.execute({"SELECT length(b), b FROM big"}, {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->rows[0][0], CellValue::integer(50 * 1024 * 1024));
  EXPECT_EQ(r->rows[0][1].kind(), CellValue::Kind::Bytes);
  EXPECT_EQ(r->rows[0][1].as_text().size(), (50u * 1024 * 1024 + 2) / 3 * 4);
}

}  // namespace
}  // namespace quorvane::connectors::testing
