#pragma once
// The three SQL engines as the contract suite (sql_contract_test.cpp) sees them: one traits
// class per engine opens its connector over a fresh fixture, watches the engine from a
// connection of the test's own, and names what the engines do differently. Every
// engine-specific name (connector classes, their headers, driver calls) is used only here.
//
// The fixture: `items` holds 250 rows (id 1..250, "we\"ird" = 1000 - id), `keep` (v) is empty.
// SQLite gets a fresh file, PostgreSQL a schema of its own, MySQL tables named for this test.
//
// What differs, by design:
// - the path of a table and one of the wrong shape (each engine has its own path shape);
// - the text of a read-only refusal: SQLite's query_only, the servers' read-only transaction;
// - the long statement: the servers sleep; SQLite, which has no sleep, counts without end;
// - whether the statement still runs: the servers are asked (pg_stat_activity, PROCESSLIST);
//   the SQLite file is asked for an exclusive lock, which a running statement holds off;
// - the session state a run can leave on its connection.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "connectors/mysql/mysql_connector.h"
#include "connectors/postgres/pg_raw.h"
#include "connectors/postgres/postgres_connector.h"
#include "connectors/sqlite/sqlite_connector.h"
#include "json/json_out.h"
#include "sql/sql_util.h"
#include "support/test_env.h"

namespace quorvane::connectors {

// Readable failures of EXPECT_EQ on cells and errors.
inline void PrintTo(const CellValue& v, std::ostream* os) {
  *os << json::to_json_text(v);
}
inline void PrintTo(const ConnectorError& e, std::ostream* os) {
  *os << e.display();
}

}  // namespace quorvane::connectors

namespace quorvane::connectors::contract {

using ::quorvane::testing::unique_name;

// Session state one run leaves on its connection, and how a later run reads it back: it must
// find what a fresh connection has.
struct SessionCase {
  std::string set;
  std::string read;
  CellValue fresh;
};

// A view whose page statements run until stopped, and the marker that finds them running.
struct SlowView {
  ObjectPath path;
  std::string marker;
};

// A run that never ends by itself: the recursive count (SQLite has no sleep function).
inline constexpr const char* kSqliteEndless =
    "(WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT i FROM r)";

class SqliteEngine {
 public:
  static constexpr const char* kName = "Sqlite";
  using Connector = sqlite::SqliteConnector;
  // The read-only profile's "PRAGMA query_only".
  static constexpr const char* kReadOnlyRefusal = "attempt to write a readonly database";

  void set_up() {
    exec(
        std::string("CREATE TABLE items(id INTEGER, \"we\"\"ird\" INTEGER);"
                    "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < "
                    "250) INSERT INTO items SELECT i, 1000 - i FROM r;"
                    "CREATE TABLE keep(v INTEGER);"));
  }
  void tear_down() {}

  Connector connect(bool read_only, size_t max_connections = 4) const {
    PoolOptions pool;
    pool.max_connections = max_connections;
    auto c = Connector::connect({file()}, {.read_only = read_only, .pool = pool});
    if (!c) throw std::runtime_error("connect failed: " + c.error().text());
    return std::move(*c);
  }

  std::string name(std::string_view table) { return quote_identifier(table, SqlDialect::Sqlite); }
  ObjectPath path(std::string_view table) { return {std::string(table)}; }
  ObjectPath bad_path() { return {}; }

  // Fixture SQL on a connection of the test's own; any number of statements.
  void sql(const std::string& text) { exec(text); }
  // The first value of `text` as text ("<null>" for NULL, "<none>" without a row).
  std::string scalar(const std::string& text) {
    sqlite3* db = nullptr;
    sqlite3_open(file().c_str(), &db);
    sqlite3_stmt* s = nullptr;
    std::string v = "<none>";
    if (sqlite3_prepare_v2(db, text.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(s, 0);
      v = t ? reinterpret_cast<const char*>(t) : "<null>";
    } else {
      ADD_FAILURE() << text << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return v;
  }

  // The file has no server to ask: a statement still runs while it holds a lock on the file
  // (every long statement below reads `items` or writes `keep`), so an exclusive lock cannot be
  // taken. `marker` names nothing here.
  bool running(const std::string& /*marker*/) {
    sqlite3* db = nullptr;
    sqlite3_open(file().c_str(), &db);
    const int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_BUSY;
  }
  std::string long_write(const std::string& /*marker*/) {
    return std::string("INSERT INTO keep SELECT count(*) FROM ") + kSqliteEndless;
  }
  std::string long_select(const std::string& /*marker*/) {
    return std::string("SELECT count(*) FROM items, ") + kSqliteEndless;
  }
  SlowView slow_view() {
    exec(std::string("CREATE VIEW slow AS SELECT i FROM items, ") + kSqliteEndless);
    return {path("slow"), "slow"};
  }

  // Rows without end, streamed by the engine as they are made.
  std::string endless_rows() { return std::string("SELECT i FROM ") + kSqliteEndless; }

  std::vector<SessionCase> session_cases() {
    return {
        {"PRAGMA foreign_keys = OFF", "PRAGMA foreign_keys", CellValue::integer(1)},
        // A temporary table would hide the file's table of the same name.
        {"CREATE TEMP TABLE items(id)", "SELECT count(*) FROM items", CellValue::integer(250)},
        {"ATTACH ':memory:' AS side",
         "SELECT count(*) FROM pragma_database_list WHERE name = 'side'", CellValue::integer(0)},
    };
  }

 private:
  std::string file() const { return (dir_ / "db.sqlite").string(); }
  void exec(const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text << ": " << message;
  }

  quorvane::testing::TempDir dir_;
};

using quorvane::testing::PgRaw;

// A fixed database; the fixture lives in a schema of its own.
class PostgresEngine {
 public:
  static constexpr const char* kName = "Postgres";
  using Connector = postgres::PostgresConnector;
  static constexpr const char* kReadOnlyRefusal = "read-only transaction";

  void set_up() {
    QV_REQUIRE_ENV(port, "QV_PG_PORT");
    port_ = port;
    host_ = testing::env("QV_PG_HOST").value_or("127.0.0.1");
    user_ = testing::env("QV_PG_USER").value_or("qv");
    password_ = testing::env("QV_PG_PASSWORD").value_or("qvpass");
    db_ = testing::env("QV_PG_DB").value_or("qvtest");
    raw_ = std::make_unique<PgRaw>(host_, port_, user_, password_, db_);
    ASSERT_TRUE(raw_->ok()) << raw_->error();
    schema_ = unique_name("qvcontract");
    sql(fmt::format(
        "CREATE SCHEMA {0}; CREATE TABLE {0}.items AS SELECT g AS id, 1000 - g AS \"we\"\"ird\" "
        "FROM generate_series(1, 250) g; CREATE TABLE {0}.keep (v int)",
        schema_));
  }
  void tear_down() {
    if (raw_ && raw_->ok() && !schema_.empty())
      raw_->run(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", schema_));
  }

  Connector connect(bool read_only, size_t max_connections = 4) const {
    PoolOptions pool;
    pool.max_connections = max_connections;
    auto c = Connector::connect({.host = host_,
                                 .port = static_cast<uint16_t>(std::stoi(port_)),
                                 .username = user_,
                                 .database = db_,
                                 .ssl_mode = SslMode::Disable},
                                {.password = password_, .read_only = read_only, .pool = pool});
    if (!c) throw std::runtime_error("connect failed: " + c.error().text());
    return std::move(*c);
  }

  std::string name(std::string_view table) {
    return quote_qualified(schema_, table, SqlDialect::Postgres);
  }
  ObjectPath path(std::string_view table) { return {schema_, std::string(table)}; }
  ObjectPath bad_path() { return {schema_, "items", "x"}; }

  void sql(const std::string& text) {
    const std::string r = raw_->run(text);
    ASSERT_FALSE(r.starts_with("ERROR")) << text << ": " << r;
  }
  std::string scalar(const std::string& text) { return raw_->run(text); }

  bool running(const std::string& marker) {
    return raw_->run(fmt::format("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                                 "AND pid <> pg_backend_pid() AND query LIKE '%{}%'",
                                 marker)) != "0";
  }
  std::string long_write(const std::string& marker) {
    return fmt::format("INSERT INTO {} SELECT 1 FROM pg_sleep(30) WHERE '{}' <> ''", name("keep"),
                       marker);
  }
  std::string long_select(const std::string& marker) {
    return fmt::format("SELECT pg_sleep(30), '{}'", marker);
  }
  SlowView slow_view() {
    const std::string view = unique_name("slow");
    sql(fmt::format("CREATE VIEW {} AS SELECT 1 AS s FROM pg_sleep(30)", name(view)));
    return {path(view), view};
  }

  // In the select list the function yields row by row (in FROM it would be stored first).
  std::string endless_rows() { return "SELECT generate_series(1, 9223372036854775807)"; }

  std::vector<SessionCase> session_cases() {
    return {
        {"SET search_path = nowhere", "SELECT current_setting('search_path')",
         CellValue::text("\"$user\", public")},
        {"CREATE TEMP TABLE scratch (a int)", "SELECT to_regclass('pg_temp.scratch') IS NULL",
         CellValue::boolean(true)},
        {"PREPARE leftover AS SELECT 1", "SELECT count(*) FROM pg_prepared_statements",
         CellValue::integer(0)},
        // An aborted transaction does not break the next run.
        {"BEGIN; SELECT 1/0", "SELECT 1", CellValue::integer(1)},
    };
  }

 private:
  std::string host_, port_, user_, password_, db_, schema_;
  std::unique_ptr<PgRaw> raw_;
};

// The test database; every fixture table has a name unique to this process.
class MySqlEngine {
 public:
  static constexpr const char* kName = "MySql";
  using Connector = mysql::MySqlConnector;
  static constexpr const char* kReadOnlyRefusal = "READ ONLY";

  void set_up() {
    QV_REQUIRE_ENV(port, "QV_MARIADB_PORT");
    port_ = static_cast<uint16_t>(std::stoi(port));
    host_ = testing::env("QV_MARIADB_HOST").value_or("127.0.0.1");
    user_ = testing::env("QV_MARIADB_USER").value_or("qv");
    password_ = testing::env("QV_MARIADB_PASSWORD").value_or("qvpass");
    db_ = testing::env("QV_MARIADB_DB").value_or("qvtest");
    db2_ = testing::env("QV_MARIADB_DB2").value_or("qvtest2");
    auto opened =
        mysql::open_connection({host_, port_, user_, password_, db_, SslMode::Disable, false});
    ASSERT_TRUE(opened.connection) << opened.error;
    admin_.emplace(std::move(*opened.connection));
    sql(fmt::format("CREATE TABLE {} (id INT, `we\"ird` INT)", name("items")));
    sql(fmt::format("INSERT INTO {} SELECT seq, 1000 - seq FROM seq_1_to_250", name("items")));
    sql(fmt::format("CREATE TABLE {} (v INT)", name("keep")));
  }
  void tear_down() {
    if (!admin_) return;
    for (const auto& [base, unique] : names_) {
      const std::string q = quote_qualified(db_, unique, SqlDialect::MySql);
      (void)mysql::run_for_effect(*admin_, "DROP VIEW IF EXISTS " + q);
      (void)mysql::run_for_effect(*admin_, "DROP TABLE IF EXISTS " + q);
    }
  }

  Connector connect(bool read_only, size_t max_connections = 4) const {
    PoolOptions pool;
    pool.max_connections = max_connections;
    auto c = Connector::connect({.host = host_,
                                 .port = port_,
                                 .username = user_,
                                 .database = db_,
                                 .ssl_mode = SslMode::Disable},
                                {.password = password_, .read_only = read_only, .pool = pool});
    if (!c) throw std::runtime_error("connect failed: " + c.error().text());
    return std::move(*c);
  }

  std::string name(std::string_view table) {
    return quote_qualified(db_, unique(table), SqlDialect::MySql);
  }
  ObjectPath path(std::string_view table) { return {db_, unique(table)}; }
  ObjectPath bad_path() { return {db_}; }

  void sql(const std::string& text) {
    auto r = mysql::run_for_effect(*admin_, text);
    ASSERT_TRUE(r) << text << ": " << r.error();
  }
  std::string scalar(const std::string& text) {
    auto r = mysql::query_table(*admin_, text);
    if (!r) return "ERROR: " + r.error();
    if (r->rows.empty() || r->rows[0].empty()) return "<none>";
    return r->rows[0][0].value_or("<null>");
  }

  bool running(const std::string& marker) {
    return scalar(fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO "
                              "LIKE '%{}%' AND INFO NOT LIKE '%PROCESSLIST%'",
                              marker)) != "0";
  }
  std::string long_write(const std::string& marker) {
    return fmt::format("INSERT INTO {} SELECT SLEEP(30) FROM (SELECT '{}') m", name("keep"),
                       marker);
  }
  std::string long_select(const std::string& marker) {
    return fmt::format("SELECT SLEEP(30), '{}'", marker);
  }
  SlowView slow_view() {
    sql(fmt::format("CREATE VIEW {} AS SELECT SLEEP(30) AS s", name("slow")));
    return {path("slow"), unique("slow")};
  }

  // The sequence engine makes its rows as they are read (a recursive query would be stored
  // whole before its first row).
  std::string endless_rows() { return "SELECT seq FROM seq_1_to_1000000000000"; }

  std::vector<SessionCase> session_cases() {
    return {
        {fmt::format("USE `{}`", db2_), "SELECT DATABASE()", CellValue::text(db_)},
        {"SET time_zone = '+05:00'", "SELECT @@session.time_zone", CellValue::text("+00:00")},
        {"SET @left_behind = 5", "SELECT @left_behind", CellValue::null()},
        // A temporary table would hide the table of the same name.
        {fmt::format("CREATE TEMPORARY TABLE {} (id INT)", name("items")),
         "SELECT COUNT(*) FROM " + name("items"), CellValue::integer(250)},
    };
  }

 private:
  // The unique name that stands for `base` in this test.
  const std::string& unique(std::string_view base) {
    auto it = names_.find(std::string(base));
    if (it == names_.end()) it = names_.emplace(base, unique_name(base)).first;
    return it->second;
  }

  std::string host_, user_, password_, db_, db2_;
  uint16_t port_ = 0;
  std::optional<mysql::MySqlConn> admin_;
  std::map<std::string, std::string> names_;
};

}  // namespace quorvane::connectors::contract
