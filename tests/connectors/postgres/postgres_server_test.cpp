// The PostgreSQL engine against the real server of scripts/test-services. Fixture objects
// live in schemas (and one database) whose names are unique to this process, dropped after.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "connectors/postgres/pg_raw.h"
#include "connectors/postgres/postgres_connector.h"
#include "core/app_error.h"
#include "safety/risk.h"
#include "support/test_env.h"

namespace quorvane::connectors::postgres {
namespace {

using quorvane::SslMode;

using ::quorvane::testing::unique_name;

// Renders a cell through the JSON writer, so tests compare the tagged wire form, such as
// {"t":"Int","v":2}, rather than the C++ value.
std::string cell_json(const CellValue& c) {
  return json::to_json_text(c);
}

using Raw = quorvane::testing::PgRaw;

// Each test gets a raw libpq session as the ordinary user in db_ and a schema named uniquely for
// this process. Tests create their objects inside that schema, so the CASCADE drop in TearDown
// removes them all.
class PgServer : public ::testing::Test {
 protected:
  // Only the port has no fallback. Each other setting takes a fixed value when its variable is
  // unset.
  void SetUp() override {
    QV_REQUIRE_ENV(port, "QV_PG_PORT");
    // The text form feeds PgRaw's string parameters, and the number feeds the connector's options.
    port_text_ = port;
    port_ = static_cast<uint16_t>(std::stoi(port));
    host_ = testing::env("QV_PG_HOST").value_or("127.0.0.1");
    user_ = testing::env("QV_PG_USER").value_or("qv");
    password_ = testing::env("QV_PG_PASSWORD").value_or("qvpass");
    db_ = testing::env("QV_PG_DB").value_or("qvtest");
    db2_ = testing::env("QV_PG_DB2").value_or("qvtest2");
    tls_user_ = testing::env("QV_PG_TLS_USER").value_or("qvssl");
    admin_user_ = testing::env("QV_PG_ADMIN_USER").value_or("qvadmin");
    // This session is writable and outside any connector. Tests use it to build fixtures and to
    // count rows after a connector run, so what they see is not filtered by the connector under
    // test.
    raw_ = std::make_unique<Raw>(host_, port_text_, user_, password_, db_);
    ASSERT_TRUE(raw_->ok()) << raw_->error();
    // If the raw connection failed, the assertion above has already ended SetUp, so the schema is
    // only created over a working session.
    schema_ = unique_name("qvpg");
    sql(fmt::format("CREATE SCHEMA {}", schema_));
  }
  // Guarded because SetUp may stop before raw_ exists or connects. The result of the drop is
  // ignored, so a failed cleanup never fails the test.
  void TearDown() override {
    if (raw_ && raw_->ok()) raw_->run(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", schema_));
  }

  // PgRaw::run reports failure as text starting with "ERROR", so that prefix is the only failure
  // signal here.
  void sql(const std::string& text) {
    const std::string r = raw_->run(text);
    ASSERT_FALSE(r.starts_with("ERROR")) << text << ": " << r;
  }
  // A nullopt database gives the browse-all mode, where every run must name its database.
  // read_only is passed in the connect options.
  PostgresConnector connect(std::optional<std::string> db, bool read_only = false) {
    auto c = PostgresConnector::connect({.host = host_,
                                         .port = port_,
                                         .username = user_,
                                         .database = std::move(db),
                                         .ssl_mode = SslMode::Disable},
                                        {.password = password_, .read_only = read_only});
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    return std::move(*c);
  }
  // Each call makes a fresh token that nothing cancels. A max_rows or timeout_ms of 0 is passed
  // through as given. db picks the database pool in browse-all mode.
  ConnectorResult<QueryResult> run(const PostgresConnector& c, const std::string& text,
                                   uint32_t max_rows = 0, uint64_t timeout_ms = 0,
                                   std::optional<std::string> db = std::nullopt) {
    runtime::CancellationToken token;
    return c.execute(ExecuteRequest{text, std::move(db), max_rows, timeout_ms}, token);
  }
  std::string host_, port_text_, user_, password_, db_, db2_, tls_user_, admin_user_, schema_;
  uint16_t port_ = 0;
  std::unique_ptr<Raw> raw_;
};

// ---- Connecting --------------------------------------------------------------------------

TEST_F(PgServer, FixedDatabaseTestsWithVersion) {
  // The message names the fixed database, and the version text must report major version 15.
  auto c = connect(db_);
  auto d = c.test_connection();
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_TRUE(d->success);
  EXPECT_EQ(d->message, fmt::format("Connected to database '{}'", db_));
  ASSERT_TRUE(d->server_version);
  EXPECT_TRUE(d->server_version->starts_with("15")) << *d->server_version;
}

// Pools are counted as they appear. Browse-all starts with the maintenance database "postgres"
// (1). Browsing db2_ adds a pool (2), and browsing it again reuses that pool. A run in db_ adds a
// third. A failed browse of a missing database leaves no pool behind, so the count stays at 3.
TEST_F(PgServer, BrowseAllUsesMaintenanceDatabaseAndOnePoolPerDatabase) {
  auto c = connect(std::nullopt);
  EXPECT_EQ(c.initial_database(), "postgres");
  auto d = c.test_connection();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->message, "Connected to server (browsing every database, via 'postgres')");
  auto dbs = c.browse({});
  ASSERT_TRUE(dbs) << dbs.error().display();
  std::vector<std::string> names;
  for (const auto& n : *dbs) {
    names.push_back(n.name);
    EXPECT_EQ(n.kind, ObjectKind::Namespace);
    EXPECT_TRUE(n.has_children);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), db2_), names.end());
  // Template databases are left out of the listing, and the names that remain come back sorted.
  EXPECT_EQ(std::find(names.begin(), names.end(), "template1"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "template0"), names.end());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  auto schemas = c.browse({db2_});
  ASSERT_TRUE(schemas);
  EXPECT_EQ(c.pool_count(), 2u);
  ASSERT_TRUE(c.browse({db2_}));
  EXPECT_EQ(c.pool_count(), 2u);
  // A run must name its database; the one named gets its own pool.
  auto none = run(c, "SELECT 1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ConnectorError::invalid_input(kMultipleDatabases));
  auto in_db = run(c, "SELECT current_database()", 0, 0, db_);
  ASSERT_TRUE(in_db) << in_db.error().display();
  EXPECT_EQ(cell_json(in_db->rows.at(0).at(0)), fmt::format(R"({{"t":"Text","v":"{}"}})", db_));
  EXPECT_EQ(c.pool_count(), 3u);
  // The missing database is reported as a connection failure, not a not-found error.
  auto missing = c.browse({unique_name("nodb")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ConnectorError::Kind::Connection);
  EXPECT_EQ(c.pool_count(), 3u);
}

TEST_F(PgServer, ConnectFailures) {
  struct Case {
    const char* name;
    std::string user, password;
    uint16_t port;
    std::optional<std::string> db;
    ConnectorError::Kind kind;
    std::string text_part;
  };
  const uint16_t closed_port = 1;  // nothing listens on loopback port 1
  // options_in_name is passed whole as the database name, so the server reports it does not exist
  // rather than libpq connecting to 192.0.2.1. The NUL string is built with an explicit length of
  // 7 so the byte after the NUL survives; it is refused as invalid input before any connection.
  // The empty user and database cases are also refused before connecting.
  const Case cases[] = {
      {"wrong_password", user_, "nope", port_, db_, ConnectorError::Kind::Connection,
       "password authentication failed"},
      {"missing_database", user_, password_, port_, unique_name("nodb"),
       ConnectorError::Kind::Connection, "does not exist"},
      // A database name that looks like connection options stays a name.
      {"options_in_name", user_, password_, port_,
       fmt::format("host=192.0.2.1 sslmode=disable dbname={}", db_),
       ConnectorError::Kind::Connection, "does not exist"},
      {"nul_in_name", user_, password_, port_, std::string("qv\0test", 7),
       ConnectorError::Kind::InvalidInput, "NUL"},
      // Final: answered at once with the cause, never retried until the pool times out.
      {"refused", user_, password_, closed_port, db_, ConnectorError::Kind::Connection,
       "Connection refused"},
      {"empty_database", user_, password_, port_, std::string(), ConnectorError::Kind::InvalidInput,
       "database name is empty"},
      {"empty_user", "", password_, port_, db_, ConnectorError::Kind::InvalidInput,
       "user name is empty"},
  };
  // The default acquire time-out: a retried refusal would answer kPoolTimedOut only after it.
  PoolOptions quick;
  // Every case must fail with the expected kind and text. None may mention the pool time-out,
  // which would mean the failure was retried instead of returned.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = PostgresConnector::connect({.host = host_,
                                         .port = k.port,
                                         .username = k.user,
                                         .database = k.db,
                                         .ssl_mode = SslMode::Disable},
                                        {.password = k.password, .pool = quick});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), k.kind);
    EXPECT_NE(c.error().text().find(k.text_part), std::string::npos) << c.error().text();
    EXPECT_EQ(c.error().text().find(kPoolTimedOut), std::string::npos) << c.error().text();
  }
}

// ssl is the value the case expects pg_stat_ssl to report for the session's own backend: "t" for
// encrypted, "f" for plain, and "" when the connect must fail.
TEST_F(PgServer, TlsModesKeepTheirMeaning) {
  struct Case {
    const char* name;
    std::string user;
    SslMode mode;
    bool connects;
    const char* ssl;
  };
  const Case cases[] = {
      {"disable", user_, SslMode::Disable, true, "f"},
      {"prefer", user_, SslMode::Prefer, true, "t"},
      // Self-signed certificate: require encrypts without verifying it.
      {"require", user_, SslMode::Require, true, "t"},
      {"tls_only_user_refused_plain", tls_user_, SslMode::Disable, false, ""},
      {"tls_only_user_require", tls_user_, SslMode::Require, true, "t"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = PostgresConnector::connect(
        {.host = host_, .port = port_, .username = k.user, .database = db_, .ssl_mode = k.mode},
        {.password = password_});
    // A case either connects as expected or fails as expected. A refused connect must be a
    // Connection error and has no session to inspect.
    ASSERT_EQ(bool(c), k.connects) << (c ? "" : c.error().text());
    if (!c) {
      EXPECT_EQ(c.error().kind(), ConnectorError::Kind::Connection);
      continue;
    }
    // pg_backend_pid() limits pg_stat_ssl to this connector's own backend, so the row shows
    // whether the session really uses TLS.
    auto r = run(*c, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    ASSERT_TRUE(r) << r.error().display();
    // Maps the case's "t"/"f" onto the JSON Bool the cell should carry.
    EXPECT_EQ(
        cell_json(r->rows.at(0).at(0)),
        fmt::format(R"({{"t":"Bool","v":{}}})", std::string(k.ssl) == "t" ? "true" : "false"));
  }
}

// The bracketed form must be accepted as a host. The server must then see the session arrive on
// ::1, which proves the IPv6 loopback was used rather than a fallback to IPv4.
TEST_F(PgServer, BracketedIpv6Host) {
  auto c = PostgresConnector::connect({.host = "[::1]",
                                       .port = port_,
                                       .username = user_,
                                       .database = db_,
                                       .ssl_mode = SslMode::Disable},
                                      {.password = password_});
  ASSERT_TRUE(c) << c.error().display();
  auto r = run(*c, "SELECT host(inet_server_addr())");
  ASSERT_TRUE(r);
  EXPECT_EQ(cell_json(r->rows.at(0).at(0)), R"({"t":"Text","v":"::1"})");
}

// The server quotes the offending token of a huge junk statement in full; the error that
// reaches the user interface is cut inside its quotes.
TEST_F(PgServer, HugeJunkStatementAnswersAShortError) {
  auto c = connect(db_);
  // 1 << 20 is 1,048,576 'z' characters. The connector's own error keeps the whole quoted token,
  // so its display is longer than that.
  auto r = run(c, std::string(1 << 20, 'z'));
  ASSERT_FALSE(r);
  EXPECT_GT(r.error().display().size(), 1u << 20);
  // AppError::from shortens the message for the interface to fewer than 1000 characters. It keeps
  // 200 'z's inside the quotes, followed by an ellipsis (U+2026).
  const AppError e = AppError::from(r.error());
  EXPECT_LT(e.message().size(), 1000u);
  EXPECT_NE(e.message().find("syntax error"), std::string::npos) << e.message();
  EXPECT_NE(e.message().find(std::string(200, 'z') + "\u2026"), std::string::npos);
}

// sneaky() hides an INSERT behind a SELECT. Both the db_ and db2_ pools of one browse-all
// read-only connector must start sessions with default_transaction_read_only on, and the server
// must then refuse the write. The count through raw_ confirms no row was stored.
TEST_F(PgServer, ReadOnlySessionsOnEveryPool) {
  sql(
      fmt::format("CREATE TABLE {0}.t (v int); CREATE FUNCTION {0}.sneaky() RETURNS int "
                  "LANGUAGE sql AS 'INSERT INTO {0}.t VALUES (1) RETURNING v'",
                  schema_));
  auto c = connect(std::nullopt, /*read_only=*/true);
  for (const std::string& db : {db_, db2_}) {
    auto r = run(c, "SELECT current_setting('default_transaction_read_only')", 0, 0, db);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(cell_json(r->rows.at(0).at(0)), R"({"t":"Text","v":"on"})");
  }
  auto w = run(c, fmt::format("SELECT {}.sneaky()", schema_), 0, 0, db_);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ConnectorError::Kind::Query);
  EXPECT_NE(w.error().text().find("read-only transaction"), std::string::npos) << w.error().text();
  EXPECT_EQ(raw_->run(fmt::format("SELECT count(*) FROM {}.t", schema_)), "0");
}

// ---- What the engine runs, and read-only across a whole run ------------------------------

bool pg_mutating(const std::string& text) {
  // Asks the risk check, on its own and without a server, whether the text would write.
  return safety::assess(EngineKind::Postgres, text).is_mutating;
}

// Texts once assessed as not mutating while the engine ran the write. The risk
// check now says mutating; on a writable connection the server still deletes the row, and a
// read-only one refuses.
TEST_F(PgServer, EscapeStringHonoursBackslashes) {
  // In E'\'' the backslash escapes the quote, so the string holds a single quote character. A
  // lexer that reads the backslash as plain text would end the string at a different point and
  // could treat the DELETE as string content. The C++ "\\'" yields the SQL text \'.
  sql(fmt::format("CREATE TABLE {0}.t (v int); INSERT INTO {0}.t VALUES (1)", schema_));
  const std::string text = fmt::format(
      "WITH s AS (SELECT E'\\''), d AS (DELETE FROM {}.t RETURNING 1) SELECT * FROM d", schema_);
  EXPECT_TRUE(pg_mutating(text));
  // The read-only session refuses the DELETE, while the writable one carries it out. The count of
  // 0 proves the DELETE really ran.
  auto ro = run(connect(db_, true), text);
  ASSERT_FALSE(ro);
  EXPECT_NE(ro.error().text().find("read-only transaction"), std::string::npos)
      << ro.error().text();
  auto rw = run(connect(db_), text);
  ASSERT_TRUE(rw) << rw.error().display();
  EXPECT_EQ(raw_->run(fmt::format("SELECT count(*) FROM {}.t", schema_)), "0");
}

// a$$ is one identifier, because dollars after a name character do not open a dollar quote. Only
// $$x$$ at the end is a quoted string. A lexer that opened a quote at a$$ would hide the DELETE
// inside it.
TEST_F(PgServer, DollarsAfterANameAreNoDollarQuote) {
  sql(fmt::format("CREATE TABLE {0}.t (v int); INSERT INTO {0}.t VALUES (1)", schema_));
  const std::string text = fmt::format(
      "WITH a$$ AS (SELECT 1), d AS (DELETE FROM {}.t RETURNING 1) SELECT $$x$$", schema_);
  EXPECT_TRUE(pg_mutating(text));
  auto rw = run(connect(db_), text);
  ASSERT_TRUE(rw) << rw.error().display();
  EXPECT_EQ(raw_->run(fmt::format("SELECT count(*) FROM {}.t", schema_)), "0");
}

TEST_F(PgServer, EscapeStringQuoteEndsNoStatement) {
  // The quote after the backslash does not end the E string, so the semicolon after it still
  // splits the run into two statements. The rows returned are those of SELECT 2.
  auto r = run(connect(db_), "SELECT E'it\\'s'; SELECT 2");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->notices.size(), 2u);
  EXPECT_EQ(cell_json(r->rows.at(0).at(0)), R"({"t":"Int","v":2})");
}

// A statement that turns read-only off stops the run; what it began is rolled back
// and the next run is read-only again.
class PgReadOnlyRun : public PgServer {
 protected:
  // Returns early on a failed or skipped base SetUp, since schema_ would not exist then.
  // innocent() calls set_config with is_local false, which turns read-only off for the whole
  // session under a name the risk check cannot link to that effect.
  void SetUp() override {
    PgServer::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    sql(
        fmt::format("CREATE TABLE {0}.t (v int); CREATE FUNCTION {0}.writing_function() RETURNS "
                    "int LANGUAGE sql AS 'INSERT INTO {0}.t VALUES (1) RETURNING v'; "
                    "CREATE FUNCTION {0}.innocent() RETURNS text LANGUAGE sql AS "
                    "$$SELECT set_config('default_transaction_read_only', 'off', false)$$",
                    schema_));
  }
  // Each call uses a new read-only connector. After the stopped run, the same connector runs
  // again: both the default and the current transaction setting must be back on, which shows the
  // session was restored before it was reused.
  void expect_stopped(const std::string& text) {
    SCOPED_TRACE(text);
    auto c = connect(db_, /*read_only=*/true);
    auto r = run(c, text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ConnectorError::unsupported(kReadOnlyTurnedOff));
    EXPECT_EQ(r.error().text(),
              "A statement turned off read-only; the run was stopped and rolled back.");
    // Zero rows shows that whatever the run began was rolled back, not committed.
    EXPECT_EQ(raw_->run(fmt::format("SELECT count(*) FROM {}.t", schema_)), "0");
    auto after = run(c,
                     "SELECT current_setting('default_transaction_read_only'), "
                     "current_setting('transaction_read_only')");
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(cell_json(after->rows.at(0).at(0)), R"({"t":"Text","v":"on"})");
    EXPECT_EQ(cell_json(after->rows.at(0).at(1)), R"({"t":"Text","v":"on"})");
  }
};

// The risk check flags the SET on its own. The engine must still stop the run when it is given the
// whole text.
TEST_F(PgReadOnlyRun, SetDefaultTransactionReadOnlyOffThenWritingFunction) {
  EXPECT_TRUE(pg_mutating("SET default_transaction_read_only = off"));
  expect_stopped(fmt::format(
      "SET default_transaction_read_only = off; SELECT {}.writing_function()", schema_));
}

// BEGIN READ WRITE is flagged by the risk check, and the run is stopped before the INSERT can
// commit.
TEST_F(PgReadOnlyRun, BeginReadWriteInsertCommit) {
  EXPECT_TRUE(pg_mutating("BEGIN READ WRITE"));
  expect_stopped(fmt::format("BEGIN READ WRITE; INSERT INTO {}.t VALUES (1); COMMIT", schema_));
}

// The check after BEGIN reads the settings, which takes the transaction's first snapshot: the
// server then refuses to make that transaction read-write at all.
TEST_F(PgReadOnlyRun, SetTransactionReadWriteInsideABlock) {
  // Here the server itself fails the run with a Query error, so it is not the engine's read-only
  // stop. The second text opens read-write in one statement, which the engine must stop.
  auto r = run(connect(db_, true),
               fmt::format("BEGIN; SET TRANSACTION READ WRITE; INSERT INTO {}.t VALUES (1); COMMIT",
                           schema_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            ConnectorError::query("transaction read-write mode must be set before any query"));
  EXPECT_EQ(raw_->run(fmt::format("SELECT count(*) FROM {}.t", schema_)), "0");
  expect_stopped(
      fmt::format("START TRANSACTION READ WRITE; INSERT INTO {}.t VALUES (1); COMMIT", schema_));
}

// Changing the session's transaction characteristics is caught the same way as setting the
// variable directly.
TEST_F(PgReadOnlyRun, SessionCharacteristicsReadWrite) {
  expect_stopped(
      fmt::format("SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE; "
                  "INSERT INTO {}.t VALUES (1)",
                  schema_));
}

// The set_config call names the setting directly in the statement text.
TEST_F(PgReadOnlyRun, SetConfigThenWritingFunction) {
  expect_stopped(
      fmt::format("SELECT set_config('default_transaction_read_only', 'off', false); "
                  "SELECT {}.writing_function()",
                  schema_));
}

// Names can be hidden from the risk check: a function under another name turns read-only off.
TEST_F(PgReadOnlyRun, HiddenNameIsCaughtByTheSessionCheck) {
  // The risk check passes this text, because neither function name shows a write. Only the
  // engine's check of the settings after each statement catches innocent().
  const std::string text =
      fmt::format("SELECT {0}.innocent(); SELECT {0}.writing_function()", schema_);
  EXPECT_FALSE(pg_mutating(text));
  expect_stopped(text);
}

// SET of another variable, an explicit BEGIN/COMMIT around a read, and SHOW must not trip the
// session check. All six statements run and six notices come back.
TEST_F(PgReadOnlyRun, ReadingStatementsRunToTheEnd) {
  auto c = connect(db_, /*read_only=*/true);
  auto r = run(c, "SET search_path = public; SELECT 1; BEGIN; SELECT 2; COMMIT; SHOW search_path");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->notices.size(), 6u);
}

// The anonymous block commits, starts a read-write transaction and writes, all in one
// statement: only the risk check can stop it (the command layer refuses it on read-only
// profiles, see tests/commands/read_only_server_test.cpp).
TEST_F(PgReadOnlyRun, AnonymousCodeBlockIsMutating) {
  // Only the assessment is tested, with no server run, because this one statement can leave
  // read-only mode on its own.
  EXPECT_TRUE(pg_mutating(fmt::format(
      "DO $$BEGIN COMMIT; SET TRANSACTION READ WRITE; UPDATE {}.t SET v = 4; END$$", schema_)));
}

// Functions that write inside the engine's read-only transaction: the server lets them run on
// a read-only session, which is why the risk check must refuse them.
TEST_F(PgReadOnlyRun, LargeObjectsWriteInsideReadOnlyTransactions) {
  // The server lets lo_create run inside a read-only transaction, so this call succeeds. The
  // newest large object is then unlinked over raw_, on the assumption that the highest oid is the
  // one just created.
  const std::string text = "SELECT lo_create(0)";
  EXPECT_TRUE(pg_mutating(text));
  auto r = run(connect(db_, /*read_only=*/true), text);
  ASSERT_TRUE(r) << r.error().display();  // the engine wrote a large object
  const std::string oid = raw_->run("SELECT max(oid)::text FROM pg_largeobject_metadata");
  raw_->run("SELECT lo_unlink(" + oid + ")");
  // These are checked only by the risk check and are never run, because running them would act on
  // the server or its files.
  for (const char* t : {"SELECT lo_import('/etc/hosts')", "SELECT lo_export(1, '/tmp/x')",
                        "SELECT pg_create_logical_replication_slot('s', 'test_decoding')",
                        "SELECT pg_drop_replication_slot('s')", "COPY (SELECT 1) TO PROGRAM 'true'",
                        "SELECT pg_notify('c', 'x')", "NOTIFY c", "ANALYZE", "SELECT nextval('s')",
                        "SELECT pg_terminate_backend(1)"})
    EXPECT_TRUE(pg_mutating(t)) << t;
}

// SHOW returns its rows, also on read-only profiles.
TEST_F(PgReadOnlyRun, ShowReturnsItsRows) {
  // SHOW must count as reading, and its single row must arrive as a normal result.
  const std::string text = "SHOW default_transaction_read_only";
  EXPECT_FALSE(pg_mutating(text));
  auto r = run(connect(db_, /*read_only=*/true), text);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->row_count, 1u);
  EXPECT_EQ(cell_json(r->rows.at(0).at(0)), R"({"t":"Text","v":"on"})");
}

TEST_F(PgReadOnlyRun, ReplaceFunctionReads) {
  // A function called replace is assessed as reading, and it runs on a read-only profile.
  const std::string text = "SELECT replace('axb', 'x', 'y')";
  EXPECT_FALSE(pg_mutating(text));
  auto r = run(connect(db_, /*read_only=*/true), text);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(cell_json(r->rows.at(0).at(0)), R"({"t":"Text","v":"ayb"})");
}

// ---- Browsing and description ------------------------------------------------------------

TEST_F(PgServer, BrowseTree) {
  // The fixture covers a table name that needs quoting, an array column, a column name with an
  // embedded quote, an index named like a column, a view, and two overloads of f.
  sql(fmt::format(
      R"(CREATE TABLE {0}."Order Items" (id int PRIMARY KEY, tags int[], "we""ird" varchar(5) NOT NULL);
                     CREATE INDEX id ON {0}."Order Items" (id);
                     CREATE VIEW {0}.a_view AS SELECT 1 AS x;
                     CREATE FUNCTION {0}.f(int) RETURNS int LANGUAGE sql AS 'SELECT 1';
                     CREATE FUNCTION {0}.f(text) RETURNS int LANGUAGE sql AS 'SELECT 2';)",
      schema_));
  auto c = connect(db_);
  auto schemas = c.browse({});
  ASSERT_TRUE(schemas);
  bool found = false;
  for (const auto& n : *schemas) {
    // System schemas (pg_ prefix and information_schema) are hidden from the schema list.
    EXPECT_FALSE(n.name.starts_with("pg_")) << n.name;
    EXPECT_NE(n.name, "information_schema");
    found = found || n.name == schema_;
  }
  EXPECT_TRUE(found);

  auto objects = c.browse({schema_});
  ASSERT_TRUE(objects) << objects.error().display();
  // Three nodes in order: table, view, then a single function node for both overloads of f. The
  // function node has no children.
  ASSERT_EQ(objects->size(), 3u);
  EXPECT_EQ((*objects)[0].name, "Order Items");
  EXPECT_EQ((*objects)[0].kind, ObjectKind::Table);
  EXPECT_EQ((*objects)[0].qualified_name, fmt::format("\"{}\".\"Order Items\"", schema_));
  EXPECT_EQ((*objects)[1].kind, ObjectKind::View);
  EXPECT_EQ((*objects)[2].kind, ObjectKind::Function);  // two overloads, one node
  EXPECT_FALSE((*objects)[2].has_children);

  auto cols = c.browse({schema_, "Order Items"});
  ASSERT_TRUE(cols);
  // Columns come first in table order, then the indexes. The primary-key index has the server's
  // default name "Order Items_pkey". Index ids carry an "idx:" prefix so they cannot clash with a
  // column id such as "id".
  ASSERT_EQ(cols->size(), 5u);  // three columns, then the two indexes
  // For the array column, dataType is the element-type name with [] (int4[]). For varchar(5), the
  // next column reports "character varying".
  EXPECT_EQ(
      json::to_json_text((*cols)[1]),
      fmt::format(
          R"({{"id":"tags","name":"tags","kind":"column","qualifiedName":"\"{0}\".\"Order Items\".\"tags\"","hasChildren":false,"metadata":{{"dataType":"int4[]","nullable":true}}}})",
          schema_));
  EXPECT_EQ((*cols)[2].qualified_name,
            fmt::format("\"{}\".\"Order Items\".\"we\"\"ird\"", schema_));
  EXPECT_EQ((*cols)[2].metadata->at("dataType"), "character varying");
  EXPECT_EQ((*cols)[2].metadata->at("nullable"), false);
  EXPECT_EQ((*cols)[0].id, "id");
  EXPECT_EQ((*cols)[3].id, "idx:Order Items_pkey");
  EXPECT_EQ((*cols)[4].id, "idx:id");

  // Browsing below a function, an unknown object or a column gives an empty list rather than an
  // error.
  for (const ObjectPath& empty : {ObjectPath{schema_, "f"}, ObjectPath{schema_, "nothing"},
                                  ObjectPath{schema_, "Order Items", "id"}}) {
    auto r = c.browse(empty);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  // The explicit length of 3 keeps the NUL, and the path is refused as invalid input.
  auto nul = c.browse({std::string("a\0b", 3)});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), ConnectorError::Kind::InvalidInput);
}

TEST_F(PgServer, DescribeTableKeysAndIndexes) {
  // The second schema is not under schema_, so TearDown would not drop it. It is dropped right
  // after the describe call, before any assertion can end the test early.
  const std::string other = unique_name("qvpg_other");
  sql(fmt::format("CREATE SCHEMA {}", other));
  // child declares its primary key as (b, a), against column order, and declares fk_b before fk_a.
  // sibling reuses the constraint name fk_b on another table, so the description must keep only
  // child's own foreign keys.
  sql(fmt::format(R"(
      CREATE TABLE {1}.parent (x int, y int, PRIMARY KEY (x, y));
      CREATE TABLE {0}.p2 (id int PRIMARY KEY);
      CREATE TABLE {0}.child (b int NOT NULL DEFAULT 7, a int, x int, y int, r int, note text,
        PRIMARY KEY (b, a),
        CONSTRAINT fk_b FOREIGN KEY (r) REFERENCES {0}.p2 (id),
        CONSTRAINT fk_a FOREIGN KEY (x, y) REFERENCES {1}.parent (x, y));
      CREATE TABLE {0}.sibling (r int, CONSTRAINT fk_b FOREIGN KEY (r) REFERENCES {0}.p2 (id));
      CREATE INDEX child_expr ON {0}.child ((lower(note)));
      COMMENT ON COLUMN {0}.child.note IS 'free text';)",
                  schema_, other));
  auto c = connect(db_);
  auto s = c.describe_object({schema_, "child"});
  raw_->run(fmt::format("DROP SCHEMA {} CASCADE", other));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->kind, ObjectKind::Table);
  // Key order follows the constraint, (b, a), not the order of the columns.
  EXPECT_EQ(s->primary_key, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(s->columns.size(), 6u);
  EXPECT_TRUE(s->columns[0].is_primary_key);
  EXPECT_EQ(s->columns[0].default_value, "7");
  EXPECT_EQ(s->columns[5].comment, "free text");
  ASSERT_EQ(s->foreign_keys.size(), 2u);
  // Foreign keys come out sorted by name, so fk_a comes first although it was declared second. The
  // referenced table in the other schema is fully quoted.
  EXPECT_EQ(s->foreign_keys[0].name, "fk_a");
  EXPECT_EQ(s->foreign_keys[0].columns, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s->foreign_keys[0].referenced_object, fmt::format("\"{}\".\"parent\"", other));
  EXPECT_EQ(s->foreign_keys[0].referenced_columns, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s->foreign_keys[1].name, "fk_b");
  EXPECT_EQ(s->foreign_keys[1].columns, (std::vector<std::string>{"r"}));
  ASSERT_EQ(s->indexes.size(), 2u);
  // The expression index lists no columns. Indexes sort by name, so child_expr comes before
  // child_pkey.
  EXPECT_EQ(s->indexes[0].name, "child_expr");
  EXPECT_TRUE(s->indexes[0].columns.empty());
  EXPECT_EQ(s->indexes[1].columns, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(s->indexes[1].primary);
  EXPECT_EQ(s->indexes[1].method, "btree");
  ASSERT_TRUE(s->row_estimate);
  // The DDL is generated, not verbatim. Column a gains NOT NULL from the primary key. Constraint
  // names are left out. The foreign keys follow the same name order as above.
  EXPECT_EQ(*s->ddl,
            fmt::format(
                "CREATE TABLE \"{0}\".\"child\" (\n"
                "  \"b\" integer NOT NULL DEFAULT 7,\n  \"a\" integer NOT NULL,\n  \"x\" integer,\n"
                "  \"y\" integer,\n  \"r\" integer,\n  \"note\" text,\n"
                "  PRIMARY KEY (\"b\", \"a\"),\n"
                "  FOREIGN KEY (\"x\", \"y\") REFERENCES \"{1}\".\"parent\" (\"x\", \"y\"),\n"
                "  FOREIGN KEY (\"r\") REFERENCES \"{0}\".\"p2\" (\"id\")\n);",
                schema_, other));
  EXPECT_FALSE(s->ddl_is_verbatim);
}

TEST_F(PgServer, DescribeViewFunctionAndErrors) {
  sql(
      fmt::format("CREATE VIEW {0}.v AS SELECT 1 AS one; CREATE FUNCTION {0}.fn() RETURNS int "
                  "LANGUAGE sql AS 'SELECT 1'",
                  schema_));
  // A browse-all connector, so describe paths must begin with the database.
  auto c = connect(std::nullopt);
  auto v = c.describe_object({db_, schema_, "v"});
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->kind, ObjectKind::View);
  // View DDL is the server's own definition text, so it is marked verbatim. Views carry no row
  // estimate.
  EXPECT_TRUE(v->ddl->starts_with(fmt::format("CREATE VIEW \"{}\".\"v\" AS\n", schema_)))
      << *v->ddl;
  EXPECT_TRUE(v->ddl_is_verbatim);
  EXPECT_FALSE(v->row_estimate);
  auto f = c.describe_object({db_, schema_, "fn"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, ObjectKind::Function);
  EXPECT_NE(f->ddl->find("CREATE OR REPLACE FUNCTION"), std::string::npos);

  struct Case {
    ObjectPath path;
    ConnectorError expected;
  };
  // Paths are checked before any query. An empty path asks for all three parts, and a two-part
  // path is taken as database plus a schema with no object. The not-found text names the schema
  // and object but not the database.
  const Case cases[] = {
      {{}, ConnectorError::invalid_input("expected [database, schema, object]")},
      {{db_, schema_}, ConnectorError::invalid_input("expected [schema, object]")},
      {{db_, schema_, "nothing"},
       ConnectorError::not_found(fmt::format("no such object: {}.nothing", schema_))},
  };
  for (const auto& k : cases) {
    auto r = c.describe_object(k.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k.expected);
  }
}

// ---- Paging ------------------------------------------------------------------------------

// Counts, sorting, filters and their comments: the shared suite. What is PostgreSQL's own: the
// column types, NUL in a filter, and the path shape.
TEST_F(PgServer, PagesNameTheirTypesAndRefuseBadInput) {
  // 250 rows, so a 100-row page sorted by id descending is a strict subset of the table.
  sql(fmt::format(
      "CREATE TABLE {}.items AS SELECT g AS id, 'n' || g AS name FROM generate_series(1, 250) g",
      schema_));
  auto c = connect(db_);
  runtime::CancellationToken token;
  auto p =
      c.fetch_data({schema_, "items"},
                   FetchOptions{100, 0, SortSpec{"id", SortDirection::Desc}, std::nullopt}, token);
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_EQ(p->columns.size(), 2u);
  // Page column types are reported as upper-case server type names.
  EXPECT_EQ(p->columns[0].data_type, "INT4");
  EXPECT_EQ(p->columns[1].name, "name");
  EXPECT_EQ(p->columns[1].data_type, "TEXT");

  struct Bad {
    ObjectPath path;
    std::optional<std::string> filter;
    ConnectorError::Kind kind;
  };
  // The filter is built with an explicit length of 15 so " OR true" survives after the NUL. A
  // three-part path and a one-part path do not name a table in a fixed-database connector. All
  // three cases are refused as invalid input.
  const Bad bad[] = {
      {{schema_, "items"}, std::string("id = 1\0 OR true", 15), ConnectorError::Kind::InvalidInput},
      {{schema_, "items", "x"}, std::nullopt, ConnectorError::Kind::InvalidInput},
      {{schema_}, std::nullopt, ConnectorError::Kind::InvalidInput},
  };
  for (const auto& b : bad) {
    auto r = c.fetch_data(b.path, FetchOptions{10, 0, std::nullopt, b.filter}, token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), b.kind) << r.error().display();
  }
}

// ---- Statement runs ----------------------------------------------------------------------

// Notices, the row cap and failing runs: the shared suite. What the server answers for its own
// statements: RETURNING and SHOW give rows, COPY is refused and the connection goes on.
TEST_F(PgServer, ReturningShowAndCopy) {
  sql(fmt::format("CREATE TABLE {}.t AS SELECT g AS id FROM generate_series(1, 3) g", schema_));
  auto c = connect(db_);
  // With RETURNING, the INSERT gives back rows: a row_count of 1, with no rows_affected and no
  // notices.
  auto returning = run(c, fmt::format("INSERT INTO {}.t VALUES (9) RETURNING id", schema_));
  ASSERT_TRUE(returning);
  EXPECT_EQ(returning->row_count, 1u);
  EXPECT_FALSE(returning->rows_affected);
  EXPECT_TRUE(returning->notices.empty());

  auto show = run(c, "SHOW search_path");
  ASSERT_TRUE(show);
  // SHOW also leaves rows_affected unset and returns its value as one row.
  EXPECT_EQ(show->rows_affected, std::nullopt);
  ASSERT_EQ(show->rows.size(), 1u);
  EXPECT_EQ(show->row_count, 1u);

  auto failing = run(c, fmt::format("SELECT * FROM {}.missing", schema_));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().kind(), ConnectorError::Kind::Query);
  EXPECT_NE(failing.error().text().find("does not exist"), std::string::npos);

  // COPY in either direction fails as a Query error. The large TO STDOUT case checks that streamed
  // output is refused too. After each, SELECT 1 on the same connector must still work, so the
  // session is not left in copy mode.
  for (const std::string& copy :
       {fmt::format("COPY {}.t FROM STDIN", schema_),
        fmt::format("COPY (SELECT * FROM generate_series(1, 100000)) TO STDOUT")}) {
    SCOPED_TRACE(copy);
    auto r = run(c, copy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Query);
    auto after = run(c, "SELECT 1");
    ASSERT_TRUE(after) << after.error().display();
  }
}

// ---- Values ------------------------------------------------------------------------------

TEST_F(PgServer, ValuesMapToCells) {
  // The enum type lives in schema_, so TearDown drops it. Its data_type is reported in lower case,
  // while the placeholder text names it in upper case.
  sql(fmt::format("CREATE TYPE {}.mood AS ENUM ('happy')", schema_));
  struct Case {
    std::string expr;
    std::string data_type;
    std::string cell;
  };
  // Integers that JSON numbers cannot hold exactly become strings. 2^53 is 9007199254740992, so
  // 9007199254740991 stays a number while 9007199254740993 and the int8 maximum become strings.
  // real 0.1 widened to double gives 0.10000000149011612. 44 BC is shown as year -0043, since 1 BC
  // counts as year 0. .25 is padded to .250. 17:30:00.5+05:30 becomes 12:00:00.500 UTC.
  const Case cases[] = {
      {"true", "BOOL", R"({"t":"Bool","v":true})"},
      {"32767::int2", "INT2", R"({"t":"Int","v":32767})"},
      {"(-2147483648)::int4", "INT4", R"({"t":"Int","v":-2147483648})"},
      {"9223372036854775807::int8", "INT8", R"({"t":"Int","v":"9223372036854775807"})"},
      {"9007199254740993::int8", "INT8", R"({"t":"Int","v":"9007199254740993"})"},
      {"9007199254740991::int8", "INT8", R"({"t":"Int","v":9007199254740991})"},
      {"0.1::real", "FLOAT4", R"({"t":"Float","v":0.10000000149011612})"},
      {"'NaN'::float8", "FLOAT8", R"({"t":"Float","v":null})"},
      {"12.340::numeric", "NUMERIC", R"({"t":"Decimal","v":"12.340"})"},
      {"1e-30::numeric(38,30)", "NUMERIC",
       R"({"t":"Decimal","v":"0.000000000000000000000000000001"})"},
      {"'NaN'::numeric", "NUMERIC", R"({"t":"Text","v":"<NUMERIC not supported for display>"})"},
      {"'Infinity'::numeric", "NUMERIC",
       R"({"t":"Text","v":"<NUMERIC not supported for display>"})"},
      {R"('{"a":{"b":[1,2]}}'::jsonb)", "JSONB", R"({"t":"Json","v":{"a": {"b": [1, 2]}}})"},
      {"'12345678901234567890123'::json", "JSON", R"({"t":"Json","v":12345678901234567890123})"},
      {R"('{"n":12345678901234567890123}'::jsonb)", "JSONB",
       R"({"t":"Json","v":{"n": 12345678901234567890123}})"},
      {"'\\x00ff'::bytea", "BYTEA", R"({"t":"Bytes","v":"AP8="})"},
      {"ARRAY['a','b']", "TEXT[]", R"({"t":"Json","v":["a","b"]})"},
      {"ARRAY['a',NULL]", "TEXT[]", R"({"t":"Text","v":"<TEXT[] not supported for display>"})"},
      {"ARRAY[1,2]", "INT4[]", R"({"t":"Text","v":"<INT4[] not supported for display>"})"},
      {"'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid", "UUID",
       R"({"t":"Text","v":"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"})"},
      {"'0044-03-15 BC'::date", "DATE", R"({"t":"Text","v":"-0043-03-15"})"},
      {"'2024-03-01 12:00:00.123456'::timestamp", "TIMESTAMP",
       R"({"t":"Text","v":"2024-03-01 12:00:00.123456"})"},
      {"'2024-03-01 12:00:00.25'::timestamp", "TIMESTAMP",
       R"({"t":"Text","v":"2024-03-01 12:00:00.250"})"},
      {"'2024-03-01 17:30:00.5+05:30'::timestamptz", "TIMESTAMPTZ",
       R"({"t":"Text","v":"2024-03-01T12:00:00.500+00:00"})"},
      {"'infinity'::timestamptz", "TIMESTAMPTZ",
       R"({"t":"Text","v":"<TIMESTAMPTZ not supported for display>"})"},
      {"'1 day'::interval", "INTERVAL",
       R"({"t":"Text","v":"<INTERVAL not supported for display>"})"},
      {"NULL::interval", "INTERVAL", R"({"t":"Null"})"},
      {"'ab'::char(5)", "CHAR", R"({"t":"Text","v":"ab   "})"},
      {"'10.0.0.1'::inet", "INET", R"({"t":"Text","v":"<INET not supported for display>"})"},
      {fmt::format("'happy'::{}.mood", schema_), "mood",
       R"({"t":"Text","v":"<MOOD not supported for display>"})"},
      {"'<a/>'::xml", "xml", R"({"t":"Text","v":"<XML not supported for display>"})"},
  };
  auto c = connect(db_);
  std::string select;
  // All cases go into one SELECT, joined by commas, so column i answers case i.
  for (const auto& k : cases) select += (select.empty() ? "" : ", ") + k.expr;
  // A session time zone far from UTC must not shift instants.
  auto r = run(c, "SET TIME ZONE 'Asia/Kolkata'; SELECT " + select);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->columns.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].expr);
    EXPECT_EQ(r->columns[i].data_type, cases[i].data_type);
    EXPECT_EQ(cell_json(r->rows.at(0).at(i)), cases[i].cell);
  }
}

TEST_F(PgServer, InvalidUtf8BecomesReplacementCharacters) {
  // The database is created by the admin role but owned by user_, so the connector, connecting as
  // user_, can read it. A non-default encoding and locale must be copied from template0.
  Raw admin(host_, port_text_, admin_user_, password_, "postgres");
  ASSERT_TRUE(admin.ok()) << admin.error();
  const std::string db = unique_name("qvpg_ascii");
  ASSERT_EQ(
      admin.run(fmt::format("CREATE DATABASE {} ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' "
                            "TEMPLATE template0 OWNER {}",
                            db, user_)),
      "");
  {
    // Created over a session in the database's own encoding: a UTF8 client may not send these
    // bytes.
    Raw owner(host_, port_text_, user_, password_, db);
    ASSERT_TRUE(owner.ok()) << owner.error();
    // In C++ "\\xff" becomes the SQL E-string escape for byte 0xFF. That byte is invalid UTF-8 and
    // ends up in a table name and in a view value.
    ASSERT_EQ(
        owner.run("CREATE TABLE \"t\xff\" (v text); CREATE VIEW t1 AS SELECT E'a\\xff'::text AS v"),
        "");
    auto c = connect(db);
    // U+FFFD in UTF-8. The connector must put it in place of each invalid byte in cell values,
    // object names and error texts.
    const std::string fffd = "\xEF\xBF\xBD";
    auto cell = run(c, "SELECT v FROM public.t1");
    ASSERT_TRUE(cell) << cell.error().display();
    EXPECT_EQ(cell->rows.at(0).at(0), CellValue::text("a" + fffd));
    auto names = c.browse({"public"});
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 2u);
    // Names sort by byte, so "t1" (0x31) comes before "t" followed by 0xFF.
    EXPECT_EQ((*names)[1].name, "t" + fffd);  // byte order: "t1" first
    auto err = run(c, "DO $$BEGIN RAISE EXCEPTION '%', E'bad \\xff'; END$$");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text(), "bad " + fffd);
  }
  // Runs after the inner scope has closed the owner session and the connector. WITH (FORCE) ends
  // any session still open on the database.
  admin.run(fmt::format("DROP DATABASE {} WITH (FORCE)", db));
}

}  // namespace
}  // namespace quorvane::connectors::postgres
