// The MySQL engine against the real MariaDB of scripts/test-services. Every fixture object has
// a name unique to this process, so parallel runs do not collide, and is dropped afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "connectors/mysql/mysql_connector.h"
#include "safety/risk.h"
#include "sql/sql_util.h"
#include "support/test_env.h"

namespace quorvane::connectors::mysql {
namespace {

using quorvane::SslMode;
using Ms = std::chrono::milliseconds;

// Where the shared test server is reached. `db2` is a second database expected in the browse
// listing, and `tls_user` an account that may only log in over TLS.
struct Server {
  std::string host, user, password, db, db2, tls_user;
  uint16_t port = 0;
};

using ::quorvane::testing::unique_name;

// The fixture keeps its own plain connection, `admin_`, for creating and checking objects outside
// the connector under test. It queues each object's DROP in `cleanup_` for TearDown.
class MySqlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the port has no default; the other settings fall back to the values below.
    QV_REQUIRE_ENV(port, "QV_MARIADB_PORT");
    s_.port = static_cast<uint16_t>(std::stoi(port));
    s_.host = testing::env("QV_MARIADB_HOST").value_or("127.0.0.1");
    s_.user = testing::env("QV_MARIADB_USER").value_or("qv");
    s_.password = testing::env("QV_MARIADB_PASSWORD").value_or("qvpass");
    s_.db = testing::env("QV_MARIADB_DB").value_or("qvtest");
    s_.db2 = testing::env("QV_MARIADB_DB2").value_or("qvtest2");
    s_.tls_user = testing::env("QV_MARIADB_TLS_USER").value_or("qvssl");
    // The fixture's connection never uses TLS. A failure here fails SetUp, so no test body runs
    // without `admin_`.
    ConnectParams p{s_.host, s_.port, s_.user, s_.password, s_.db, SslMode::Disable, false};
    auto opened = open_connection(p);
    ASSERT_TRUE(opened.connection) << opened.error;
    admin_.emplace(std::move(*opened.connection));
  }

  // Drops run newest first, so a view or foreign key created after its table goes before the table
  // it depends on. Their errors are ignored, and nothing is dropped if SetUp never opened
  // `admin_`.
  void TearDown() override {
    if (!admin_) return;
    for (auto it = cleanup_.rbegin(); it != cleanup_.rend(); ++it)
      (void)run_for_effect(*admin_, *it);
  }

  // Runs fixture SQL on the test's own connection (outside the connector under test).
  void sql(const std::string& text) {
    // ASSERT inside a helper only returns from the helper; the test body goes on after a failed
    // statement.
    auto r = run_for_effect(*admin_, text);
    ASSERT_TRUE(r) << text << ": " << r.error();
  }
  // On failure the error is recorded and an empty table is returned in its place.
  TextTable rows(const std::string& text) {
    auto r = query_table(*admin_, text);
    EXPECT_TRUE(r) << text << ": " << r.error();
    return r ? *r : TextTable{};
  }
  // Creates a table with a unique name in the main database and queues its DROP right away. The
  // DROP says IF EXISTS, so it is harmless if the creation failed. The bare name is returned, and
  // callers quote it themselves.
  std::string table(std::string_view base, std::string_view columns) {
    std::string name = unique_name(base);
    sql(fmt::format("CREATE TABLE {} ({})", quote_qualified(s_.db, name, SqlDialect::MySql),
                    columns));
    cleanup_.push_back("DROP TABLE IF EXISTS " + quote_qualified(s_.db, name, SqlDialect::MySql));
    return name;
  }
  void drop_later(std::string statement) { cleanup_.push_back(std::move(statement)); }

  // Opens the connector under test without TLS. A nullopt `db` selects no default database, and
  // `read_only` and the pool options pass straight through.
  MySqlConnector connect(std::optional<std::string> db, bool read_only = false,
                         PoolOptions options = {}) {
    auto c =
        MySqlConnector::connect({.host = s_.host,
                                 .port = s_.port,
                                 .username = s_.user,
                                 .database = std::move(db),
                                 .ssl_mode = SslMode::Disable},
                                {.password = s_.password, .read_only = read_only, .pool = options});
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return std::move(*c);
  }
  // One connection per profile, so every run in a test lands on the same session or on its direct
  // replacement; the read-only and CALL tests depend on that.
  static PoolOptions single() {
    PoolOptions o;
    o.max_connections = 1;
    return o;
  }

  // Runs `text` with the fixture's token and no time-out, recording a failure and returning an
  // empty result in that case.
  QueryResult run(const MySqlConnector& c, std::string text, uint32_t max_rows = 0) {
    auto r = c.execute(ExecuteRequest{std::move(text), std::nullopt, max_rows, 0}, token_);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : QueryResult{};
  }
  // Reduces a run to one printable value: digits for Int, "<null>" for Null, the cell's text
  // otherwise. Anything but one row of one column gives "<no single value>".
  std::string scalar(const MySqlConnector& c, std::string text) {
    auto r = run(c, std::move(text));
    if (r.rows.size() != 1 || r.rows[0].size() != 1) return "<no single value>";
    const auto& v = r.rows[0][0];
    if (v.kind() == CellValue::Kind::Int) return std::to_string(v.as_int());
    if (v.kind() == CellValue::Kind::Null) return "<null>";
    return v.as_text();
  }

  Server s_;
  std::optional<MySqlConn> admin_;
  std::vector<std::string> cleanup_;
  // Passed to every execute and fetch_data; nothing in this file cancels it.
  runtime::CancellationToken token_;
};

// The success message differs by whether a default database was chosen, and the server version
// must name MariaDB.
TEST_F(MySqlServer, ConnectionTestNamesTheDatabase) {
  auto with_db = connect(s_.db).test_connection();
  ASSERT_TRUE(with_db);
  EXPECT_TRUE(with_db->success);
  EXPECT_EQ(with_db->message, "Connected to database '" + s_.db + "'");
  EXPECT_NE(with_db->server_version.value_or("").find("MariaDB"), std::string::npos);
  auto without = connect(std::nullopt).test_connection();
  ASSERT_TRUE(without);
  EXPECT_EQ(without->message, "Connected to server (no default database selected)");
}

// Each bad setting must fail at connect as a Connection error whose text carries the server's
// cause.
TEST_F(MySqlServer, ConnectFailuresAreConnectionErrors) {
  struct Case {
    const char* name;
    std::string user, password;
    std::optional<std::string> db;
    SslMode ssl;
    uint16_t port;
    std::string expected;
  };
  // The default acquire time-out: a retried refusal would answer kPoolTimedOut only after it.
  PoolOptions quick;
  const Case cases[] = {
      {"wrong password", s_.user, "nope", s_.db, SslMode::Disable, s_.port, "Access denied"},
      {"unknown database", s_.user, s_.password, "qv_no_such_db", SslMode::Disable, s_.port,
       "qv_no_such_db"},
      {"TLS-only user without TLS", s_.tls_user, s_.password, s_.db, SslMode::Disable, s_.port,
       "Access denied"},
      // Final: answered at once with the cause, never retried until the pool times out.
      {"refused port", s_.user, s_.password, s_.db, SslMode::Disable, 1, "Can't connect"},
  };
  // Each case changes exactly one setting from a working profile.
  for (const auto& c : cases) {
    auto r = MySqlConnector::connect(
        {.host = s_.host, .port = c.port, .username = c.user, .database = c.db, .ssl_mode = c.ssl},
        {.password = c.password, .pool = quick});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Connection) << c.name;
    EXPECT_NE(r.error().text().find(c.expected), std::string::npos)
        << c.name << ": " << r.error().text();
    // None may end as a pool time-out, which would mean the failure was retried instead of
    // reported.
    EXPECT_EQ(r.error().text().find(kPoolTimedOut), std::string::npos) << r.error().text();
  }
}

// The client library reads C strings: a NUL would log in with the text before it.
TEST_F(MySqlServer, NulInAnyConnectFieldIsRefused) {
  // A NUL followed by 'x'. The length argument keeps the NUL, which building from a C string would
  // cut off.
  const std::string nul("\0x", 2);
  struct Case {
    const char* name;
    std::string host, user, password;
    std::optional<std::string> db;
    std::string field;
  } cases[] = {
      {"host", s_.host + nul, s_.user, s_.password, s_.db, "host"},
      {"user", s_.host, s_.user + nul, s_.password, s_.db, "user name"},
      {"password", s_.host, s_.user, s_.password + nul, s_.db, "password"},
      {"database", s_.host, s_.user, s_.password, s_.db + nul, "database name"},
  };
  // Each case puts the NUL in one field, and the refusal must name that field.
  for (const auto& c : cases) {
    auto r = MySqlConnector::connect({.host = c.host,
                                      .port = s_.port,
                                      .username = c.user,
                                      .database = c.db,
                                      .ssl_mode = SslMode::Disable},
                                     {.password = c.password});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), ConnectorError::invalid_input(c.field + " contains a NUL character"))
        << c.name;
  }
}

// An IPv6 address in brackets, as connection strings write it, is the bare address.
TEST_F(MySqlServer, BracketedIpv6HostIsTheAddress) {
  // A short acquire time-out bounds how long a refused attempt can go on.
  PoolOptions quick;
  quick.acquire_timeout = Ms(300);
  // The test server listens on 127.0.0.1 only: the attempt reaches ::1 and is refused there,
  // where the bracketed text would be an unknown host name.
  auto r = MySqlConnector::connect({.host = "[::1]",
                                    .port = s_.port,
                                    .username = s_.user,
                                    .database = s_.db,
                                    .ssl_mode = SslMode::Disable},
                                   {.password = s_.password, .pool = quick});
  ASSERT_FALSE(r);
  // The error must name '::1' and not report an unknown host, which shows the brackets were
  // removed before connecting.
  EXPECT_EQ(r.error().text().find("Unknown server host"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("'::1'"), std::string::npos) << r.error().text();
}

// SSL_CIPHER is empty in a session without TLS and names the cipher in one with it.
TEST_F(MySqlServer, TlsModesKeepTheirMeaning) {
  const std::string cipher =
      "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = "
      "'SSL_CIPHER'";
  struct Case {
    SslMode mode;
    std::string user;
    bool encrypted;
  };
  // require encrypts without verifying: the server's certificate is self-signed.
  const Case cases[] = {{SslMode::Disable, s_.user, false},
                        {SslMode::Prefer, s_.user, true},
                        {SslMode::Require, s_.user, true},
                        {SslMode::Require, s_.tls_user, true}};
  // Prefer and Require both yield an encrypted session here; Disable yields a plain one even for
  // the same user.
  for (const auto& c : cases) {
    auto conn = MySqlConnector::connect({.host = s_.host,
                                         .port = s_.port,
                                         .username = c.user,
                                         .database = s_.db,
                                         .ssl_mode = c.mode},
                                        {.password = s_.password});
    ASSERT_TRUE(conn) << static_cast<int>(c.mode) << " " << conn.error().text();
    EXPECT_EQ(!scalar(*conn, cipher).empty(), c.encrypted) << static_cast<int>(c.mode);
  }
}

TEST_F(MySqlServer, SessionSetUpAndTcpForLocalhost) {
  // "localhost" would mean the local socket by default; the port must be honoured instead.
  auto c = MySqlConnector::connect({.host = "localhost",
                                    .port = s_.port,
                                    .username = s_.user,
                                    .database = s_.db,
                                    .ssl_mode = SslMode::Disable},
                                   {.password = s_.password});
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(scalar(*c, "SELECT CURRENT_USER()"), s_.user + "@127.0.0.1");
  EXPECT_EQ(scalar(*c, "SELECT 'a' || 'b'"), "ab");
  EXPECT_EQ(scalar(*c, "SELECT @@session.time_zone"), "+00:00");
  EXPECT_EQ(scalar(*c, "SELECT @@collation_connection"), "utf8mb4_general_ci");
}

// The file exists and is readable, so the refusal is the connector's. The table must stay empty,
// counted through the fixture's own connection.
TEST_F(MySqlServer, LocalInfileIsRefused) {
  const auto t = table("infile", "a TEXT");
  testing::TempDir dir;
  const auto path = dir / "secret.txt";
  std::ofstream(path) << "private\n";
  auto c = connect(s_.db);
  auto r = c.execute({fmt::format("LOAD DATA LOCAL INFILE '{}' INTO TABLE `{}`", path.string(), t),
                      std::nullopt, 0, 0},
                     token_);
  EXPECT_FALSE(r);
  EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM `{}`", t)).rows[0][0], "0");
}

// With one pooled connection, round 0 runs on the first connection. Round 1 runs on the one opened
// after SET time_zone '+01:00', so read-only must be set again on each new connection.
TEST_F(MySqlServer, ReadOnlyProfileRefusesWritesOnEveryConnection) {
  const auto t = table("ro", "a INT");
  auto c = connect(s_.db, true, single());
  for (int round = 0; round < 2; ++round) {
    auto r = c.execute({fmt::format("INSERT INTO `{}` VALUES (1)", t), std::nullopt, 0, 0}, token_);
    ASSERT_FALSE(r) << round;
    EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Query);
    EXPECT_NE(r.error().text().find("READ ONLY"), std::string::npos) << r.error().text();
    // Changing a session variable closes the connection: the next one is opened afresh.
    run(c, fmt::format("SET time_zone = '+0{}:00'", round + 1));
  }
}

// ---- What the engine runs, and read-only across a whole run ------------------------------

bool my_mutating(const std::string& text) {
  // The risk check's verdict for MySQL text, independent of any server.
  return safety::assess(EngineKind::MySql, text).is_mutating;
}

// Texts once assessed as not mutating while the engine ran the write. The risk
// check now says mutating; on a writable connection the server still writes.
TEST_F(MySqlServer, DoubleQuotedStringsHonourBackslashes) {
  // The server reads "\"//" as a string holding "// and "\"" as a string holding ". A lexer that
  // ignored backslashes would instead see the UPDATE inside a string. Two notices and a = 5 show
  // that both statements ran.
  const auto t = table("dq", "a INT");
  sql(fmt::format("INSERT INTO `{}` VALUES (1)", t));
  const std::string text = fmt::format("SELECT \"\\\"//\", \"\\\"\"; UPDATE `{}` SET a = 5", t);
  EXPECT_TRUE(my_mutating(text));
  auto r = run(connect(s_.db), text);
  EXPECT_EQ(r.notices.size(), 2u);
  EXPECT_EQ(rows(fmt::format("SELECT a FROM `{}`", t)).rows[0][0], "5");
}

// Each text is only a versioned comment that the server runs as code, so each deletes one of rows
// 1, 2 and 3, leaving the table empty.
TEST_F(MySqlServer, ExecutableCommentsAreCode) {
  const auto t = table("exec", "a INT");
  sql(fmt::format("INSERT INTO `{0}` VALUES (1), (2), (3)", t));
  auto c = connect(s_.db);
  for (const std::string& text : {fmt::format("/*!DELETE FROM `{}` WHERE a = 1*/", t),
                                  fmt::format("/*M!100100 DELETE FROM `{}` WHERE a = 2 */", t),
                                  fmt::format("/*!50000 DELETE FROM `{}` WHERE a = 3 */", t)}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(my_mutating(text));
    auto r = c.execute({text, std::nullopt, 0, 0}, token_);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->rows_affected, 1u);
  }
  EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM `{}`", t)).rows[0][0], "0");
}

// A versioned comment the server skips ends at its first "*/": the quote inside it opens no
// string, so what follows is code to the server, and the check cannot know the version.
TEST_F(MySqlServer, SkippedVersionedCommentIsUnsure) {
  // The server skips the comment and runs SELECT 1 FROM the table, one row. A lexer that took the
  // quote inside the comment as code would see a string running to the end.
  const auto t = table("skip", "a INT");
  sql(fmt::format("INSERT INTO `{}` VALUES (1)", t));
  const std::string text = fmt::format("SELECT 1 /*!99999 ' */ FROM `{}` -- '", t);
  EXPECT_TRUE(my_mutating(text));
  auto r = run(connect(s_.db), text);
  EXPECT_EQ(r.row_count, 1u);
}

// The session never lexes differently from the splitter: no ANSI_QUOTES or
// NO_BACKSLASH_ESCAPES, whatever the server's default modes.
TEST_F(MySqlServer, SessionSqlModeKeepsTheDefaultLexing) {
  // The server's default modes stay on (PIPES_AS_CONCAT, STRICT_TRANS_TABLES) while the two modes
  // that change lexing are off. The last line confirms it: "a\"b" is read as a string with an
  // escaped quote.
  auto c = connect(s_.db);
  const std::string mode = scalar(c, "SELECT @@session.sql_mode");
  EXPECT_EQ(mode.find("ANSI_QUOTES"), std::string::npos) << mode;
  EXPECT_EQ(mode.find("NO_BACKSLASH_ESCAPES"), std::string::npos) << mode;
  EXPECT_NE(mode.find("PIPES_AS_CONCAT"), std::string::npos) << mode;
  EXPECT_NE(mode.find("STRICT_TRANS_TABLES"), std::string::npos) << mode;
  EXPECT_EQ(scalar(c, "SELECT \"a\\\"b\""), "a\"b");
}

// A statement that turns read-only off for the session or for the next transaction
// stops the run; nothing after it runs, and the next run is read-only again.
class MySqlReadOnlyRun : public MySqlServer {
 protected:
  // Builds "<first>; UPDATE ... SET a = 5" against a row holding 1. The run must stop with
  // kReadOnlyTurnedOff, leave a at 1 so the UPDATE never ran, and leave the next run read-only
  // again.
  void expect_stopped(const std::string& first) {
    const auto t = table("rorun", "a INT");
    sql(fmt::format("INSERT INTO `{}` VALUES (1)", t));
    const std::string text = fmt::format("{}; UPDATE `{}` SET a = 5", first, t);
    SCOPED_TRACE(text);
    EXPECT_TRUE(my_mutating(first));
    // A single connection makes the follow-up UPDATE use the session the first statement touched,
    // or the connection that replaced it.
    auto c = connect(s_.db, /*read_only=*/true, single());
    auto r = c.execute({text, std::nullopt, 0, 0}, token_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ConnectorError::unsupported(kReadOnlyTurnedOff));
    EXPECT_EQ(rows(fmt::format("SELECT a FROM `{}`", t)).rows[0][0], "1");
    // Refused by the server with READ ONLY, so read-only holds again on the connection after the
    // stopped run.
    auto again = c.execute({fmt::format("UPDATE `{}` SET a = 6", t), std::nullopt, 0, 0}, token_);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().text().find("READ ONLY"), std::string::npos) << again.error().text();
  }
};

TEST_F(MySqlReadOnlyRun, SetSessionTransactionReadWrite) {
  expect_stopped("SET SESSION TRANSACTION READ WRITE");
}

TEST_F(MySqlReadOnlyRun, SetTransactionReadWriteForTheNextTransaction) {
  expect_stopped("SET TRANSACTION READ WRITE");
}

TEST_F(MySqlReadOnlyRun, SetTxReadOnlyForTheNextTransaction) {
  expect_stopped("SET @@tx_read_only = 0");
}

TEST_F(MySqlReadOnlyRun, SetSessionTxReadOnly) {
  expect_stopped("SET SESSION tx_read_only = 0");
}

TEST_F(MySqlReadOnlyRun, StartTransactionReadWrite) {
  expect_stopped("START TRANSACTION READ WRITE");
}

// One statement turns read-only off and writes: the connector cannot see it between
// statements, the risk check refuses it (the command layer's read-only refusal).
TEST_F(MySqlReadOnlyRun, SetStatementInOneStatementIsMutating) {
  // Only the risk check is asked; nothing runs on the server.
  EXPECT_TRUE(my_mutating("SET STATEMENT tx_read_only=0 FOR UPDATE t SET a = 5"));
}

// Six statements, including a transaction and a session time-zone change, pass on a read-only
// profile; each gives one notice.
TEST_F(MySqlReadOnlyRun, ReadingRunsKeepWorking) {
  const auto t = table("roread", "a INT");
  auto c = connect(s_.db, /*read_only=*/true, single());
  auto r = c.execute({fmt::format("SELECT 1; START TRANSACTION; SELECT * FROM `{0}`; COMMIT; "
                                  "SET time_zone = '+01:00'; SELECT COUNT(*) FROM `{0}`",
                                  t),
                      std::nullopt, 0, 0},
                     token_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->notices.size(), 6u);
}

// Writing clauses that a read-only transaction lets through (INTO OUTFILE needs the FILE
// privilege, which the test user lacks; the check refuses it whatever the privileges).
TEST_F(MySqlReadOnlyRun, WritingClausesAreMutating) {
  // Each text is judged by the check alone; none is sent to the server.
  for (const char* t :
       {"SELECT 1 INTO OUTFILE '/tmp/x'", "SELECT 1 INTO DUMPFILE '/tmp/x'",
        "SET PASSWORD = PASSWORD('x')", "SET GLOBAL max_connections = 1",
        "SET sql_mode = 'ANSI_QUOTES'", "SET NAMES gbk", "BEGIN NOT ATOMIC SELECT 1",
        "INSTALL SONAME 'x'", "SELECT NEXT VALUE FOR s", "KILL 1"})
    EXPECT_TRUE(my_mutating(t)) << t;
}

// SHOW and DESCRIBE return their rows, on writable and read-only profiles.
TEST_F(MySqlReadOnlyRun, ShowAndDescribeReturnTheirRows) {
  // Every form must come back as a row set whose row_count equals the rows returned, on both
  // profiles.
  const auto t = table("show", "a INT, b TEXT");
  for (bool read_only : {false, true}) {
    auto c = connect(s_.db, read_only);
    for (const std::string& text :
         {std::string("SHOW TABLES"), fmt::format("SHOW CREATE TABLE `{}`", t),
          fmt::format("DESCRIBE `{}`", t), fmt::format("DESC `{}`", t)}) {
      SCOPED_TRACE(text + (read_only ? " (read-only)" : ""));
      EXPECT_FALSE(my_mutating(text));
      auto r = c.execute({text, std::nullopt, 0, 0}, token_);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_FALSE(r->columns.empty());
      EXPECT_FALSE(r->rows.empty());
      EXPECT_EQ(r->row_count, r->rows.size());
    }
    // DESCRIBE gives one row per column of the table: two.
    auto described = run(c, fmt::format("DESCRIBE `{}`", t));
    EXPECT_EQ(described.rows.size(), 2u);
  }
}

// replace() the function must not be taken for the REPLACE statement.
TEST_F(MySqlReadOnlyRun, ReplaceFunctionReads) {
  const std::string text = "SELECT replace('axb', 'x', 'y')";
  EXPECT_FALSE(my_mutating(text));
  EXPECT_EQ(scalar(connect(s_.db, true), text), "ayb");
}

TEST_F(MySqlServer, BrowseTheTree) {
  // The backtick and the é in the table name test quoting. The view, function and procedure each
  // get a unique name and a queued DROP.
  const auto t = table(
      "br`é", "id INT PRIMARY KEY, n VARCHAR(10) NULL, u INT UNSIGNED NULL, KEY k (n, u, id)");
  const std::string v = unique_name("brv");
  sql(fmt::format("CREATE VIEW `{}` AS SELECT id FROM {}", v,
                  quote_identifier(t, SqlDialect::MySql)));
  drop_later(fmt::format("DROP VIEW IF EXISTS `{}`.`{}`", s_.db, v));
  const std::string f = unique_name("brf"), p = unique_name("brp");
  sql(fmt::format("CREATE FUNCTION `{}`() RETURNS INT DETERMINISTIC RETURN 1", f));
  drop_later(fmt::format("DROP FUNCTION IF EXISTS `{}`.`{}`", s_.db, f));
  sql(fmt::format("CREATE PROCEDURE `{}`() SELECT 1", p));
  drop_later(fmt::format("DROP PROCEDURE IF EXISTS `{}`.`{}`", s_.db, p));
  auto c = connect(std::nullopt);

  // The top level lists databases, both test databases included, with the system schemas mysql and
  // information_schema left out.
  auto dbs = c.browse({});
  ASSERT_TRUE(dbs);
  std::vector<std::string> names;
  for (const auto& n : *dbs) names.push_back(n.name);
  EXPECT_NE(std::find(names.begin(), names.end(), s_.db), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), s_.db2), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "mysql"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "information_schema"), names.end());

  auto objects = c.browse({s_.db});
  ASSERT_TRUE(objects);
  // Returns a copy of the first node with that name, or nullopt.
  auto find = [](const std::vector<ExplorerNode>& nodes, const std::string& name) {
    for (const auto& n : nodes)
      if (n.name == name) return std::optional(n);
    return std::optional<ExplorerNode>();
  };
  ASSERT_TRUE(find(*objects, t));
  EXPECT_EQ(find(*objects, t)->kind, ObjectKind::Table);
  EXPECT_EQ(find(*objects, t)->qualified_name, quote_qualified(s_.db, t, SqlDialect::MySql));
  // The backtick in the name is doubled in the quoted form: "br`é…" becomes "br``é…".
  EXPECT_NE(find(*objects, t)->qualified_name.find("br``é"), std::string::npos);
  EXPECT_EQ(find(*objects, v)->kind, ObjectKind::View);
  ASSERT_TRUE(find(*objects, f));
  EXPECT_EQ(find(*objects, f)->kind, ObjectKind::Function);
  // A function is listed as a leaf, while a procedure is not listed at all.
  EXPECT_FALSE(find(*objects, f)->has_children);
  EXPECT_FALSE(find(*objects, p));

  // The table's children are its columns in table order, then its indexes, so entry 2 is the third
  // column, u.
  auto children = c.browse({s_.db, t});
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 5u);  // three columns, PRIMARY and k
  EXPECT_EQ((*children)[2].kind, ObjectKind::Column);
  EXPECT_EQ((*children)[2].qualified_name, quote_qualified(s_.db, t, SqlDialect::MySql) + ".`u`");
  // u INT UNSIGNED NULL is reported with the server's full type text and as nullable.
  EXPECT_EQ(*(*children)[2].metadata,
            (quorvane::Json{{"dataType", "int(10) unsigned"}, {"nullable", true}}));
  // The server's collation orders index names without regard to case.
  EXPECT_EQ((*children)[3].id, "idx:k");
  // An index's qualified name is its bare name, unlike a column's.
  EXPECT_EQ((*children)[3].qualified_name, "k");
  EXPECT_EQ((*children)[4].id, "idx:PRIMARY");

  // Each of these paths answers an empty list rather than an error: a function, a procedure, a
  // missing object, a path below a column, and a missing database.
  for (const ObjectPath& empty :
       {ObjectPath{s_.db, f}, ObjectPath{s_.db, p}, ObjectPath{s_.db, "nothing"},
        ObjectPath{s_.db, t, "x"}, ObjectPath{"qv_no_such_db"}}) {
    auto r = c.browse(empty);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty()) << empty.back();
  }
}

TEST_F(MySqlServer, DescribeTablesViewsAndFunctions) {
  const auto ref = table("dref", "p INT, q INT, PRIMARY KEY (p, q)");
  // Constraint names are unique per database: give them this run's suffix.
  const std::string fk_b = unique_name("fk_b"), fk_a = unique_name("FK_a");
  // The column order is a, b, x, y, d, e, c, g, h, i, j, k, twelve in all, so d is index 4 and k
  // index 11. Two foreign keys cover the same columns in opposite orders.
  const auto t = table(
      "desc",
      fmt::format(
          "a INT, b INT, x INT, y INT, d VARCHAR(5) DEFAULT '', e INT DEFAULT NULL COMMENT '', "
          "c INT COMMENT 'note', g VARCHAR(9) DEFAULT 'it''s', h VARCHAR(9) DEFAULT 'NULL', "
          "i INT DEFAULT 5, j DATETIME DEFAULT CURRENT_TIMESTAMP, k INT NOT NULL, "
          "PRIMARY KEY (a, b), KEY byx (x), "
          "CONSTRAINT `{1}` FOREIGN KEY (x, y) REFERENCES `{0}` (p, q), "
          "CONSTRAINT `{2}` FOREIGN KEY (y, x) REFERENCES `{0}` (p, q)",
          ref, fk_b, fk_a));
  const std::string v = unique_name("dview");
  sql(fmt::format("CREATE VIEW `{}` AS SELECT a FROM `{}`", v, t));
  drop_later(fmt::format("DROP VIEW IF EXISTS `{}`.`{}`", s_.db, v));
  const std::string f = unique_name("dfun"), p = unique_name("dproc");
  sql(fmt::format("CREATE FUNCTION `{}`() RETURNS INT DETERMINISTIC RETURN 1", f));
  drop_later(fmt::format("DROP FUNCTION IF EXISTS `{}`.`{}`", s_.db, f));
  sql(fmt::format("CREATE PROCEDURE `{}`() SELECT 1", p));
  drop_later(fmt::format("DROP PROCEDURE IF EXISTS `{}`.`{}`", s_.db, p));
  auto c = connect(s_.db);

  auto s = c.describe_object({s_.db, t});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->kind, ObjectKind::Table);
  EXPECT_EQ(s->primary_key, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(s->columns.size(), 12u);
  EXPECT_TRUE(s->columns[0].is_primary_key);
  // MariaDB writes defaults as expressions; they are answered as the values they stand for.
  const struct {
    size_t column;
    std::optional<std::string> expected;
  } defaults[] = {{4, ""},  {5, std::nullopt},           {7, "it's"},       {8, "NULL"},
                  {9, "5"}, {10, "current_timestamp()"}, {11, std::nullopt}};
  // d's empty default stays "". e's DEFAULT NULL and k's lack of a default are both nullopt. g's
  // doubled quote becomes it's. h's quoted 'NULL' stays the text "NULL". j's CURRENT_TIMESTAMP is
  // answered as the server writes it.
  for (const auto& d : defaults) {
    EXPECT_EQ(s->columns[d.column].default_value, d.expected) << s->columns[d.column].name;
  }
  // e's empty COMMENT '' counts as no comment.
  EXPECT_EQ(s->columns[5].comment, std::nullopt);
  EXPECT_EQ(s->columns[6].comment, "note");
  // The key named FK_a… sorts first because 'F' precedes 'f' in byte order. It covers (y, x), so
  // [1] is fk_b with (x, y) referencing (p, q).
  ASSERT_EQ(s->foreign_keys.size(), 2u);
  EXPECT_EQ(s->foreign_keys[0].name, fk_a);  // byte order: upper case first
  EXPECT_EQ(s->foreign_keys[1].columns, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s->foreign_keys[1].referenced_columns, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(s->foreign_keys[1].referenced_object, quote_qualified(s_.db, ref, SqlDialect::MySql));
  bool saw_primary = false, saw_byx = false;
  // Only the two named indexes are checked; any other index the server adds for the foreign keys
  // is ignored.
  for (const auto& i : s->indexes) {
    if (i.name == "PRIMARY") {
      saw_primary = true;
      EXPECT_TRUE(i.unique && i.primary);
      EXPECT_EQ(i.columns, (std::vector<std::string>{"a", "b"}));
    }
    if (i.name == "byx") {
      saw_byx = true;
      EXPECT_FALSE(i.unique || i.primary);
      EXPECT_EQ(i.method, "BTREE");
    }
  }
  EXPECT_TRUE(saw_primary && saw_byx);
  EXPECT_TRUE(s->row_estimate.has_value());
  ASSERT_TRUE(s->ddl);
  // rfind from position 0 is a prefix test: the DDL must start with CREATE TABLE.
  EXPECT_EQ(s->ddl->rfind("CREATE TABLE", 0), 0u);
  EXPECT_TRUE(s->ddl_is_verbatim);

  auto view = c.describe_object({s_.db, v});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind, ObjectKind::View);
  EXPECT_EQ(view->columns.size(), 1u);
  // A view has no row estimate.
  EXPECT_FALSE(view->row_estimate);
  EXPECT_NE(view->ddl.value_or("").find("VIEW"), std::string::npos);

  auto fn = c.describe_object({s_.db, f});
  ASSERT_TRUE(fn);
  EXPECT_EQ(fn->kind, ObjectKind::Function);
  EXPECT_TRUE(fn->columns.empty());
  EXPECT_NE(fn->ddl.value_or("").find("FUNCTION"), std::string::npos);

  auto proc = c.describe_object({s_.db, p});
  // A procedure cannot be described and gives the exact not-found message. A one-element path is
  // refused as invalid input.
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error(), ConnectorError::not_found("no such object: " + s_.db + "." + p));
  EXPECT_EQ(c.describe_object({s_.db}).error(),
            ConnectorError::invalid_input("expected [database, object]"));
}

// Counts, sorting, filters and a second statement in them: the shared suite. What is MySQL's
// own: backtick names, column types, the "#" comment, and the path shape.
TEST_F(MySqlServer, PagesQuoteBackticksAndEndHashComments) {
  const auto t = table("page", "id INT PRIMARY KEY, `we``ird` INT");
  // seq_1_to_100 yields ids 1 to 100, and the second column holds 100 - id, so it falls as id
  // rises.
  sql(fmt::format("INSERT INTO `{}` SELECT seq, 100 - seq FROM seq_1_to_100", t));
  auto c = connect(s_.db);
  auto page = [&](std::optional<std::string> filter, std::optional<SortSpec> sort, uint32_t limit,
                  uint32_t offset) {
    return c.fetch_data({s_.db, t}, FetchOptions{limit, offset, std::move(sort), std::move(filter)},
                        token_);
  };

  // The filter keeps ids 4 to 100, 97 rows. Sorting we`ird descending puts its largest value, 96,
  // first, which is id 4. The page holds two rows.
  auto first = page(" id > 3 ", SortSpec{"we`ird", SortDirection::Desc}, 2, 0);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->row_count, 97u);
  ASSERT_EQ(first->rows.size(), 2u);
  EXPECT_EQ(first->rows[0][0], CellValue::integer(4));
  EXPECT_EQ(first->columns[1].name, "we`ird");
  EXPECT_EQ(first->columns[1].data_type, "INT");

  // A trailing "#" comment must not swallow LIMIT: still a page of 2.
  auto hashed = page("id > 3 # all of them", std::nullopt, 2, 0);
  ASSERT_TRUE(hashed) << hashed.error().text();
  EXPECT_EQ(hashed->rows.size(), 2u);

  EXPECT_EQ(c.fetch_data({s_.db}, FetchOptions{1, 0, {}, {}}, token_).error(),
            ConnectorError::invalid_input("expected [database, object]"));
}

// Notices, the row cap and failing runs: the shared suite. SHOW returns its rows: the server
// sends a row set.
TEST_F(MySqlServer, ShowReturnsItsRows) {
  // The table gives SHOW TABLES at least one row.
  table("run", "a INT");
  auto c = connect(s_.db);
  auto shown = run(c, "SHOW TABLES");
  ASSERT_EQ(shown.columns.size(), 1u);
  EXPECT_FALSE(shown.rows.empty());
  EXPECT_EQ(shown.row_count, shown.rows.size());
  // A row set carries no affected-row count.
  EXPECT_EQ(shown.rows_affected, std::nullopt);
}

TEST_F(MySqlServer, CallResultsAreDrained) {
  const std::string p = unique_name("calls");
  sql(fmt::format("CREATE PROCEDURE `{}`() BEGIN SELECT 1; SELECT 2, 3; END", p));
  drop_later(fmt::format("DROP PROCEDURE IF EXISTS `{}`.`{}`", s_.db, p));
  // A single connection so the SELECT after the CALL shares its session.
  auto c = connect(s_.db, false, single());
  // The statement after the CALL runs on the same connection: leftovers would put it out of sync.
  auto r = run(c, fmt::format("CALL `{}`(); SELECT 42", p));
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], CellValue::integer(42));
  // The CALL's first row set is its result; the second is drained.
  EXPECT_EQ(r.notices[0].rfind("Statement 1: 1 row(s) (", 0), 0u) << r.notices[0];
  // The same connection still answers correctly after the drained row sets.
  EXPECT_EQ(scalar(c, "SELECT 7"), "7");
}

// Unsigned integers at the edges of the ranges a JavaScript number and a signed 64-bit integer
// hold are Int cells whose digits are the mariadb client's, also beyond 2^63.
TEST_F(MySqlServer, UnsignedBigintsAreIntsWithTheClientsDigits) {
  const auto t = table("unsigned", "id INT, u BIGINT UNSIGNED, b BIT(64)");
  const char* values[] = {"0",
                          "5",
                          "9007199254740991",
                          "9007199254740992",
                          "9007199254740993",
                          "9223372036854775807",
                          "9223372036854775808",
                          "18446744073709551615"};
  // id i keeps the rows in the order of `values`. The BIT(64) column gets the same number, and b +
  // 0 reads it back as a number.
  for (size_t i = 0; i < std::size(values); ++i)
    sql(fmt::format("INSERT INTO `{}` VALUES ({}, {}, {})", t, i, values[i], values[i]));
  const std::string select = fmt::format("SELECT u, b + 0 AS b FROM `{}` ORDER BY id", t);
  // The client's own text of every value, one line per row.
  const std::string command = fmt::format(
      "MYSQL_PWD='{}' mariadb --no-defaults --batch --skip-column-names --skip-ssl -h {} -P {} "
      "-u {} {} -e '{}'",
      s_.password, s_.host, s_.port, s_.user, s_.db, select);
  // The mariadb client prints each row as two whitespace-separated fields. If popen fails,
  // `client` stays empty and the first read below fails the test. A non-zero exit status fails it
  // too.
  std::string client;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) client.append(buf, n);
    ASSERT_EQ(::pclose(pipe), 0) << command;
  }
  auto r = run(connect(s_.db), select);
  ASSERT_EQ(r.rows.size(), std::size(values));
  std::istringstream lines(client);
  for (size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(values[i]);
    std::string u, b;
    ASSERT_TRUE(lines >> u >> b) << client;
    EXPECT_EQ(u, values[i]);
    // Both the unsigned column and the BIT column must be Int cells. Their JSON may hold the
    // digits bare or quoted, but they must equal the client's digits exactly.
    for (const auto& [cell, digits] : {std::pair{r.rows[i][0], u}, std::pair{r.rows[i][1], b}}) {
      EXPECT_EQ(cell.kind(), CellValue::Kind::Int);
      const std::string json = json::to_json_text(cell);
      EXPECT_TRUE(json == R"({"t":"Int","v":)" + digits + "}" ||
                  json == R"({"t":"Int","v":")" + digits + "\"}")
          << json;
    }
  }
}

TEST_F(MySqlServer, ValuesKeepTheirExactForm) {
  const auto t =
      table("vals",
            "b1 TINYINT(1), b2 TINYINT(1), t4 TINYINT(4), u BIGINT UNSIGNED, f FLOAT, d DOUBLE, "
            "dec1 DECIMAL(10,2), dt DATETIME(3), ts TIMESTAMP NULL, z DATE, vb VARBINARY(4), "
            "j JSON, jn JSON, e ENUM('a','b'), st SET('x','y'), g GEOMETRY, bt BIT(10), y YEAR, "
            "cb VARCHAR(5) COLLATE utf8mb4_bin, tx TEXT");
  // The doubled braces are fmt's escape for the JSON literal. The JSON's 23-digit number must come
  // back with its digits unchanged, beyond any double.
  sql(
      fmt::format("INSERT INTO `{}` VALUES (1, 7, 1, 18446744073709551615, 0.1, 0.1, 12.5, "
                  "'2024-01-02 03:04:05.250', '2024-01-02 03:04:05', '0000-00-00', 0x0102, "
                  "'{{\"a\":1,\"n\":12345678901234567890123}}', NULL, 'b', 'x,y', POINT(1,1), "
                  "b'101', 2024, 'abc', 'é')",
                  t));
  auto c = connect(s_.db);
  auto r = run(c, fmt::format("SELECT * FROM `{}`", t));
  ASSERT_EQ(r.rows.size(), 1u);
  struct Expect {
    const char* type;
    CellValue cell;
  };
  // TINYINT(1) is typed BOOLEAN, but only the value 1 becomes true; 7 stays an Int. FLOAT 0.1
  // reads back as its single-precision value widened to a double. DECIMAL keeps its scale
  // ("12.50"). TIMESTAMP is written with the session's +00:00 offset. BIT b'101' is 5. GEOMETRY is
  // a placeholder text.
  const Expect expected[] = {
      {"BOOLEAN", CellValue::boolean(true)},
      {"BOOLEAN", CellValue::integer(7)},
      {"TINYINT", CellValue::integer(1)},
      {"BIGINT UNSIGNED", CellValue::unsigned_integer(18446744073709551615u)},
      {"FLOAT", CellValue::floating(0.10000000149011612)},
      {"DOUBLE", CellValue::floating(0.1)},
      {"DECIMAL", CellValue::decimal("12.50")},
      {"DATETIME", CellValue::text("2024-01-02 03:04:05.250")},
      {"TIMESTAMP", CellValue::text("2024-01-02T03:04:05+00:00")},
      {"DATE", CellValue::text("0000-00-00")},
      {"VARBINARY", CellValue::bytes_base64("AQI=")},
      {"JSON", *CellValue::json_text(R"({"a":1,"n":12345678901234567890123})")},
      {"JSON", CellValue::null()},
      {"ENUM", CellValue::text("b")},
      {"SET", CellValue::text("x,y")},
      {"GEOMETRY", CellValue::text("<GEOMETRY not supported for display>")},
      {"BIT", CellValue::integer(5)},
      {"YEAR", CellValue::integer(2024)},
      {"VARCHAR", CellValue::text("abc")},
      {"TEXT", CellValue::text("é")},
  };
  // One expectation per column, in table order, for both the reported type and the cell.
  ASSERT_EQ(r.columns.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(r.columns[i].data_type, expected[i].type) << r.columns[i].name;
    EXPECT_EQ(r.rows[0][i], expected[i].cell) << r.columns[i].name;
  }
}

}  // namespace
}  // namespace quorvane::connectors::mysql
