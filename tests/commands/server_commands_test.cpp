// The connection commands against the real PostgreSQL and MariaDB servers of
// scripts/test-services: save with a password, connect, capabilities, run, a refused login.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace quorvane::commands::testing {
namespace {

class ServerCommandsTest : public CommandFixture {
 protected:
  // Builds a server profile by keeping the rest of sqlite_profile's profile and replacing its
  // whole target; std::stoi throws on a port that is not a number, and a null database gives a
  // profile bound to no single database.
  Json server_profile(const std::string& id, const std::string& engine, const std::string& host,
                      const std::string& port, const std::string& user, const Json& database) {
    Json p = sqlite_profile(id, "unused.db");
    p["target"] = Json{{"engine", engine},   {"host", host},         {"port", std::stoi(port)},
                       {"username", user},   {"database", database}, {"sslMode", "prefer"},
                       {"peerAuth", nullptr}};
    return p;
  }

  // Both profiles are saved with the same password and connected before any check, because the
  // capability, run and browse calls below need live connections for both ids.
  void connect_run_and_refuse(const Json& with_db, const Json& without_db,
                              const std::string& password, bool namespaces_without_db) {
    for (const Json* p : {&with_db, &without_db}) {
      auto saved =
          call("save_connection", Json{{"profile", *p}, {"secret", {{"password", password}}}});
      ASSERT_TRUE(saved.ok) << saved.text;
      auto connected = call("connect_connection", Json{{"id", (*p)["id"]}});
      ASSERT_TRUE(connected.ok) << connected.text;
      EXPECT_EQ(connected.value["success"], true);
    }
    auto caps = call("connector_capabilities", Json{{"connectionId", with_db["id"]}});
    // With a database named, only the mysql engine reports namespaces: "pg" expects false, "my"
    // expects true.
    EXPECT_EQ(caps.value["namespaces"], with_db["target"]["engine"] == "mysql");
    caps = call("connector_capabilities", Json{{"connectionId", without_db["id"]}});
    EXPECT_EQ(caps.value["namespaces"], namespaces_without_db);

    auto ran = run(with_db["id"], "SELECT 1 AS one");
    ASSERT_TRUE(ran.ok) << ran.text;
    // Each cell comes back as a typed pair, so the single row of SELECT 1 is one Int cell holding
    // 1.
    EXPECT_EQ(ran.value["result"]["rows"], Json::parse(R"([[{"t":"Int","v":1}]])"));
    // An empty path asks for the root of the profile that has no database, which must list at
    // least one entry.
    auto root =
        call("browse_schema", Json{{"connectionId", without_db["id"]}, {"path", Json::array()}});
    ASSERT_TRUE(root.ok) << root.text;
    EXPECT_FALSE(root.value.empty());

    // A refused login: the engine's error, and nothing stored under the id.
    Json wrong = with_db;
    // A separate id keeps the wrong password from replacing the secret stored under with_db's id.
    wrong["id"] = "wrong";
    ASSERT_TRUE(
        call("save_connection", Json{{"profile", wrong}, {"secret", {{"password", "nope"}}}}).ok);
    auto refused = call("connect_connection", R"({"id":"wrong"})");
    EXPECT_EQ(refused.value["code"], "connection") << refused.text;
    EXPECT_EQ(call("connection_is_connected", R"({"id":"wrong"})").value, false);
    // The same target with the right password given inline succeeds, so the refusal above came
    // from the password alone.
    auto tested =
        call("test_connection", Json{{"profile", wrong}, {"secret", {{"password", password}}}});
    EXPECT_EQ(tested.value["success"], true) << tested.text;
  }
};

TEST_F(ServerCommandsTest, PostgreSql) {
  QV_REQUIRE_ENV(host, "QV_PG_HOST");
  QV_REQUIRE_ENV(port, "QV_PG_PORT");
  QV_REQUIRE_ENV(user, "QV_PG_USER");
  QV_REQUIRE_ENV(password, "QV_PG_PASSWORD");
  QV_REQUIRE_ENV(db, "QV_PG_DB");
  // Both engines expect namespaces on the profile without a database.
  connect_run_and_refuse(server_profile("pg", "postgres", host, port, user, db),
                         server_profile("pg-all", "postgres", host, port, user, nullptr), password,
                         true);
}

TEST_F(ServerCommandsTest, MariaDb) {
  QV_REQUIRE_ENV(host, "QV_MARIADB_HOST");
  QV_REQUIRE_ENV(port, "QV_MARIADB_PORT");
  QV_REQUIRE_ENV(user, "QV_MARIADB_USER");
  QV_REQUIRE_ENV(password, "QV_MARIADB_PASSWORD");
  QV_REQUIRE_ENV(db, "QV_MARIADB_DB");
  connect_run_and_refuse(server_profile("my", "mysql", host, port, user, db),
                         server_profile("my-all", "mysql", host, port, user, nullptr), password,
                         true);
}

}  // namespace
}  // namespace quorvane::commands::testing
