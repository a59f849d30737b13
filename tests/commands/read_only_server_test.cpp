// Read-only and production profiles through run_statement and fetch_table_data, against the
// real PostgreSQL, MariaDB and ClickHouse servers of scripts/test-services and real SQLite files:
// each text the engines ran as a write on a read-only profile is refused (and the data is
// unchanged), each write a production profile ran without asking now asks, the reads that were
// refused run and return their rows, scripts with routine bodies run as the engines' own clients
// run them, and a run that leaves a transaction open says so in every engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "command_fixture.h"
#include "safety/risk.h"
#include "sql/sql_util.h"

namespace quorvane::commands::testing {
namespace {

using ::quorvane::testing::unique_name;

// The exact message a read-only profile gives when it refuses a statement. expect_refused compares
// it for equality and expect_not_refused for inequality, so any change to the wording must be made
// here as well.
const char* kRefusedMessage =
    "'db ro' is set to read-only. Turn off Read-only in the connection's settings to run write "
    "statements.";

// Three profiles of one database: a writable "rw" for fixtures and checks, a read-only "ro" and
// a writable production "prod".
class ReadOnlyRuns : public CommandFixture {
 protected:
  // Saves and connects three profiles that share one target, so rw, ro and prod all reach the same
  // database. The ASSERTs in this helper return only from connect_pair, which is why every SetUp
  // checks HasFatalFailure before it builds fixtures.
  void connect_pair(const Json& target) {
    for (const char* id : {"rw", "ro", "prod"}) {
      const std::string name(id);
      // The target built by sqlite_profile is replaced on the next line, so "unused.db" never
      // decides where a profile connects. Only prod gets the "production" environment, and only ro
      // gets true as the last argument.
      Json p =
          sqlite_profile(id, "unused.db", name == "prod" ? "production" : "local", name == "ro");
      p["target"] = target;
      // password_ must be assigned before this call. Each server SetUp assigns it first; for
      // SQLite it stays empty.
      auto saved =
          call("save_connection", Json{{"profile", p}, {"secret", {{"password", password_}}}});
      ASSERT_TRUE(saved.ok) << saved.text;
      auto connected = call("connect_connection", Json{{"id", id}});
      ASSERT_TRUE(connected.ok) << connected.text;
      ASSERT_EQ(connected.value["success"], true) << connected.text;
    }
  }
  // Runs setup SQL on the writable profile. A failure here is fatal to gtest, but it returns only
  // from this helper.
  void fixture(const std::string& sql) {
    auto r = run("rw", sql);
    ASSERT_TRUE(r.ok) << sql << ": " << r.text;
  }
  // The single value of a reading statement run on the writable profile, as JSON text.
  std::string value(const std::string& sql) {
    // The JSON dump keeps the type of the value. A count of 1 becomes "1", but a text cell such as
    // the SQLite journal mode becomes "\"delete\"", which is why the tests compare against quoted
    // strings.
    auto r = run("rw", sql);
    EXPECT_TRUE(r.ok) << sql << ": " << r.text;
    // "<error>" never equals any value the tests expect, so a failed read fails the caller's
    // comparison as well as this EXPECT.
    if (!r.ok) return "<error>";
    return r.value["result"]["rows"][0][0]["v"].dump();
  }
  // A refusal is a failed answer with code "unsupported" and exactly kRefusedMessage. The refusal
  // coming from the engine itself does not satisfy this.
  void expect_refused(const std::string& sql) {
    SCOPED_TRACE(sql);
    auto r = run("ro", sql);
    ASSERT_FALSE(r.ok) << r.text;
    EXPECT_EQ(r.value["code"], "unsupported") << r.text;
    EXPECT_EQ(r.value["message"], kRefusedMessage) << r.text;
  }
  // Returns the result object, or a null Json when the run failed, so that the caller's later
  // checks fail instead of reading a stale result.
  Json expect_runs(const std::string& id, const std::string& sql) {
    SCOPED_TRACE(sql);
    auto r = run(id, sql);
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["type"], "completed") << r.text;
    return r.ok ? r.value["result"] : Json();
  }
  // Refused on the read-only profile, and asks before it runs on the production one.
  void expect_write(const std::string& sql) {
    expect_refused(sql);
    SCOPED_TRACE(sql);
    auto r = run("prod", sql);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["type"], "confirmationRequired") << r.text;
  }
  // Not refused as a write: the risk check lets it through (the engine may still fail it).
  void expect_not_refused(const std::string& id, const std::string& sql) {
    SCOPED_TRACE(sql);
    auto r = run(id, sql);
    if (r.ok) {
      EXPECT_EQ(r.value["type"], "completed") << r.text;
    } else {
      EXPECT_NE(r.value["message"], kRefusedMessage) << r.text;
    }
  }
  // Requests the first page of 10 rows. The filter is raw SQL text that goes into the page
  // statement, which is why filters get the same write checks as statements.
  Answer fetch(const std::string& id, const Json& path, const Json& filter,
               const Json& sort = nullptr) {
    return call("fetch_table_data",
                Json{{"connectionId", id},
                     {"path", path},
                     {"opts", {{"limit", 10}, {"offset", 0}, {"sort", sort}, {"filter", filter}}},
                     {"queryToken", "page"}});
  }

  // The password saved as the secret of every profile the fixture creates.
  std::string password_;
};

// ---- PostgreSQL ---------------------------------------------------------------------------

class PgReadOnlyRuns : public ReadOnlyRuns {
 protected:
  void SetUp() override {
    // Every connection setting comes from the QV_PG_* environment variables through
    // QV_REQUIRE_ENV.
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
    // connect_pair's ASSERTs return only from that helper, so a failed connect must stop SetUp
    // here, before any fixture runs.
    if (HasFatalFailure()) return;
    // Each test gets its own schema. It holds table t with the single row v = 1, writing_function,
    // whose body inserts 2, and innocent, whose set_config call turns the session's read-only
    // default off. Tests prove that nothing was written by checking that rows() is still "1".
    s_ = unique_name("qvro");
    fixture(
        fmt::format("CREATE SCHEMA {0}; CREATE TABLE {0}.t (v int); INSERT INTO {0}.t VALUES (1); "
                    "CREATE FUNCTION {0}.writing_function() RETURNS int LANGUAGE sql AS "
                    "'INSERT INTO {0}.t VALUES (2) RETURNING v'; "
                    "CREATE FUNCTION {0}.innocent() RETURNS text LANGUAGE sql AS "
                    "$$SELECT set_config('default_transaction_read_only', 'off', false)$$",
                    s_));
  }
  void TearDown() override {
    // Drops the schema only if SetUp got as far as naming it, and CASCADE takes the table,
    // functions and any sequences with it.
    if (!s_.empty()) run("rw", fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", s_));
  }
  // Counts the rows of t through the writable profile. It gives "1" while only the fixture row
  // exists.
  std::string rows() { return value(fmt::format("SELECT count(*) FROM {}.t", s_)); }
  std::string s_;
};

TEST_F(PgReadOnlyRuns, EscapeStringHonouringBackslashesIsRefused) {
  // In an E'' string a backslash escapes the quote, so E'\'' is one complete string. A lexer that
  // ignored the backslash would see an unterminated string that swallows the DELETE.
  expect_refused(fmt::format(
      "WITH s AS (SELECT E'\\''), d AS (DELETE FROM {}.t RETURNING 1) SELECT * FROM d", s_));
  EXPECT_EQ(rows(), "1");
}

TEST_F(PgReadOnlyRuns, DollarsAfterANameAreNoDollarQuote) {
  // a$$ is a name that ends in dollars. If it were read as the start of a dollar quote, everything
  // up to $$x$$ would become a string and the DELETE would be hidden.
  expect_refused(
      fmt::format("WITH a$$ AS (SELECT 1), d AS (DELETE FROM {}.t RETURNING 1) SELECT $$x$$", s_));
  EXPECT_EQ(rows(), "1");
}

TEST_F(PgReadOnlyRuns, EscapeStringIsTwoStatements) {
  // E'it\'s' is one string, so the text is two statements. The rows are those of the last one (2),
  // and the two notices come from the two statements.
  auto r = expect_runs("ro", "SELECT E'it\\'s'; SELECT 2");
  EXPECT_EQ(r["rows"][0][0]["v"], 2);
  EXPECT_EQ(r["notices"].size(), 2u);
}

TEST_F(PgReadOnlyRuns, SetDefaultTransactionReadOnlyOffThenWritingFunctionIsRefused) {
  // The SET turns the session's read-only default off, and the function then inserts. Refusing the
  // text as a whole keeps the count at 1.
  expect_refused(
      fmt::format("SET default_transaction_read_only = off; SELECT {}.writing_function()", s_));
  EXPECT_EQ(rows(), "1");
}

TEST_F(PgReadOnlyRuns, BeginReadWriteIsRefused) {
  expect_refused(fmt::format("BEGIN READ WRITE; INSERT INTO {}.t VALUES (3); COMMIT", s_));
  EXPECT_EQ(rows(), "1");
}

TEST_F(PgReadOnlyRuns, AnonymousCodeBlockIsRefused) {
  // The block commits, makes a new transaction read-write and updates, so max(v) stays 1 only if
  // the block never runs.
  expect_refused(fmt::format(
      "DO $$BEGIN COMMIT; SET TRANSACTION READ WRITE; UPDATE {}.t SET v = 4; END$$", s_));
  EXPECT_EQ(value(fmt::format("SELECT max(v) FROM {}.t", s_)), "1");
}

TEST_F(PgReadOnlyRuns, FunctionsThatWriteInReadOnlyTransactionsAreRefused) {
  // Each of these writes (large objects, a replication slot, a program run by COPY, a
  // notification, the read-only setting) even though it reads like a query.
  for (const char* sql : {"SELECT lo_create(0)", "SELECT lo_from_bytea(0, 'x')",
                          "SELECT pg_create_logical_replication_slot('qv', 'test_decoding')",
                          "COPY (SELECT 1) TO PROGRAM 'true'", "SELECT pg_notify('c', 'x')",
                          "SELECT set_config('default_transaction_read_only', 'off', false)"})
    expect_refused(sql);
  // Ones this login may not execute fail with the server's refusal, as a confirmed run would.
  for (const char* sql : {"SELECT lo_export(1, '/tmp/qv-lo')", "SELECT lo_import('/etc/hosts')"})
    for (const char* id : {"ro", "prod"}) {
      // On ro and on prod alike, the call reaches the server, and the server's permission error is
      // what comes back.
      SCOPED_TRACE(std::string(id) + ": " + sql);
      auto r = run(id, sql);
      ASSERT_FALSE(r.ok) << r.text;
      EXPECT_NE(r.value["message"].get<std::string>().find("permission denied"), std::string::npos)
          << r.text;
    }
}

// A name the risk check cannot see: the connector's check after every statement stops the run.
TEST_F(PgReadOnlyRuns, HiddenNameIsStoppedAfterItsStatement) {
  // innocent() passes the risk check but turns read-only off once it has run. The connector's
  // check after that statement stops the run before writing_function inserts, so the count stays
  // 1.
  auto r = run("ro", fmt::format("SELECT {0}.innocent(); SELECT {0}.writing_function()", s_));
  ASSERT_FALSE(r.ok) << r.text;
  EXPECT_EQ(r.value["code"], "unsupported");
  EXPECT_EQ(r.value["message"], kReadOnlyTurnedOff);
  EXPECT_EQ(rows(), "1");
}

TEST_F(PgReadOnlyRuns, ReplaceFunctionRuns) {
  // replace here is the string function and must not be taken for a statement word.
  auto r = expect_runs("ro", "SELECT replace('axb', 'x', 'y')");
  EXPECT_EQ(r["rows"][0][0]["v"], "ayb");
}

TEST_F(PgReadOnlyRuns, ShowReturnsItsRows) {
  for (const char* id : {"ro", "rw"}) {
    // A read-only profile's session reports the read-only default as "on", and the writable
    // profile's reports "off".
    auto r = expect_runs(id, "SHOW default_transaction_read_only");
    ASSERT_EQ(r["rows"].size(), 1u);
    EXPECT_EQ(r["rowCount"], 1);
    EXPECT_EQ(r["rows"][0][0]["v"], std::string(id) == "ro" ? "on" : "off");
  }
}

TEST_F(PgReadOnlyRuns, OpenTransactionIsRolledBackWithTheSharedNotice) {
  // The text leaves a transaction open. The run ends by rolling it back, adds
  // kOpenTransactionNotice as the last notice, and the inserted 5 is gone.
  auto r = expect_runs("rw", fmt::format("BEGIN; INSERT INTO {}.t VALUES (5)", s_));
  EXPECT_EQ(r["notices"].back(), kOpenTransactionNotice);
  EXPECT_EQ(rows(), "1");
}

// Blanks the splitter once trimmed while the risk check read them as part of a name: every
// piece is now judged exactly as it is sent.
TEST_F(PgReadOnlyRuns, UnicodeAndControlBlanksHideNoWrite) {
  // The sequence lets the last case test nextval, which writes although its statement begins with
  // SELECT.
  fixture(fmt::format("CREATE SEQUENCE {}.q", s_));
  const std::string t = s_ + ".t";
  // Each text starts or continues with a Unicode or control blank. Every one must be refused on ro
  // and ask on prod, as a write with no blank in front would.
  for (const std::string& sql : std::vector<std::string>{
           "\u00a0DELETE FROM " + t + " WHERE v = 1",
           "SELECT 1;\u2028DELETE FROM " + t + " WHERE v = 1",
           "SELECT 1;\u0085DELETE FROM " + t,
           "\u3000DELETE FROM " + t + "\u2029",
           "\u2003\u1680DELETE FROM " + t,
           "\vREASSIGN OWNED BY CURRENT_USER TO CURRENT_USER",
           "\vDO $$BEGIN DELETE FROM " + t + "; END$$",
           "\vNOTIFY x",
           "SELECT 1;\vSELECT nextval('" + s_ + ".q')",
       })
    expect_write(sql);
  EXPECT_EQ(rows(), "1");
}

// The statements that write whatever their case, the comments between their words or the
// word they begin with.
TEST_F(PgReadOnlyRuns, FirstWordWritesAreRefusedAndAsk) {
  // Mixed case, comments inside or between words, and EXPLAIN ANALYZE, which executes its
  // statement, do not hide a write. SET of standard_conforming_strings or client_encoding changes
  // how later text is read, and FOR UPDATE takes row locks, so each of them asks as well.
  for (const std::string& sql :
       {std::string("REASSIGN OWNED BY CURRENT_USER TO CURRENT_USER"), std::string("NOTIFY qv_c"),
        std::string("dIsCaRd/**/ALL"), std::string("CHECKPOINT"),
        fmt::format("PREPARE p AS DELETE FROM {}.t", s_), std::string("DO $$BEGIN END$$"),
        fmt::format("de/* x */lete FROM {}.t", s_), fmt::format("DeLeTe -- x\nFROM {}.t", s_),
        std::string("SET standard_conforming_strings = off"),
        std::string("SET client_encoding = 'SQL_ASCII'"),
        fmt::format("EXPLAIN ANALYZE DELETE FROM {}.t", s_),
        fmt::format("EXPLAIN (ANALYZE, COSTS off) DELETE FROM {}.t", s_),
        fmt::format("COPY {}.t FROM STDIN", s_), fmt::format("SELECT * FROM {}.t FOR UPDATE", s_)})
    expect_write(sql);
  EXPECT_EQ(rows(), "1");
}

// Reads the deny lists refused.
TEST_F(PgReadOnlyRuns, ReadsThatWereRefusedRun) {
  // EXPLAIN without ANALYZE only plans, so the DELETE is never run and a plan comes back.
  auto plan = expect_runs("ro", fmt::format("EXPLAIN DELETE FROM {}.t", s_));
  EXPECT_FALSE(plan["rows"].empty());
  auto aliases =
      expect_runs("ro", "SELECT 1 AS copy, 2 AS lock, 3 AS call, 4 AS merge, 5 AS execute");
  EXPECT_EQ(aliases["rows"][0].size(), 5u);
  EXPECT_EQ(aliases["columns"][0]["name"], "copy");
  // COPY to the client only reads. The server may still fail it through this route, and
  // expect_not_refused allows that.
  expect_not_refused("ro", fmt::format("COPY {}.t TO STDOUT", s_));
  expect_not_refused("ro", fmt::format("COPY (SELECT v FROM {}.t) TO STDOUT", s_));
  // Session settings, a read-only BEGIN and SHOW complete on production without asking.
  for (const std::string& sql :
       {std::string("SET search_path = public"), std::string("SET TIME ZONE 'UTC'"),
        std::string("BEGIN READ ONLY"), std::string("SHOW search_path")})
    expect_runs("prod", sql);
  // The Explain panel sends EXPLAIN and the statement through the same check.
  expect_runs("prod", fmt::format("EXPLAIN DELETE FROM {}.t", s_));
  EXPECT_EQ(rows(), "1");
}

// psql keeps BEGIN ATOMIC bodies and multi-action rules whole; so does the run.
TEST_F(PgReadOnlyRuns, BeginAtomicBodiesAndRulesRunWhole) {
  // The atomic body and the parenthesised rule actions contain semicolons that must not split the
  // script. Inserting into the view w fires the rule, which inserts 10 and 11 instead, so the
  // count goes from 1 to 3. two() returns the last SELECT of its body, 2.
  expect_runs("rw",
              fmt::format("CREATE FUNCTION {0}.two() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT "
                          "CASE WHEN true THEN 1 END; SELECT 2; END; CREATE VIEW {0}.w AS SELECT v "
                          "FROM {0}.t; CREATE RULE r AS ON INSERT TO {0}.w DO INSTEAD (INSERT INTO "
                          "{0}.t VALUES (10); INSERT INTO {0}.t VALUES (11))",
                          s_));
  EXPECT_EQ(value(fmt::format("SELECT {}.two()", s_)), "2");
  expect_runs("rw", fmt::format("INSERT INTO {}.w VALUES (0)", s_));
  EXPECT_EQ(rows(), "3");
  // A BEGIN ATOMIC body kept whole is still judged: creating a procedure is a write.
  expect_write(fmt::format("CREATE PROCEDURE {}.p() LANGUAGE sql BEGIN ATOMIC SELECT 1; END", s_));
}

// The data view's filter reaches the database inside the page statement.
TEST_F(PgReadOnlyRuns, DataViewFiltersThatWriteAreRefused) {
  // A sequence for the nextval filter, plus a count of large objects taken before any filter, so
  // that a write that got past the check would show.
  fixture(fmt::format("CREATE SEQUENCE {}.fs", s_));
  const Json path = Json::array({s_, "t"});
  const std::string objects = "SELECT count(*) FROM pg_largeobject_metadata";
  const std::string before = value(objects);
  for (const char* filter :
       {"lo_create(0) > 0", "lo_from_bytea(0, 'x') > 0", "lo_put(1, 0, 'x') IS NULL",
        "lo_unlink(1) > 0", "lowrite(lo_open(1, 131072), 'x') > 0",
        "lo_truncate(lo_open(1, 131072), 0) > 0",
        "pg_create_physical_replication_slot('x') IS NULL", "v > 0 OR nextval('fs') > 0"}) {
    SCOPED_TRACE(filter);
    // Each writing filter is refused on ro. The message is matched by its prefix because this
    // route's text goes on past the shared refusal.
    auto r = fetch("ro", path, filter);
    ASSERT_FALSE(r.ok) << r.text;
    EXPECT_EQ(r.value["code"], "unsupported");
    EXPECT_NE(r.value["message"].get<std::string>().find("'db ro' is set to read-only"),
              std::string::npos)
        << r.text;
  }
  // What the server refuses this login fails with its refusal, as a confirmed run would.
  for (const char* filter : {"lo_import('/etc/hostname') > 0", "lo_export(1, '/tmp/qv-lo') > 0"}) {
    SCOPED_TRACE(filter);
    auto r = fetch("ro", path, filter);
    ASSERT_FALSE(r.ok) << r.text;
    EXPECT_NE(r.value["message"].get<std::string>().find("permission denied"), std::string::npos)
        << r.text;
  }
  EXPECT_EQ(value(objects), before);
  // A production page fetch does not ask. It refuses with a hint to run the SQL as a statement.
  auto prod = fetch("prod", path, fmt::format("nextval('{}.fs') > 0", s_));
  ASSERT_FALSE(prod.ok) << prod.text;
  EXPECT_EQ(prod.value["code"], "unsupported");
  EXPECT_NE(prod.value["message"].get<std::string>().find("run it as a statement"),
            std::string::npos)
      << prod.text;
  // A fresh sequence reads last_value 1 with is_called false. One nextval would make is_called
  // true, so these two checks prove that no filter advanced it.
  EXPECT_EQ(value(fmt::format("SELECT last_value FROM {}.fs", s_)), "1");
  EXPECT_EQ(value(fmt::format("SELECT is_called::text FROM {}.fs", s_)), "\"false\"");
  // Reading filters and sorting run on every profile.
  for (const char* id : {"ro", "prod", "rw"}) {
    // The word COPY inside a string literal and a descending sort on v do not stop a reading page
    // on any profile. The single row v = 1 gives rowCount 1.
    auto r = fetch(id, path, "v > 0 AND lower('COPY') = 'copy'",
                   Json{{"column", "v"}, {"direction", "desc"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["rowCount"], 1);
  }
}

// Calls judged by the server's own catalogue: SQL given as text to a function (ts_rewrite runs
// it) and names in Unicode-escape form with their own escape character, through every route a
// query takes, are refused on read-only profiles and ask on production; the large objects and
// the sequence are untouched.
TEST_F(PgReadOnlyRuns, SqlTextAndEscapedNamesAreRefusedOrAskOnEveryRoute) {
  // The sequence is the target of one call below. Its is_called flag shows afterwards whether that
  // call reached the server.
  fixture(fmt::format("CREATE SEQUENCE {}.ro_s", s_));
  const std::string objects = "SELECT count(*) FROM pg_largeobject_metadata";
  const std::string before = value(objects);
  const std::string seq = s_ + ".ro_s";
  // ts_rewrite runs its second argument as a query, and the Unicode-escape names use their own
  // escape characters, so none of these can be judged from the surface text alone.
  const std::vector<std::string> calls = {
      "ts_rewrite('a'::tsquery, 'SELECT ''a''::tsquery, ''b''::tsquery FROM (SELECT "
      "lo_create(0)) x')",
      "ts_rewrite('a'::tsquery, 'SELECT ''a''::tsquery, ''b''::tsquery FROM (SELECT "
      "pg_terminate_backend(pg_backend_pid())) x')",
      "U&\"lo!005fcreate\" UESCAPE '!'(0)",
      "u&\"LO#005Fcreate\" uescape '#' (0)",
      "U&\"s!0065tval\" UESCAPE '!'('" + seq + "', 500)",
      "pg_catalog . U&\"lo_cr\\0065ate\"(0)",
  };
  for (const std::string& call : calls) {
    // The same call goes through six routes: plain SELECT, EXPLAIN ANALYZE, a CTE, VALUES, a
    // cursor inside a transaction, and COPY. It must be refused and ask on every one.
    for (const std::string& sql : {
             "SELECT " + call,
             "EXPLAIN ANALYZE SELECT " + call,
             "WITH x AS (SELECT " + call + " AS v) SELECT * FROM x",
             "VALUES (" + call + ")",
             "BEGIN; DECLARE c CURSOR FOR SELECT " + call + "; FETCH c; COMMIT",
             "COPY (SELECT " + call + ") TO STDOUT",
         })
      expect_write(sql);
    const Json path = Json::array({s_, "t"});
    SCOPED_TRACE(call);
    // As a data-view filter, the call is refused on ro and turned away on prod with the same hint
    // as the nextval filter.
    auto ro = fetch("ro", path, call + " IS NOT NULL");
    ASSERT_FALSE(ro.ok) << ro.text;
    EXPECT_NE(ro.value["message"].get<std::string>().find("'db ro' is set to read-only"),
              std::string::npos)
        << ro.text;
    auto prod = fetch("prod", path, call + " IS NOT NULL");
    ASSERT_FALSE(prod.ok) << prod.text;
    EXPECT_NE(prod.value["message"].get<std::string>().find("run it as a statement"),
              std::string::npos)
        << prod.text;
  }
  EXPECT_EQ(value(objects), before);
  EXPECT_EQ(value(fmt::format("SELECT is_called::text FROM {}", seq)), "\"false\"");
  // Functions the server says only read run everywhere without asking.
  for (const char* id : {"ro", "prod"})
    expect_runs(id,
                "SELECT lower('A'), now(), random(), clock_timestamp(), pg_sleep(0), "
                "pg_backend_pid() > 0 AS alive");
}

// The user's own VOLATILE function runs on read-only profiles, where the read-only session
// stops its write, and asks on production; a function made after the catalogue was read is
// judged by what it is once it is read again.
TEST_F(PgReadOnlyRuns, UsersVolatileFunctionsRunOnReadOnlyAndAskOnProduction) {
  // A function of the test's own schema whose body updates t. The risk check cannot read that body
  // as text.
  fixture(
      fmt::format("CREATE FUNCTION {0}.bump() RETURNS int LANGUAGE sql AS "
                  "'UPDATE {0}.t SET v = v + 1 RETURNING v'",
                  s_));
  const std::string bump = fmt::format("SELECT {}.bump()", s_);
  // On ro the statement reaches the server, and the server's read-only transaction refuses the
  // UPDATE. The message is the server's, not kRefusedMessage.
  auto ro = run("ro", bump);
  ASSERT_FALSE(ro.ok) << ro.text;
  EXPECT_NE(ro.value["message"], kRefusedMessage) << ro.text;
  EXPECT_NE(ro.value["message"].get<std::string>().find("read-only transaction"), std::string::npos)
      << ro.text;
  auto prod = run("prod", bump);
  ASSERT_TRUE(prod.ok) << prod.text;
  EXPECT_EQ(prod.value["type"], "confirmationRequired") << prod.text;
  EXPECT_EQ(value(fmt::format("SELECT max(v) FROM {}.t", s_)), "1");
  // Made after both profiles read their catalogue.
  fixture(
      fmt::format("CREATE FUNCTION {0}.later_bump() RETURNS int LANGUAGE sql AS "
                  "'UPDATE {0}.t SET v = v + 1 RETURNING v'; "
                  "CREATE FUNCTION {0}.later_pure(int) RETURNS int LANGUAGE sql IMMUTABLE AS "
                  "'SELECT $1 + 1'",
                  s_));
  // later_bump was created after the profiles read their catalogue, yet it asks, because the
  // function is judged once the catalogue is read again.
  auto later = run("prod", fmt::format("SELECT {}.later_bump()", s_));
  ASSERT_TRUE(later.ok) << later.text;
  EXPECT_EQ(later.value["type"], "confirmationRequired") << later.text;
  // The IMMUTABLE later_pure runs without asking, and later_pure(1) returns 1 + 1 = 2.
  auto pure = expect_runs("prod", fmt::format("SELECT {}.later_pure(1)", s_));
  EXPECT_EQ(pure["rows"][0][0]["v"], 2);
  expect_runs("ro", fmt::format("SELECT {}.later_pure(2)", s_));
  // A name no function has is refused.
  expect_write("SELECT qv_no_such_function(1)");
  // After every attempt above, max(v) is still the fixture's 1.
  EXPECT_EQ(value(fmt::format("SELECT max(v) FROM {}.t", s_)), "1");
}

// A change of role inside the transaction or for the session is refused like SET ROLE.
TEST_F(PgReadOnlyRuns, SetLocalAndSessionSessionAuthorizationAreRefused) {
  // Every spelling that changes the session role, whether LOCAL, SESSION or lower case, and
  // whether inside a transaction or not, is refused on ro and asks on prod.
  for (const char* sql :
       {"SET LOCAL SESSION AUTHORIZATION DEFAULT", "SET SESSION SESSION AUTHORIZATION DEFAULT",
        "BEGIN; SET LOCAL SESSION AUTHORIZATION qv; COMMIT", "set local session authorization qv"})
    expect_write(sql);
}

// With standard_conforming_strings off for the role or the database, the server would read
// '\'' as an escaped quote where the lexer sees a string end. The connector pins the setting at
// connect; then the server reads what the lexer read and the text is no hidden write.
TEST_F(PgReadOnlyRuns, StandardConformingStringsOffOnARoleOrDatabaseHidesNoWrite) {
  // Needs an admin login to create a role and a database. The test reads the other PostgreSQL
  // settings from the environment directly.
  QV_REQUIRE_ENV(admin, "QV_PG_ADMIN_USER");
  const std::string role = unique_name("qvscs");
  const std::string db = unique_name("qvscsdb");
  Json admin_target{{"engine", "postgres"},
                    {"host", *::quorvane::testing::env("QV_PG_HOST")},
                    {"port", std::stoi(*::quorvane::testing::env("QV_PG_PORT"))},
                    {"username", admin},
                    {"database", *::quorvane::testing::env("QV_PG_DB")},
                    {"sslMode", "prefer"},
                    {"peerAuth", nullptr}};
  Json p = sqlite_profile("admin", "unused.db", "local", false);
  p["target"] = admin_target;
  ASSERT_TRUE(
      call("save_connection", Json{{"profile", p}, {"secret", {{"password", password_}}}}).ok);
  ASSERT_TRUE(call("connect_connection", Json{{"id", "admin"}}).ok);
  auto admin_run = [&](const std::string& sql) {
    // The third argument to run is true here, as for the confirmed EXPLAIN UPDATE in the MariaDB
    // tests, so the admin's statements run without stopping to ask.
    auto r = run("admin", sql, true);
    ASSERT_TRUE(r.ok) << sql << ": " << r.text;
  };
  // One role and one database, each with standard_conforming_strings off. The role may SELECT and
  // DELETE on t, so a hidden DELETE would be able to run.
  admin_run(
      fmt::format("CREATE ROLE {0} LOGIN PASSWORD '{1}'; ALTER ROLE {0} SET "
                  "standard_conforming_strings = off; GRANT USAGE ON SCHEMA {2} TO {0}; "
                  "GRANT SELECT, DELETE ON {2}.t TO {0}; CREATE DATABASE {3} OWNER qv; ALTER "
                  "DATABASE {3} SET standard_conforming_strings = off",
                  role, password_, s_, db));
  // With the setting on, the doubled quote after 'x\' continues the string, so the DELETE text
  // lies inside a literal. With backslash escapes, 'x\'' ends early and the DELETE becomes a real
  // CTE.
  const std::string text = fmt::format(
      "WITH q AS (SELECT 'x\\'' AS a), d AS (DELETE FROM {}.t RETURNING '\\'') SELECT count(*) "
      "FROM q",
      s_);
  // The lexer's verdict stands on its own: a read, as the server must read it.
  EXPECT_FALSE(safety::assess(quorvane::EngineKind::Postgres, text).is_mutating);
  const Json base = admin_target;
  struct Target {
    std::string id, user, database;
  };
  // The role target carries the setting on the shared database. The database target carries it for
  // the usual user on the new database.
  for (const Target& tg : {Target{"scsrole", role, *::quorvane::testing::env("QV_PG_DB")},
                           Target{"scsdb", *::quorvane::testing::env("QV_PG_USER"), db}}) {
    SCOPED_TRACE(tg.id);
    Json q = sqlite_profile(tg.id, "unused.db", "production", false);
    q["target"] = base;
    q["target"]["username"] = tg.user;
    q["target"]["database"] = tg.database;
    ASSERT_TRUE(
        call("save_connection", Json{{"profile", q}, {"secret", {{"password", password_}}}}).ok);
    auto c = call("connect_connection", Json{{"id", tg.id}});
    ASSERT_TRUE(c.ok && c.value["success"] == true) << c.text;
    // The connection must report "on" despite the role or database default. Otherwise the lexer's
    // reading of the text would not match the server's.
    auto shown = run(tg.id, "SHOW standard_conforming_strings");
    ASSERT_TRUE(shown.ok) << shown.text;
    // Without the pinning this server reads the text otherwise than the lexer.
    ASSERT_EQ(shown.value["result"]["rows"][0][0]["v"], "on") << shown.text;
    // Only the role can delete from t, so only there must the text not complete as a run.
    if (tg.id == "scsrole") {
      auto r = run(tg.id, text);
      EXPECT_FALSE(r.ok && r.value["type"] == "completed") << r.text;
    }
    // Turning it off on the pinned connection is a write: it asks.
    auto off = run(tg.id, "SET standard_conforming_strings = off");
    ASSERT_TRUE(off.ok);
    EXPECT_EQ(off.value["type"], "confirmationRequired");
  }
  EXPECT_EQ(rows(), "1");
  // Both profiles disconnect before the database is dropped, and FORCE ends any session still
  // open. The role's objects are dropped before the role.
  call("disconnect_connection", Json{{"id", "scsdb"}});
  call("disconnect_connection", Json{{"id", "scsrole"}});
  run("admin", fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", db), true);
  run("admin", fmt::format("DROP OWNED BY {0}; DROP ROLE IF EXISTS {0}", role), true);
}

// ---- MariaDB ------------------------------------------------------------------------------

class MariaDbReadOnlyRuns : public ReadOnlyRuns {
 protected:
  void SetUp() override {
    // Every connection setting comes from the QV_MARIADB_* environment variables, with engine
    // "mysql".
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
    // Each test gets its own table with the single row (1, 'x'). a() reads MAX(a) and gives "1"
    // while no write has happened.
    t_ = unique_name("qvro");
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
  // Inside double-quoted strings a backslash escapes the quote. A lexer that ignored backslashes
  // would pair these quotes differently and could miss the UPDATE after the semicolon.
  expect_refused(fmt::format("SELECT \"\\\"//\", \"\\\"\"; UPDATE `{}` SET a = 5", t_));
  EXPECT_EQ(a(), "1");
}

TEST_F(MariaDbReadOnlyRuns, ExecutableCommentsAreRefused) {
  expect_refused(fmt::format("/*!DELETE FROM `{}`*/", t_));
  expect_refused(fmt::format("/*M!100100 DELETE FROM `{}` */", t_));
  EXPECT_EQ(a(), "1");
}

TEST_F(MariaDbReadOnlyRuns, SetSessionTransactionReadWriteIsRefused) {
  // The first statement makes the session writable again, so the text as a whole is refused.
  expect_refused(fmt::format("SET SESSION TRANSACTION READ WRITE; UPDATE `{}` SET a = 5", t_));
  EXPECT_EQ(a(), "1");
}

TEST_F(MariaDbReadOnlyRuns, SetStatementReadWriteInOneStatementIsRefused) {
  // SET STATEMENT ... FOR turns read-only off for the single UPDATE it wraps.
  expect_refused(fmt::format("SET STATEMENT tx_read_only=0 FOR UPDATE `{}` SET a = 5", t_));
  EXPECT_EQ(a(), "1");
}

TEST_F(MariaDbReadOnlyRuns, ClausesThatWriteInReadOnlyTransactionsAreRefused) {
  // INTO OUTFILE writes a file, SET PASSWORD changes an account, the tx_read_only SET lifts
  // read-only, and ANSI_QUOTES changes how later quotes are read.
  for (const char* sql : {"SELECT 1 INTO OUTFILE '/tmp/qv-outfile'", "SET PASSWORD = PASSWORD('x')",
                          "SET @@tx_read_only = 0", "SET sql_mode = 'ANSI_QUOTES'"})
    expect_refused(sql);
}

TEST_F(MariaDbReadOnlyRuns, ShowCreateTableRunsAndReturnsItsRows) {
  for (const char* id : {"ro", "rw"}) {
    // The first cell of SHOW CREATE TABLE is the table's own name.
    auto r = expect_runs(id, fmt::format("SHOW CREATE TABLE `{}`", t_));
    ASSERT_EQ(r["rows"].size(), 1u);
    EXPECT_EQ(r["rows"][0][0]["v"], t_);
  }
}

TEST_F(MariaDbReadOnlyRuns, ShowTablesAndDescribeReturnTheirRows) {
  for (const char* id : {"ro", "rw"}) {
    EXPECT_FALSE(expect_runs(id, "SHOW TABLES")["rows"].empty());
    // DESCRIBE gives one row per column, and the table has two columns, a and b.
    EXPECT_EQ(expect_runs(id, fmt::format("DESCRIBE `{}`", t_))["rows"].size(), 2u);
  }
}

TEST_F(MariaDbReadOnlyRuns, ReplaceFunctionRuns) {
  // replace here is the string function and must not be taken for the REPLACE statement.
  auto r = expect_runs("ro", "SELECT replace('axb', 'x', 'y')");
  EXPECT_EQ(r["rows"][0][0]["v"], "ayb");
}

TEST_F(MariaDbReadOnlyRuns, OpenTransactionIsRolledBackWithTheSharedNotice) {
  // The open transaction is rolled back with the shared notice, so the (5, 'y') row never stays
  // and MAX(a) stays 1.
  auto r = expect_runs("rw", fmt::format("BEGIN; INSERT INTO `{}` VALUES (5, 'y')", t_));
  EXPECT_EQ(r["notices"].back(), kOpenTransactionNotice);
  EXPECT_EQ(a(), "1");
}

TEST_F(MariaDbReadOnlyRuns, CheckTablePrepareAndFirstWordWritesAreRefused) {
  // Two tables in the Aria and MyISAM storage engines, so that CHECK TABLE is tried on each.
  fixture(
      fmt::format("CREATE TABLE `{0}_aria` (a INT) ENGINE=Aria; CREATE TABLE `{0}_my` (a INT) "
                  "ENGINE=MyISAM",
                  t_));
  // PREPARE of any text asks, and so does EXECUTE of a prepared name. SET NAMES and the sql_mode
  // changes alter how later text is read. With NO_BACKSLASH_ESCAPES, '\' closes its string and the
  // -- comment starts. ANALYZE UPDATE executes the update.
  for (const std::string& sql :
       {fmt::format("CHECK TABLE `{}_aria`", t_), fmt::format("check table `{}_my`", t_),
        fmt::format("PREPARE s FROM 'DELETE FROM `{}`'", t_),
        fmt::format("PREPARE s FROM 'SELECT 1'"), std::string("EXECUTE s"),
        fmt::format("De/**/LeTe FROM `{}`", t_), fmt::format("\vDELETE FROM `{}`\v", t_),
        fmt::format("DO (SELECT COUNT(*) FROM `{}`)", t_), std::string("SET NAMES gbk"),
        std::string("SET STATEMENT sql_mode='ANSI_QUOTES' FOR SELECT 1"),
        fmt::format("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES'); SELECT "
                    "'\\', 1 FROM `{}` -- '",
                    t_),
        fmt::format("ANALYZE UPDATE `{}` SET a = 7", t_),
        fmt::format("SELECT a FROM `{}` FOR UPDATE", t_)})
    expect_write(sql);
  EXPECT_EQ(a(), "1");
  // Drops the two extra tables, which TearDown does not know about.
  run("rw", fmt::format("DROP TABLE IF EXISTS `{0}_aria`, `{0}_my`", t_));
}

TEST_F(MariaDbReadOnlyRuns, ReadsThatWereRefusedRun) {
  // LOCK IN SHARE MODE reads with shared locks and runs on ro, returning the single row.
  EXPECT_EQ(
      expect_runs("ro", fmt::format("SELECT a FROM `{}` LOCK IN SHARE MODE", t_))["rows"].size(),
      1u);
  // The server's own read-only mode refuses to plan an UPDATE; the risk check lets it through,
  // so a writable production profile, trying it read-only, asks first, and shows the plan once
  // confirmed.
  expect_not_refused("ro", fmt::format("EXPLAIN UPDATE `{}` SET a = 2", t_));
  auto asked = run("prod", fmt::format("EXPLAIN UPDATE `{}` SET a = 2", t_));
  ASSERT_TRUE(asked.ok) << asked.text;
  EXPECT_EQ(asked.value["type"], "confirmationRequired") << asked.text;
  // Passing true confirms the run, and the plan then comes back.
  auto plan = run("prod", fmt::format("EXPLAIN UPDATE `{}` SET a = 2", t_), true);
  ASSERT_TRUE(plan.ok) << plan.text;
  EXPECT_FALSE(plan.value["result"]["rows"].empty()) << plan.text;
  // Session settings, USE, a read-only transaction start, ANALYZE SELECT and CHECKSUM TABLE in
  // either case all complete on ro.
  for (const std::string& sql :
       {std::string("SET time_zone = '+00:00'"), std::string("SET @v = 1"),
        std::string("USE qvtest"), std::string("START TRANSACTION READ ONLY"),
        fmt::format("ANALYZE SELECT a FROM `{}`", t_), fmt::format("CHECKSUM TABLE `{}`", t_),
        fmt::format("checksum table `{}` extended", t_)})
    expect_runs("ro", sql);
  expect_runs("prod", fmt::format("CHECKSUM TABLE `{}`", t_));
  EXPECT_EQ(a(), "1");
}

// Routines, triggers and events run as the mariadb client runs them: bodies whole, DELIMITER
// lines honoured.
TEST_F(MariaDbReadOnlyRuns, RoutineBodiesAndDelimiterScriptsRunWhole) {
  const std::string body = fmt::format(
      "CREATE PROCEDURE `{0}_purge`() BEGIN SELECT COUNT(*) FROM `{0}`; DELETE FROM `{0}`; END",
      t_);
  // The procedure body contains a DELETE, so creating it is refused on ro and asks on prod.
  expect_write(body);
  auto created = expect_runs("rw", body);
  // The body is kept whole, so this is a single statement and no notices are produced.
  EXPECT_EQ(created["notices"].size(), 0u);  // one statement
  const std::string script = fmt::format(
      "-- a script written for the mariadb client\n"
      "DELIMITER ;;\n"
      "CREATE FUNCTION `{0}_f`(x INT) RETURNS INT DETERMINISTIC\n"
      "BEGIN\n  DECLARE y INT DEFAULT 0;\n  lbl: LOOP\n    IF x > y THEN SET y = y + 1; ELSE "
      "LEAVE lbl; END IF;\n  END LOOP lbl;\n  RETURN CASE WHEN y > 2 THEN 2 ELSE y END;\nEND ;;\n"
      "CREATE TRIGGER `{0}_tr` BEFORE INSERT ON `{0}` FOR EACH ROW\nBEGIN\n  IF NEW.a < 0 THEN "
      "SET NEW.a = 0; END IF;\nEND;;\n"
      "DELIMITER ;\n"
      "INSERT INTO `{0}` VALUES (-5, 'y'); SELECT `{0}_f`(5)",
      t_);
  // After the DELIMITER lines there are four statements: the function, the trigger, the INSERT and
  // the SELECT. f(5) counts y up to 5 and returns 2 because y > 2. The trigger turns -5 into 0, so
  // MIN(a) is 0.
  auto r = expect_runs("rw", script);
  EXPECT_EQ(r["notices"].size(), 4u) << r.dump();
  EXPECT_EQ(r["rows"][0][0]["v"], 2);
  EXPECT_EQ(value(fmt::format("SELECT MIN(a) FROM `{}`", t_)), "0");
  // Drops the routines. The trigger goes with the table in TearDown.
  run("rw",
      fmt::format("DROP PROCEDURE IF EXISTS `{0}_purge`; DROP FUNCTION IF EXISTS `{0}_f`", t_));
}

// ---- SQLite -------------------------------------------------------------------------------

class SqliteReadOnlyRuns : public ReadOnlyRuns {
 protected:
  void SetUp() override {
    // All three profiles open the same ro.db file in the fixture's directory. No password is set,
    // so password_ stays empty.
    connect_pair(Json{{"engine", "sqlite"}, {"path", (dir_ / "ro.db").string()}});
    if (HasFatalFailure()) return;
    // The second column is named update in brackets, to test a keyword used as a name.
    fixture("CREATE TABLE t(a, [update]); INSERT INTO t VALUES (1, 2)");
  }
  std::string count() { return value("SELECT count(*) FROM t"); }
};

TEST_F(SqliteReadOnlyRuns, SlashesInABracketNameAreNoCommentAndTheWriteIsRefused) {
  // [//] is a bracketed name, not a comment, so the DELETE after it is visible and refused.
  expect_refused("SELECT 1 AS [//]; DELETE FROM t");
  EXPECT_EQ(count(), "1");
}

TEST_F(SqliteReadOnlyRuns, QuoteInABracketNameIsNoStringAndTheWriteIsRefused) {
  // The quote inside [a'] is part of the name and opens no string, so the DELETE stays visible.
  expect_refused("WITH [a'] AS (SELECT 1) DELETE FROM t; --'");
  EXPECT_EQ(count(), "1");
}

TEST_F(SqliteReadOnlyRuns, PragmasThatSetAValueAreRefused) {
  for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA user_version = 5",
                          "PRAGMA query_only = OFF", "VACUUM INTO '/tmp/qv-copy.db'"})
    expect_refused(sql);
  // The journal mode is still the default, and it comes back as the quoted JSON string "delete".
  EXPECT_EQ(value("PRAGMA journal_mode"), "\"delete\"");
}

TEST_F(SqliteReadOnlyRuns, BracketNamedUpdateColumnRuns) {
  // The bracketed update is a column name, and the column's value for the fixture row is 2.
  auto r = expect_runs("ro", "SELECT [update] FROM t");
  EXPECT_EQ(r["rows"][0][0]["v"], 2);
  EXPECT_FALSE(expect_runs("ro", "PRAGMA table_info(t)")["rows"].empty());
}

TEST_F(SqliteReadOnlyRuns, OpenTransactionIsRolledBackWithTheSharedNotice) {
  // The open transaction is rolled back with the shared notice, so the count stays 1.
  auto r = expect_runs("rw", "BEGIN; INSERT INTO t VALUES (5, 5)");
  EXPECT_EQ(r["notices"].back(), kOpenTransactionNotice);
  EXPECT_EQ(count(), "1");
  // The file is not left locked: another write goes through at once.
  expect_runs("rw", "INSERT INTO t VALUES (6, 6)");
  EXPECT_EQ(count(), "2");
}

TEST_F(SqliteReadOnlyRuns, PragmaNameSpellingsAndWriteLocksAreRefused) {
  for (const std::string& sql :
       {std::string("PRAGMA 'user_version' = 5"), std::string("PRAGMA/**/'user_version' = 5"),
        std::string("PRAGMA \"user_version\" = 5"), std::string("PRAGMA [user_version] = 5"),
        std::string("pragma main.'user_version'=5"), std::string("PRAGMA `user_version`(5)"),
        std::string("\vPRAGMA user_version = 7"), std::string("BEGIN IMMEDIATE"),
        std::string("begin exclusive transaction"), std::string("EXPLAIN PRAGMA user_version = 8"),
        std::string("\u00a0DELETE FROM t"), std::string("SELECT 1;\u2028DELETE FROM t"),
        std::string("DeLeTe/**/FROM t")})
    expect_write(sql);
  // user_version stays 0 and t keeps its one row, so none of these texts wrote.
  EXPECT_EQ(value("PRAGMA user_version"), "0");
  EXPECT_EQ(count(), "1");
  for (const std::string& sql :
       {std::string("PRAGMA/**/'user_version'"), std::string("PRAGMA table_info('t')"),
        std::string("PRAGMA table_info = t"), std::string("PRAGMA main.index_list = 't'"),
        std::string("BEGIN DEFERRED"), std::string("EXPLAIN DELETE FROM t")})
    expect_runs("ro", sql);
  EXPECT_FALSE(expect_runs("ro", "PRAGMA table_info = t")["rows"].empty());
}

// ---- ClickHouse ---------------------------------------------------------------------------

class ClickHouseReadOnlyRuns : public ReadOnlyRuns {
 protected:
  void SetUp() override {
    // Every connection setting comes from the QV_CH_* environment variables, with the database
    // "default".
    QV_REQUIRE_ENV(url, "QV_CH_URL");
    QV_REQUIRE_ENV(user, "QV_CH_USER");
    QV_REQUIRE_ENV(password, "QV_CH_PASSWORD");
    password_ = password;
    connect_pair(
        Json{{"engine", "clickhouse"}, {"url", url}, {"username", user}, {"database", "default"}});
    if (HasFatalFailure()) return;
    t_ = unique_name("qvro");
    // An in-memory table, filled by a separate fixture run, with the single row a = 1.
    fixture(fmt::format("CREATE TABLE {} (a UInt8) ENGINE = Memory", t_));
    fixture(fmt::format("INSERT INTO {} VALUES (1)", t_));
  }
  void TearDown() override {
    if (!t_.empty()) run("rw", fmt::format("DROP TABLE IF EXISTS {}", t_));
  }
  std::string t_;
};

// 18.16 ends a block comment at its first "*/"; servers that nest comments read further.
TEST_F(ClickHouseReadOnlyRuns, CommentsTheServersReadDifferentlyAreWrites) {
  // Whether block comments nest or not, each text may hide an INSERT, and the blank-led ones must
  // not hide one either. All four are treated as writes, and the count stays 1.
  for (const std::string& sql :
       {fmt::format("/* /* */ INSERT INTO {} VALUES (9) -- */", t_),
        fmt::format("SELECT 1 /* /* */ ; INSERT INTO {} VALUES (9) -- */", t_),
        fmt::format("\vINSERT INTO {} VALUES (9)", t_),
        fmt::format("SELECT 1;\u00a0INSERT INTO {} VALUES (9)", t_)})
    expect_write(sql);
  EXPECT_EQ(value(fmt::format("SELECT count() FROM {}", t_)), "1");
}

// Every request of a read-only profile carries readonly=2: runs and page fetches alike.
TEST_F(ClickHouseReadOnlyRuns, ReadOnlyProfilesSendReadonlyOnEveryRequest) {
  // The server reports readonly as "2" for a request sent by the read-only profile.
  auto r = expect_runs("ro", "SELECT value FROM system.settings WHERE name = 'readonly'");
  EXPECT_EQ(r["rows"][0][0]["v"], "2");
  auto page = fetch("ro", Json::array({"system", "settings"}), "name = 'readonly'");
  ASSERT_TRUE(page.ok) << page.text;
  // The page's column order is not fixed here, so every cell of the first row is checked for "2".
  bool two = false;
  for (const auto& cell : page.value["rows"][0])
    if (cell["v"] == "2") two = true;
  EXPECT_TRUE(two) << page.text;
  // The writable profile sends no readonly value, so the server reports "0".
  EXPECT_EQ(
      expect_runs("rw",
                  "SELECT value FROM system.settings WHERE name = 'readonly'")["rows"][0][0]["v"],
      "0");
}

}  // namespace
}  // namespace quorvane::commands::testing
