// The MySQL engine against a MariaDB of the test's own (tests/connectors/private_servers.h):
// sql_mode defaults that change how text is read, set for the server and per session by
// init_connect, and a server stopped and restarted under a connected profile.

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "connectors/mysql/mysql_connector.h"
#include "connectors/private_servers.h"

namespace quorvane::connectors::mysql {
namespace {

using quorvane::testing::PrivateMariadb;

// A session with nothing but the client's defaults, as another program would open it.
class PlainSession {
 public:
  PlainSession(uint16_t port, const char* user) : m_(mysql_init(nullptr)) {
    unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m_, MYSQL_OPT_PROTOCOL, &tcp);
    ok_ = mysql_real_connect(m_, "127.0.0.1", user, PrivateMariadb::kPassword, nullptr, port,
                             nullptr, 0) != nullptr;
  }
  ~PlainSession() { mysql_close(m_); }
  PlainSession(const PlainSession&) = delete;
  PlainSession& operator=(const PlainSession&) = delete;
  bool ok() const { return ok_; }
  std::string error() const { return mysql_error(m_); }
  // The first value of `sql`, or "ERROR: ..." / "" for none.
  std::string run(const std::string& sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return "ERROR: " + error();
    std::string out;
    if (MYSQL_RES* res = mysql_store_result(m_)) {
      if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) out = row[0];
      mysql_free_result(res);
    }
    return out;
  }

 private:
  MYSQL* m_;
  bool ok_ = false;
};

class MySqlPrivateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (quorvane::testing::running_in_ci()) FAIL() << "a server of its own needs root";
      GTEST_SKIP() << "a server of its own needs root";
    }
    ASSERT_TRUE(server_.ok());
  }
  ConnectorResult<MySqlConnector> connect(const char* user, PoolOptions pool = {}) {
    return MySqlConnector::connect({.host = "127.0.0.1",
                                    .port = server_.port(),
                                    .username = user,
                                    .database = "qvtest",
                                    .ssl_mode = SslMode::Disable},
                                   {.password = PrivateMariadb::kPassword, .pool = pool});
  }
  static ConnectorResult<QueryResult> run(const MySqlConnector& c, const std::string& text,
                                          uint64_t timeout_ms = 0) {
    return c.execute({text, std::nullopt, 0, timeout_ms}, {});
  }
  static std::string text_of(const ConnectorResult<QueryResult>& r) {
    if (!r) return "error: " + r.error().display();
    if (r->rows.empty() || r->rows[0].empty()) return "<none>";
    const CellValue& v = r->rows[0][0];
    return v.kind() == CellValue::Kind::Int ? std::to_string(v.as_int()) : v.as_text();
  }

  PrivateMariadb server_;
};

// ANSI_QUOTES makes "..." an identifier and NO_BACKSLASH_ESCAPES drops backslash escapes (the
// combination modes ANSI and ORACLE imply the first): the session drops them, keeps the
// server's other modes, and so reads text as the lexer that split and judged it.
TEST_F(MySqlPrivateServer, SqlModeKeepsTheDefaultLexingWhateverTheServerSets) {
  ASSERT_TRUE(server_.start("--sql-mode=ANSI_QUOTES,NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES"));
  struct Case {
    const char* name;
    std::vector<const char*> set_up;  // run by qvroot before the sessions open
    const char* user;
    const char* kept;  // a mode of the server's that the session keeps
  };
  const Case cases[] = {
      {"server option", {}, "qvroot", "STRICT_TRANS_TABLES"},
      {"global ANSI",
       {"SET GLOBAL sql_mode = 'ANSI,NO_BACKSLASH_ESCAPES,NO_ZERO_DATE'"},
       "qvroot",
       "NO_ZERO_DATE"},
      {"global ORACLE",
       {"SET GLOBAL sql_mode = 'ORACLE,ERROR_FOR_DIVISION_BY_ZERO'"},
       "qvroot",
       "ERROR_FOR_DIVISION_BY_ZERO"},
      // init_connect runs for every session of a user without SUPER: a per-user default.
      {"init_connect",
       {"SET GLOBAL sql_mode = 'NO_ZERO_IN_DATE'",
        "SET GLOBAL init_connect = 'SET SESSION sql_mode = CONCAT(@@sql_mode, "
        "'',ANSI_QUOTES,NO_BACKSLASH_ESCAPES'')'"},
       "qvplain",
       "NO_ZERO_IN_DATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      PlainSession root(server_.port(), "qvroot");
      ASSERT_TRUE(root.ok()) << root.error();
      for (const char* part : c.set_up) ASSERT_EQ(root.run(part), "") << part;
    }
    PlainSession plain(server_.port(), c.user);
    ASSERT_TRUE(plain.ok()) << plain.error();
    const std::string theirs = plain.run("SELECT @@session.sql_mode");
    ASSERT_NE(theirs.find("ANSI_QUOTES"), std::string::npos) << theirs;

    auto connector = connect(c.user);
    ASSERT_TRUE(connector) << connector.error().display();
    const std::string ours = text_of(run(*connector, "SELECT @@session.sql_mode"));
    for (const char* lexing : {"ANSI_QUOTES", "NO_BACKSLASH_ESCAPES", "ANSI", "ORACLE"})
      EXPECT_EQ(("," + ours + ",").find(std::string(",") + lexing + ","), std::string::npos)
          << lexing << " in " << ours;
    EXPECT_NE(ours.find(c.kept), std::string::npos) << ours;
    EXPECT_EQ(text_of(run(*connector, R"(SELECT "a\"b")")), "a\"b");
  }
}

// A server stopped under a connected profile: the run in flight fails at once as a lost link,
// later operations say the server cannot be reached (no pool time-out, no statement time-out),
// no half-closed socket stays open, and once the server is back the next operation reconnects.
TEST_F(MySqlPrivateServer, StoppedAndRestartedServerIsFoundAtOnce) {
  ASSERT_TRUE(server_.start());
  PoolOptions pool;
  pool.max_connections = 2;
  auto c = connect("qvroot", pool);
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_TRUE(run(*c, "SELECT 1"));

  std::optional<ConnectorResult<QueryResult>> in_flight;
  std::thread runner([&] { in_flight = run(*c, "SELECT SLEEP(30)", 60'000); });
  ASSERT_TRUE(quorvane::testing::eventually([&] {
    PlainSession watch(server_.port(), "qvroot");
    return watch.run(
               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = "
               "'SELECT SLEEP(30)'") == "1";
  }));
  ASSERT_TRUE(server_.stop());
  runner.join();
  ASSERT_FALSE(*in_flight);
  EXPECT_TRUE(in_flight->error().lost()) << in_flight->error().display();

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
      {"page", failure(c->fetch_data({"mysql", "user"}, {10, 0, std::nullopt, std::nullopt}, {}))},
  };
  for (const auto& d : down) {
    SCOPED_TRACE(d.name);
    EXPECT_TRUE(d.error.lost()) << d.error.display();
    EXPECT_NE(d.error.text().find("Can't connect"), std::string::npos) << d.error.text();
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
}  // namespace quorvane::connectors::mysql
