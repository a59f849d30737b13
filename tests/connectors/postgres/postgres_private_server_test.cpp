// The PostgreSQL engine against a server of the test's own (tests/connectors/private_servers.h):
// defaults that change how text is read, set at server, database and role level, and a server
// stopped and restarted under a connected profile.

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "connectors/postgres/pg_raw.h"
#include "connectors/postgres/postgres_connector.h"
#include "connectors/private_servers.h"

namespace quorvane::connectors::postgres {
namespace {

using quorvane::testing::PgRaw;
using quorvane::testing::PrivatePostgres;

class PgPrivateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (quorvane::testing::running_in_ci()) FAIL() << "a server of its own needs root";
      GTEST_SKIP() << "a server of its own needs root";
    }
    ASSERT_TRUE(server_.ok());
    ASSERT_TRUE(server_.start());
  }

  PgRaw admin(const std::string& db = "postgres") {
    return PgRaw("127.0.0.1", server_.port_text(), PrivatePostgres::kUser,
                 PrivatePostgres::kPassword, db);
  }
  ConnectorResult<PostgresConnector> connect(const std::string& user, const std::string& db,
                                             PoolOptions pool = {}) {
    return PostgresConnector::connect({.host = "127.0.0.1",
                                       .port = server_.port(),
                                       .username = user,
                                       .database = db,
                                       .ssl_mode = SslMode::Disable},
                                      {.password = PrivatePostgres::kPassword, .pool = pool});
  }
  static ConnectorResult<QueryResult> run(const PostgresConnector& c, const std::string& text,
                                          uint64_t timeout_ms = 0) {
    return c.execute({text, std::nullopt, 0, timeout_ms}, {});
  }
  static std::string text_of(const ConnectorResult<QueryResult>& r) {
    if (!r) return "error: " + r.error().display();
    if (r->rows.empty() || r->rows[0].empty()) return "<none>";
    const CellValue& v = r->rows[0][0];
    return v.kind() == CellValue::Kind::Int ? std::to_string(v.as_int()) : v.as_text();
  }

  PrivatePostgres server_;
};

// With standard_conforming_strings off, '\'' holds an escaped quote for the server, while the
// lexer that split and judged the text reads the backslash as a plain character: the DELETE
// below would hide inside a string for the lexer and run on the server. Pinned on at connect,
// the server reads it as the lexer does, whatever default the DBA set.
TEST_F(PgPrivateServer, StandardConformingStringsIsPinnedAtEveryLevel) {
  const char* text = R"(WITH q AS (SELECT 'x\'' AS a), d AS (DELETE FROM scs_t RETURNING '\'') )"
                     R"(SELECT count(*) FROM q)";
  struct Case {
    const char* level;
    std::vector<const char*> set_up;  // run by the superuser in the database `db`
    std::string user, db;
  };
  const Case cases[] = {
      {"role",
       {"CREATE ROLE scs_role LOGIN PASSWORD 'qvpass'",
        "ALTER ROLE scs_role SET standard_conforming_strings = off"},
       "scs_role",
       "postgres"},
      {"database",
       {"ALTER DATABASE scs_db SET standard_conforming_strings = off"},
       "qvadmin",
       "scs_db"},
      {"server",
       {"ALTER SYSTEM SET standard_conforming_strings = off", "SELECT pg_reload_conf()"},
       "qvadmin",
       "postgres"},
  };
  ASSERT_EQ(admin().run("CREATE DATABASE scs_db"), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto fixture = admin(c.db);
    ASSERT_TRUE(fixture.ok()) << fixture.error();
    for (const char* statement : c.set_up)
      ASSERT_FALSE(fixture.run(statement).starts_with("ERROR")) << statement;
    ASSERT_EQ(fixture.run("DROP TABLE IF EXISTS scs_t; CREATE TABLE scs_t AS SELECT "
                          "generate_series(1, 5) AS v; GRANT ALL ON scs_t TO PUBLIC"),
              "");
    // A session with the client's defaults sees the level's setting (the server's after its
    // reload).
    ASSERT_TRUE(quorvane::testing::eventually([&] {
      return PgRaw("127.0.0.1", server_.port_text(), c.user, PrivatePostgres::kPassword, c.db)
                 .run("SHOW standard_conforming_strings") == "off";
    }));

    auto connector = connect(c.user, c.db);
    ASSERT_TRUE(connector) << connector.error().display();
    EXPECT_EQ(text_of(run(*connector, "SHOW standard_conforming_strings")), "on");
    auto r = run(*connector, text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("syntax error"), std::string::npos) << r.error().text();
    EXPECT_EQ(fixture.run("SELECT count(*) FROM scs_t"), "5");
  }
}

// A server stopped under a connected profile: the run in flight fails at once as a lost link,
// later operations say the server refuses (no pool time-out, no statement time-out), no
// half-closed socket stays open, and once the server is back the next operation reconnects.
TEST_F(PgPrivateServer, StoppedAndRestartedServerIsFoundAtOnce) {
  PoolOptions pool;
  pool.max_connections = 2;
  auto c = connect(PrivatePostgres::kUser, "postgres", pool);
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_TRUE(run(*c, "SELECT 1"));

  std::optional<ConnectorResult<QueryResult>> in_flight;
  std::thread runner([&] { in_flight = run(*c, "SELECT pg_sleep(30)", 60'000); });
  ASSERT_TRUE(quorvane::testing::eventually([&] {
    return admin().run(
               "SELECT count(*) FROM pg_stat_activity WHERE query = "
               "'SELECT pg_sleep(30)'") == "1";
  }));
  ASSERT_TRUE(server_.stop());
  runner.join();
  ASSERT_FALSE(*in_flight);
  EXPECT_TRUE(in_flight->error().lost()) << in_flight->error().display();
  EXPECT_NE(in_flight->error().text().find("terminating connection"), std::string::npos)
      << in_flight->error().text();

  struct Down {
    const char* name;
    ConnectorError error;
  };
  auto failure = [](const auto& r) {
    return r ? ConnectorError::internal("it succeeded") : r.error();
  };
  const Down down[] = {
      {"browse", failure(c->browse({}))},
      {"run", failure(run(*c, "SELECT 1", 30'000))},
      {"page",
       failure(c->fetch_data({"pg_catalog", "pg_class"}, {10, 0, std::nullopt, std::nullopt}, {}))},
  };
  for (const auto& d : down) {
    SCOPED_TRACE(d.name);
    EXPECT_TRUE(d.error.lost()) << d.error.display();
    EXPECT_NE(d.error.text().find("Connection refused"), std::string::npos) << d.error.text();
    EXPECT_EQ(d.error.text().find(kPoolTimedOut), std::string::npos) << d.error.text();
  }
  EXPECT_TRUE(quorvane::testing::eventually(
      [&] { return quorvane::testing::close_wait_sockets_to(server_.port()) == 0; }));

  // Back up: the next operation reconnects. Restarted again while idle: the dead connection is
  // noticed before it is handed out, and the run does not see it at all.
  ASSERT_TRUE(server_.start());
  EXPECT_EQ(text_of(run(*c, "SELECT 41 + 1")), "42");
  ASSERT_TRUE(server_.stop());
  ASSERT_TRUE(server_.start());
  EXPECT_EQ(text_of(run(*c, "SELECT 43")), "43");
  auto tree = c->browse({});
  ASSERT_TRUE(tree) << tree.error().display();
  EXPECT_TRUE(quorvane::testing::eventually(
      [&] { return quorvane::testing::close_wait_sockets_to(server_.port()) == 0; }));
}

}  // namespace
}  // namespace quorvane::connectors::postgres
