#pragma once
// Real database files for the SQLite tests, written with the library directly.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "connectors/sqlite/sqlite_connector.h"
#include "support/test_env.h"

namespace quorvane::connectors::testing {

using sqlite::SqliteConnector;

// Runs `sql` (any number of statements) on the file, outside the connector.
inline void exec_on_file(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string text = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// A single integer from the file, outside the connector.
inline int64_t scalar_on_file(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

class SqliteTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name = "db.sqlite") const { return (dir_ / name).string(); }

  // A failed connect ends the test (GoogleTest reports the exception as the failure): there
  // is no connector to hand back.
  SqliteConnector open(const std::string& path, bool read_only = false) {
    auto c = SqliteConnector::connect({path}, {.read_only = read_only});
    if (!c) throw std::runtime_error("connect failed: " + c.error().text());
    return std::move(*c);
  }

  // A writable connector over a fresh file holding `schema`.
  SqliteConnector with_schema(const std::string& schema) {
    exec_on_file(file(), schema);
    return open(file());
  }

  quorvane::testing::TempDir dir_;
};

}  // namespace quorvane::connectors::testing
