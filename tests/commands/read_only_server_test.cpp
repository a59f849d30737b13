// Read-only profiles through run_statement, against the real PostgreSQL and MariaDB servers of
// scripts/test-services and real SQLite files: each text the engines ran as a write on a
// read-only profile is refused now (and the data is unchanged), the reads that were refused run
// and return their rows, and a run that leaves a transaction open says so in every engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "command_fixture.h"
#include "sql/sql_util.h"

namespace quorvane::commands::testing {
namespace {

std::string unique(std::string_view base) {
  static std::atomic<int> counter{0};
  return fmt::format("{}_{}_{}", base, getpid(), counter++);
}

const char* kRefusedMessage =
    "'db ro' is set to read-only. Turn off Read-only in the connection's settings to run write "
    "statements.";

// Two profiles of one database, a writable "rw" for fixtures and checks and a read-only "ro".
class ReadOnlyRuns : public CommandFixture {
 protected:
  void connect_pair(const Json& target) {
    for (const char* id : {"rw", "ro"}) {
      Json p = sqlite_profile(id, "unused.db", "local", std::string(id) == "ro");
      p["target"] = target;
      auto saved =
          call("save_connection", Json{{"profile", p}, {"secret", {{"password", password_}}}});
      ASSERT_TRUE(saved.ok) << saved.text;
      auto connected = call("connect_connection", Json{{"id", id}});
      ASSERT_TRUE(connected.ok) << connected.text;
      ASSERT_EQ(connected.value["success"], true) << connected.text;
    }
  }
  void fixture(const std::string& sql) {
    auto r = run("rw", sql);
    ASSERT_TRUE(r.ok) << sql << ": " << r.text;
  }
  // The single value of a reading statement run on the writable profile, as JSON text.
  std::string value(const std::string& sql) {
    auto r = run("rw", sql);
    EXPECT_TRUE(r.ok) << sql << ": " << r.text;
    if (!r.ok) return "<error>";
    return r.value["result"]["rows"][0][0]["v"].dump();
  }
  void expect_refused(const std::string& sql) {
    SCOPED_TRACE(sql);
    auto r = run("ro", sql);
    ASSERT_FALSE(r.ok) << r.text;
    EXPECT_EQ(r.value["code"], "unsupported") << r.text;
    EXPECT_EQ(r.value["message"], kRefusedMessage) << r.text;
  }
  Json expect_runs(const std::string& id, const std::string& sql) {
    SCOPED_TRACE(sql);
    auto r = run(id, sql);
    EXPECT_TRUE(r.ok) << r.text;
    return r.ok ? r.value["result"] : Json();
  }

  std::string password_;
};

// ---- PostgreSQL ---------------------------------------------------------------------------

class PgReadOnlyRuns : public ReadOnlyRuns {
 protected:
  void SetUp() override {
    QV_REQUIRE_ENV(host, "QV_PG_HOST");
    QV_REQUIRE_ENV(port, "QV_PG_PORT");
    QV_REQUIRE_ENV(user, "QV_PG_USER");
    QV_REQUIRE_ENV(password, "QV_PG_PASSWORD");
    QV_REQUIRE_ENV(db, "QV_PG_DB");
    password_ = password;
    connect_pair(Json{{"engine", "postgres"},
                      {"host", host},
                      {"port", std::stoi(port)},
                      {"username", user},
                      {"database", db},
                      {"sslMode", "prefer"},
                      {"peerAuth", nullptr}});
    if (HasFatalFailure()) return;
    s_ = unique("qvro");
    fixture(
        fmt::format("CREATE SCHEMA {0}; CREATE TABLE {0}.t (v int); INSERT INTO {0}.t VALUES (1); "
                    "CREATE FUNCTION {0}.writing_function() RETURNS int LANGUAGE sql AS "
                    "'INSERT INTO {0}.t VALUES (2) RETURNING v'; "
                    "CREATE FUNCTION {0}.innocent() RETURNS text LANGUAGE sql AS "
                    "$$SELECT set_config('default_transaction_read_only', 'off', false)$$",
                    s_));
  }
  void TearDown() override {
    if (!s_.empty()) run("rw", fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", s_));
  }
  std::string rows() { return value(fmt::format("SELECT count(*) FROM {}.t", s_)); }
  std::string s_;
};

TEST_F(PgReadOnlyRuns, EscapeStringHonouringBackslashesIsRefused) {
  expect_refused(fmt::format(
      "WITH s AS (SELECT E'\\''), d AS (DELETE FROM {}.t RETURNING 1) SELECT * FROM d", s_));
  EXPECT_EQ(rows(), "1");
}

TEST_F(PgReadOnlyRuns, DollarsAfterANameAreNoDollarQuote) {
  expect_refused(
      fmt::format("WITH a$$ AS (SELECT 1), d AS (DELETE FROM {}.t RETURNING 1) SELECT $$x$$", s_));
  EXPECT_EQ(rows(), "1");
}

TEST_F(PgReadOnlyRuns, EscapeStringIsTwoStatements) {
  auto r = expect_runs("ro", "SELECT E'it\\'s'; SELECT 2");
  EXPECT_EQ(r["rows"][0][0]["v"], 2);
  EXPECT_EQ(r["notices"].size(), 2u);
}

TEST_F(PgReadOnlyRuns, SetDefaultTransactionReadOnlyOffThenWritingFunctionIsRefused) {
  expect_refused(
      fmt::format("SET default_transaction_read_only = off; SELECT {}.writing_function()", s_));
  EXPECT_EQ(rows(), "1");
}

TEST_F(PgReadOnlyRuns, BeginReadWriteIsRefused) {
  expect_refused(fmt::format("BEGIN READ WRITE; INSERT INTO {}.t VALUES (3); COMMIT", s_));
  EXPECT_EQ(rows(), "1");
}

TEST_F(PgReadOnlyRuns, AnonymousCodeBlockIsRefused) {
  expect_refused(fmt::format(
      "DO $$BEGIN COMMIT; SET TRANSACTION READ WRITE; UPDATE {}.t SET v = 4; END$$", s_));
  EXPECT_EQ(value(fmt::format("SELECT max(v) FROM {}.t", s_)), "1");
}

TEST_F(PgReadOnlyRuns, FunctionsThatWriteInReadOnlyTransactionsAreRefused) {
  for (const char* sql : {"SELECT lo_create(0)", "SELECT lo_from_bytea(0, 'x')",
                          "SELECT lo_export(1, '/tmp/qv-lo')", "SELECT lo_import('/etc/hosts')",
                          "SELECT pg_create_logical_replication_slot('qv', 'test_decoding')",
                          "COPY (SELECT 1) TO PROGRAM 'true'", "SELECT pg_notify('c', 'x')",
                          "SELECT set_config('default_transaction_read_only', 'off', false)"})
    expect_refused(sql);
}

// A name the risk check cannot see: the connector's check after every statement stops the run.
TEST_F(PgReadOnlyRuns, HiddenNameIsStoppedAfterItsStatement) {
  auto r = run("ro", fmt::format("SELECT {0}.innocent(); SELECT {0}.writing_function()", s_));
  ASSERT_FALSE(r.ok) << r.text;
  EXPECT_EQ(r.value["code"], "unsupported");
  EXPECT_EQ(r.value["message"], kReadOnlyTurnedOff);
  EXPECT_EQ(rows(), "1");
}

TEST_F(PgReadOnlyRuns, ReplaceFunctionRuns) {
  auto r = expect_runs("ro", "SELECT replace('axb', 'x', 'y')");
  EXPECT_EQ(r["rows"][0][0]["v"], "ayb");
}

TEST_F(PgReadOnlyRuns, ShowReturnsItsRows) {
  for (const char* id : {"ro", "rw"}) {
    auto r = expect_runs(id, "SHOW default_transaction_read_only");
    ASSERT_EQ(r["rows"].size(), 1u);
    EXPECT_EQ(r["rowCount"], 1);
    EXPECT_EQ(r["rows"][0][0]["v"], std::string(id) == "ro" ? "on" : "off");
  }
}

TEST_F(PgReadOnlyRuns, OpenTransactionIsRolledBackWithTheSharedNotice) {
  auto r = expect_runs("rw", fmt::format("BEGIN; INSERT INTO {}.t VALUES (5)", s_));
  EXPECT_EQ(r["notices"].back(), kOpenTransactionNotice);
  EXPECT_EQ(rows(), "1");
}

// ---- MariaDB ------------------------------------------------------------------------------

class MariaDbReadOnlyRuns : public ReadOnlyRuns {
 protected:
  void SetUp() override {
    QV_REQUIRE_ENV(host, "QV_MARIADB_HOST");
    QV_REQUIRE_ENV(port, "QV_MARIADB_PORT");
    QV_REQUIRE_ENV(user, "QV_MARIADB_USER");
    QV_REQUIRE_ENV(password, "QV_MARIADB_PASSWORD");
    QV_REQUIRE_ENV(db, "QV_MARIADB_DB");
    password_ = password;
    connect_pair(Json{{"engine", "mysql"},
                      {"host", host},
                      {"port", std::stoi(port)},
                      {"username", user},
                      {"database", db},
                      {"sslMode", "prefer"},
                      {"peerAuth", nullptr}});
    if (HasFatalFailure()) return;
    t_ = unique("qvro");
    fixture(
        fmt::format("CREATE TABLE `{0}` (a INT, b TEXT); INSERT INTO `{0}` VALUES (1, 'x')", t_));
  }
  void TearDown() override {
    if (!t_.empty()) run("rw", fmt::format("DROP TABLE IF EXISTS `{}`", t_));
  }
  std::string a() { return value(fmt::format("SELECT MAX(a) FROM `{}`", t_)); }
  std::string t_;
};

TEST_F(MariaDbReadOnlyRuns, DoubleQuotedStringsHonouringBackslashesAreRefused) {
  expect_refused(fmt::format("SELECT \"\\\"//\", \"\\\"\"; UPDATE `{}` SET a = 5", t_));
  EXPECT_EQ(a(), "1");
}

TEST_F(MariaDbReadOnlyRuns, ExecutableCommentsAreRefused) {
  expect_refused(fmt::format("/*!DELETE FROM `{}`*/", t_));
  expect_refused(fmt::format("/*M!100100 DELETE FROM `{}` */", t_));
  EXPECT_EQ(a(), "1");
}

TEST_F(MariaDbReadOnlyRuns, SetSessionTransactionReadWriteIsRefused) {
  expect_refused(fmt::format("SET SESSION TRANSACTION READ WRITE; UPDATE `{}` SET a = 5", t_));
  EXPECT_EQ(a(), "1");
}

TEST_F(MariaDbReadOnlyRuns, SetStatementReadWriteInOneStatementIsRefused) {
  expect_refused(fmt::format("SET STATEMENT tx_read_only=0 FOR UPDATE `{}` SET a = 5", t_));
  EXPECT_EQ(a(), "1");
}

TEST_F(MariaDbReadOnlyRuns, ClausesThatWriteInReadOnlyTransactionsAreRefused) {
  for (const char* sql : {"SELECT 1 INTO OUTFILE '/tmp/qv-outfile'", "SET PASSWORD = PASSWORD('x')",
                          "SET @@tx_read_only = 0", "SET sql_mode = 'ANSI_QUOTES'"})
    expect_refused(sql);
}

TEST_F(MariaDbReadOnlyRuns, ShowCreateTableRunsAndReturnsItsRows) {
  for (const char* id : {"ro", "rw"}) {
    auto r = expect_runs(id, fmt::format("SHOW CREATE TABLE `{}`", t_));
    ASSERT_EQ(r["rows"].size(), 1u);
    EXPECT_EQ(r["rows"][0][0]["v"], t_);
  }
}

TEST_F(MariaDbReadOnlyRuns, ShowTablesAndDescribeReturnTheirRows) {
  for (const char* id : {"ro", "rw"}) {
    EXPECT_FALSE(expect_runs(id, "SHOW TABLES")["rows"].empty());
    EXPECT_EQ(expect_runs(id, fmt::format("DESCRIBE `{}`", t_))["rows"].size(), 2u);
  }
}

TEST_F(MariaDbReadOnlyRuns, ReplaceFunctionRuns) {
  auto r = expect_runs("ro", "SELECT replace('axb', 'x', 'y')");
  EXPECT_EQ(r["rows"][0][0]["v"], "ayb");
}

TEST_F(MariaDbReadOnlyRuns, OpenTransactionIsRolledBackWithTheSharedNotice) {
  auto r = expect_runs("rw", fmt::format("BEGIN; INSERT INTO `{}` VALUES (5, 'y')", t_));
  EXPECT_EQ(r["notices"].back(), kOpenTransactionNotice);
  EXPECT_EQ(a(), "1");
}

// ---- SQLite -------------------------------------------------------------------------------

class SqliteReadOnlyRuns : public ReadOnlyRuns {
 protected:
  void SetUp() override {
    connect_pair(Json{{"engine", "sqlite"}, {"path", (dir_ / "ro.db").string()}});
    if (HasFatalFailure()) return;
    fixture("CREATE TABLE t(a, [update]); INSERT INTO t VALUES (1, 2)");
  }
  std::string count() { return value("SELECT count(*) FROM t"); }
};

TEST_F(SqliteReadOnlyRuns, SlashesInABracketNameAreNoCommentAndTheWriteIsRefused) {
  expect_refused("SELECT 1 AS [//]; DELETE FROM t");
  EXPECT_EQ(count(), "1");
}

TEST_F(SqliteReadOnlyRuns, QuoteInABracketNameIsNoStringAndTheWriteIsRefused) {
  expect_refused("WITH [a'] AS (SELECT 1) DELETE FROM t; --'");
  EXPECT_EQ(count(), "1");
}

TEST_F(SqliteReadOnlyRuns, PragmasThatSetAValueAreRefused) {
  for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA user_version = 5",
                          "PRAGMA query_only = OFF", "VACUUM INTO '/tmp/qv-copy.db'"})
    expect_refused(sql);
  EXPECT_EQ(value("PRAGMA journal_mode"), "\"delete\"");
}

TEST_F(SqliteReadOnlyRuns, BracketNamedUpdateColumnRuns) {
  auto r = expect_runs("ro", "SELECT [update] FROM t");
  EXPECT_EQ(r["rows"][0][0]["v"], 2);
  EXPECT_FALSE(expect_runs("ro", "PRAGMA table_info(t)")["rows"].empty());
}

TEST_F(SqliteReadOnlyRuns, OpenTransactionIsRolledBackWithTheSharedNotice) {
  auto r = expect_runs("rw", "BEGIN; INSERT INTO t VALUES (5, 5)");
  EXPECT_EQ(r["notices"].back(), kOpenTransactionNotice);
  EXPECT_EQ(count(), "1");
  // The file is not left locked: another write goes through at once.
  expect_runs("rw", "INSERT INTO t VALUES (6, 6)");
  EXPECT_EQ(count(), "2");
}

}  // namespace
}  // namespace quorvane::commands::testing
