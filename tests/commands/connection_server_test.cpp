// Open connections against the real PostgreSQL and MariaDB servers of scripts/test-services: a
// writable profile switched to read-only while connected is read-only at once (its running
// statement is stopped with a notice, and a function that writes fails on the new session),
// and a session the server dropped is reported as lost and opened again by the next run.
#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "command_fixture.h"

namespace quorvane::commands::testing {
namespace {

// One server engine under test: the profile target saved for it, its password, and SQL templates
// whose {0} is filled with fmt::runtime. postgres() and mariadb() fill the fields by position, so
// their order here must match both initialisers.
struct Engine {
  const char* name;
  Json target;
  std::string password;
  // {0} = a name of the test's own for its table and function. Run on a plain client session
  // of the engine's own library when `direct` is set (a routine body is one statement).
  const char* setup;
  // When set, the setup SQL runs through this on a client session of its own instead of through
  // "fx"; it returns the client's error text, or an empty string on success.
  std::function<std::string(const std::string&)> direct;
  // A SELECT that calls the function that inserts a row, so a write hides inside a statement that
  // looks like a read.
  const char* writing_call;
  const char* cleanup;
  // Lasts 60 seconds, long enough to still be running when the profile is saved or the session is
  // killed.
  const char* sleep;
  // The session running the statement tagged {0}, and how to end it from another session.
  const char* session_of;
  const char* kill_session;  // {0} = the session id
};

// Answers nullopt unless all five QV_PG_* variables are set; std::stoi throws if the port is not a
// number. The LIKE pattern starts with the sleep's own text, so the lookup statement, which begins
// "SELECT pid", never finds itself.
std::optional<Engine> postgres() {
  auto host = quorvane::testing::env("QV_PG_HOST");
  auto port = quorvane::testing::env("QV_PG_PORT");
  auto user = quorvane::testing::env("QV_PG_USER");
  auto password = quorvane::testing::env("QV_PG_PASSWORD");
  auto db = quorvane::testing::env("QV_PG_DB");
  if (!host || !port || !user || !password || !db) return std::nullopt;
  return Engine{"postgres",
                Json{{"engine", "postgres"},
                     {"host", *host},
                     {"port", std::stoi(*port)},
                     {"username", *user},
                     {"database", *db},
                     {"sslMode", "disable"},
                     {"peerAuth", nullptr}},
                *password,
                "CREATE TABLE {0} (v int); CREATE FUNCTION {0}_bump() RETURNS int LANGUAGE sql AS "
                "'INSERT INTO {0} VALUES (1) RETURNING v'",
                nullptr,
                "SELECT {0}_bump()",
                "DROP TABLE IF EXISTS {0}; DROP FUNCTION IF EXISTS {0}_bump()",
                "SELECT pg_sleep(60)",
                "SELECT pid FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(60) AS {0}%'",
                "SELECT pg_terminate_backend({0})"};
}

// Same gating on the QV_MARIADB_* variables; the target's engine is "mysql". The lambda captures
// the optionals by value, so it stays valid after this function returns.
std::optional<Engine> mariadb() {
  auto host = quorvane::testing::env("QV_MARIADB_HOST");
  auto port = quorvane::testing::env("QV_MARIADB_PORT");
  auto user = quorvane::testing::env("QV_MARIADB_USER");
  auto password = quorvane::testing::env("QV_MARIADB_PASSWORD");
  auto db = quorvane::testing::env("QV_MARIADB_DB");
  if (!host || !port || !user || !password || !db) return std::nullopt;
  return Engine{"mariadb",
                Json{{"engine", "mysql"},
                     {"host", *host},
                     {"port", std::stoi(*port)},
                     {"username", *user},
                     {"database", *db},
                     {"sslMode", "disable"},
                     {"peerAuth", nullptr}},
                *password,
                "CREATE TABLE {0} (v int);CREATE FUNCTION {0}_bump() RETURNS int MODIFIES SQL "
                "DATA BEGIN INSERT INTO {0} VALUES (1); RETURN 1; END",
                [=](const std::string& sql) -> std::string {
                  // Each call opens and closes its own client session; mysql_close runs whether
                  // the connect or a query failed or not.
                  MYSQL* c = mysql_init(nullptr);
                  std::string error;
                  if (!mysql_real_connect(c, host->c_str(), user->c_str(), password->c_str(),
                                          db->c_str(), std::stoi(*port), nullptr, 0)) {
                    error = mysql_error(c);
                  } else {
                    // The table first, then the routine, each as one statement.
                    const size_t split = sql.find(";CREATE FUNCTION");
                    // Stops at the first statement that fails and keeps its error.
                    for (const std::string& one : {sql.substr(0, split), sql.substr(split + 1)}) {
                      if (mysql_query(c, one.c_str()) != 0) {
                        error = mysql_error(c);
                        break;
                      }
                    }
                  }
                  mysql_close(c);
                  return error;
                },
                "SELECT {0}_bump()",
                "DROP TABLE IF EXISTS {0}; DROP FUNCTION IF EXISTS {0}_bump",
                "SELECT SLEEP(60)",
                "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                "'SELECT SLEEP(60) AS {0}%'",
                "KILL CONNECTION {0}"};
}

std::string unique_name() {
  return ::quorvane::testing::unique_name("qvconn");
}

// Both tests use two profiles against the same server, so the server can be inspected and changed
// from a session other than the one under test.
class ConnectionServerTest : public CommandFixture {
 protected:
  // "fx" stays writable for fixtures and checks; "w" is the profile under test.
  void connect(const Engine& e) {
    // Each profile starts as a SQLite profile whose target is swapped for the engine's. An ASSERT
    // here only leaves this helper, so callers check HasFatalFailure() afterwards.
    for (const char* id : {"fx", "w"}) {
      Json p = sqlite_profile(id, "unused.db");
      p["target"] = e.target;
      auto saved =
          call("save_connection", Json{{"profile", p}, {"secret", {{"password", e.password}}}});
      ASSERT_TRUE(saved.ok) << saved.text;
      auto connected = call("connect_connection", Json{{"id", id}});
      ASSERT_TRUE(connected.ok) << connected.text;
    }
  }
  // Reports the failing SQL with the answer so a broken fixture is easy to find.
  void fixture(const std::string& sql) {
    auto r = run("fx", sql, true);
    ASSERT_TRUE(r.ok) << sql << ": " << r.text;
  }
  // The first cell of the first row, read by its "v" key; a null Json on failure, and EXPECT lets
  // the test go on to its cleanup.
  Json value(const std::string& id, const std::string& sql) {
    auto r = run(id, sql);
    EXPECT_TRUE(r.ok) << sql << ": " << r.text;
    return r.ok ? r.value["result"]["rows"][0][0]["v"] : Json();
  }
  // The profile as it is stored, so a save can change a single field and keep the rest as they
  // are; a null Json if the id is absent.
  Json saved(const char* id) {
    for (auto& p : call("list_connections", "{}").value) {
      if (p["id"] == id) return p;
    }
    return Json();
  }
  // Only engines whose variables are all set, always PostgreSQL first.
  std::vector<Engine> engines() {
    std::vector<Engine> out;
    for (auto e : {postgres(), mariadb()}) {
      if (e) out.push_back(std::move(*e));
    }
    return out;
  }
};

TEST_F(ConnectionServerTest, AProfileSwitchedToReadOnlyIsReadOnlyAtOnce) {
  auto all = engines();
  // Missing servers skip the test locally, but in CI both must be present.
  if (all.size() < 2 && !quorvane::testing::running_in_ci()) GTEST_SKIP() << "no test servers";
  ASSERT_EQ(all.size(), 2u) << "scripts/test-services did not start PostgreSQL and MariaDB";
  for (const auto& e : all) {
    SCOPED_TRACE(e.name);
    connect(e);
    if (HasFatalFailure()) return;
    const std::string t = unique_name();
    // The template is a runtime string, so fmt::runtime is needed in place of a compile-time
    // format check.
    const std::string setup = fmt::format(fmt::runtime(e.setup), t);
    if (e.direct) {
      ASSERT_EQ(e.direct(setup), "");
    } else {
      fixture(setup);
    }
    if (HasFatalFailure()) return;
    const std::string bump = fmt::format(fmt::runtime(e.writing_call), t);
    const std::string rows = fmt::format("SELECT COUNT(*) FROM {}", t);
    ASSERT_TRUE(run("w", bump).ok);  // the writable session writes
    EXPECT_EQ(value("fx", rows), 1);

    auto sleeping = start("run_statement", Json{{"connectionId", "w"},
                                                {"statement", e.sleep},
                                                {"maxRows", 10},
                                                {"timeoutMs", 0},
                                                {"confirmed", false},
                                                {"queryToken", "sleep"},
                                                {"database", nullptr}});
    while (!state_->is_running("sleep")) std::this_thread::yield();
    // Read only after the sleep is registered, so the save below lands while it runs.
    Json p = saved("w");
    p["readOnly"] = true;
    auto switched = call("save_connection", Json{{"profile", p}});
    ASSERT_TRUE(switched.ok) << switched.text;

    // The save answers only after the old session is replaced, so the sleep's reply is already on
    // its way.
    auto stopped = parse(sleeping.get());
    EXPECT_EQ(stopped.value["code"], "cancelled") << stopped.text;
    EXPECT_EQ(stopped.value["message"],
              "'db w' was changed while this ran, so it was stopped. Run it again to use the new "
              "settings.");
    // The new session is read-only, so even a SELECT that writes is refused; the count staying at
    // 1 shows no row slipped in.
    auto refused = run("w", bump);
    EXPECT_FALSE(refused.ok) << refused.text;
    EXPECT_EQ(value("fx", rows), 1);
    // Cleanup runs on "fx" because "w" is now read-only; both profiles are deleted so the next
    // engine saves them afresh.
    fixture(fmt::format(fmt::runtime(e.cleanup), t));
    call("delete_connection", R"({"id":"w"})");
    call("delete_connection", R"({"id":"fx"})");
  }
}

// A session the server ended under a running statement is reported lost, and the next run opens
// a new one.
TEST_F(ConnectionServerTest, ASessionEndedUnderARunIsLostAndTheNextRunReconnects) {
  auto all = engines();
  if (all.size() < 2 && !quorvane::testing::running_in_ci()) GTEST_SKIP() << "no test servers";
  ASSERT_EQ(all.size(), 2u) << "scripts/test-services did not start PostgreSQL and MariaDB";
  for (const auto& e : all) {
    SCOPED_TRACE(e.name);
    connect(e);
    if (HasFatalFailure()) return;
    // Appended as a column alias, so session_of can pick out this run's session among others on
    // the server.
    const std::string tag = unique_name();
    auto sleeping = start("run_statement", Json{{"connectionId", "w"},
                                                {"statement", std::string(e.sleep) + " AS " + tag},
                                                {"maxRows", 10},
                                                {"timeoutMs", 0},
                                                {"confirmed", false},
                                                {"queryToken", "sleep"},
                                                {"database", nullptr}});
    // The lookup finds nothing until the sleep reaches the server, so it is asked again until a
    // row comes back.
    Json session;
    while (session.is_null()) {
      auto r = run("fx", fmt::format(fmt::runtime(e.session_of), tag));
      ASSERT_TRUE(r.ok) << r.text;
      if (!r.value["result"]["rows"].empty()) session = r.value["result"]["rows"][0][0]["v"];
    }
    // The id may come as a JSON number or string; dump() writes a number as its digits (4242
    // becomes "4242"), so either fills kill_session's {0}.
    const std::string id = session.is_string() ? session.get<std::string>() : session.dump();
    fixture(fmt::format(fmt::runtime(e.kill_session), id));

    auto lost = parse(sleeping.get());
    EXPECT_EQ(lost.value["code"], "connection") << lost.text;
    EXPECT_TRUE(
        lost.value["message"].is_string() &&
        lost.value["message"].get<std::string>().starts_with("The connection to db w was lost: "))
        << lost.text;
    // The lost session counts as not connected, yet unlike a user's disconnect the next run opens
    // it again.
    EXPECT_EQ(call("connection_is_connected", R"({"id":"w"})").value, false);
    auto again = run("w", "SELECT 1");
    EXPECT_TRUE(again.ok) << again.text;
    EXPECT_EQ(call("connection_is_connected", R"({"id":"w"})").value, true);
    call("delete_connection", R"({"id":"w"})");
    call("delete_connection", R"({"id":"fx"})");
  }
}

}  // namespace
}  // namespace quorvane::commands::testing
