// Open connections stay true to their link and their profile: a connection whose tunnel broke
// is not connected any more and is opened again by the next command that needs it (a
// disconnect is never undone), and a save that changes what a session is opened with replaces
// the session at once, stopping its runs with a notice. Real SQLite files; the tunnel is the
// seam a real forward fills (its failure report).
#include <gtest/gtest.h>

#include <thread>

#include "command_fixture.h"

namespace quorvane::commands::testing {
namespace {

constexpr const char* kSlowQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

class ConnectionStateTest : public CommandFixture {
 protected:
  ConnectionStateTest() {
    // Every connector gets a forward of its own whose failure the test decides.
    after_build_ = [this](BuiltConnector& b) {
      auto broken = std::make_shared<std::optional<std::string>>();
      tunnels_.push_back(broken);
      b.tunnel = StoredTunnel{{}, broken, [broken] { return *broken; }};
    };
  }
  // The failure report of the forward opened last.
  std::optional<std::string>& last_tunnel() { return *tunnels_.back(); }
  bool connected(const char* id) { return call("connection_is_connected", Json{{"id", id}}).value; }

  std::vector<std::shared_ptr<std::optional<std::string>>> tunnels_;
};

TEST_F(ConnectionStateTest, ABrokenTunnelIsLostAndTheNextCommandOpensItAgain) {
  save_and_connect(sqlite_profile("p1", "a.db"));
  ASSERT_TRUE(run("p1", "CREATE TABLE t (a)").ok);
  ASSERT_EQ(tunnels_.size(), 1u);
  EXPECT_TRUE(connected("p1"));

  last_tunnel() = "the SSH connection closed";
  EXPECT_FALSE(connected("p1"));
  EXPECT_EQ(call("list_connected_ids", "{}").value, Json::array());

  // Each command that needs the connection reopens it (a new forward too) and runs.
  struct Step {
    const char* command;
    Json args;
  } steps[] = {
      {"run_statement", Json{{"connectionId", "p1"},
                             {"statement", "SELECT 1"},
                             {"maxRows", 10},
                             {"timeoutMs", 0},
                             {"confirmed", false},
                             {"queryToken", "t"},
                             {"database", nullptr}}},
      {"browse_schema", Json{{"connectionId", "p1"}, {"path", Json::array()}}},
      {"describe_object", Json{{"connectionId", "p1"}, {"path", {"t"}}}},
      {"fetch_table_data", Json{{"connectionId", "p1"},
                                {"path", {"t"}},
                                {"opts", {{"limit", 10}, {"offset", 0}}},
                                {"queryToken", "f"}}},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.command);
    const size_t before = tunnels_.size();
    last_tunnel() = "the SSH connection closed";
    auto answer = call(step.command, step.args);
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(tunnels_.size(), before + 1);
    EXPECT_TRUE(connected("p1"));
  }

  // A connection the user closed stays closed.
  last_tunnel() = "the SSH connection closed";
  EXPECT_FALSE(connected("p1"));
  call("disconnect_connection", R"({"id":"p1"})");
  const size_t before = tunnels_.size();
  auto refused = run("p1", "SELECT 1");
  EXPECT_EQ(refused.value["message"], "'p1' is not connected") << refused.text;
  EXPECT_EQ(tunnels_.size(), before);
}

TEST_F(ConnectionStateTest, ASaveThatChangesTheSessionReplacesIt) {
  Json profile = sqlite_profile("p1", "a.db");
  save_and_connect(profile);
  auto first = state_->get_connector("p1");

  // Only what a session is opened with counts: a new colour or name keeps it.
  profile["color"] = "#112233";
  profile["name"] = "renamed";
  ASSERT_TRUE(call("save_connection", Json{{"profile", profile}}).ok);
  EXPECT_EQ(state_->get_connector("p1"), first);

  // A run on the old session is stopped with a notice; the new session is open before the
  // save answers.
  auto running = start("run_statement", Json{{"connectionId", "p1"},
                                             {"statement", kSlowQuery},
                                             {"maxRows", 10},
                                             {"timeoutMs", 600000},
                                             {"confirmed", false},
                                             {"queryToken", "slow"},
                                             {"database", nullptr}});
  while (!state_->is_running("slow")) std::this_thread::yield();
  profile["readOnly"] = true;
  ASSERT_TRUE(call("save_connection", Json{{"profile", profile}}).ok);
  auto second = state_->get_connector("p1");
  EXPECT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_TRUE(connected("p1"));
  auto stopped = parse(running.get());
  EXPECT_EQ(stopped.value,
            Json({{"code", "cancelled"},
                  {"message",
                   "'renamed' was changed while this ran, so it was stopped. Run it again to use "
                   "the new settings."},
                  {"hint", nullptr}}))
      << stopped.text;

  // Stopped after a statement that had taken effect, a run says so: running it again would
  // run that statement twice.
  profile["readOnly"] = false;
  ASSERT_TRUE(call("save_connection", Json{{"profile", profile}}).ok);
  ASSERT_TRUE(run("p1", "CREATE TABLE t (v INTEGER)").ok);
  auto after_write = start(
      "run_statement", Json{{"connectionId", "p1"},
                            {"statement", std::string("INSERT INTO t VALUES (1); ") + kSlowQuery},
                            {"maxRows", 10},
                            {"timeoutMs", 600000},
                            {"confirmed", false},
                            {"queryToken", "slow"},
                            {"database", nullptr}});
  // The INSERT is over once its row is seen.
  for (int i = 0; i < 2000; ++i) {
    auto seen = run("p1", "SELECT count(*) FROM t", false, "poll");
    if (seen.ok && seen.value["result"]["rows"][0][0]["v"] == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  profile["readOnly"] = true;
  ASSERT_TRUE(call("save_connection", Json{{"profile", profile}}).ok);
  auto stopped_after_write = parse(after_write.get());
  EXPECT_EQ(stopped_after_write.value,
            Json({{"code", "cancelled"},
                  {"message", "operation was cancelled; statement 1 had taken effect"},
                  {"hint", nullptr}}))
      << stopped_after_write.text;

  for (auto change : {std::pair<const char*, Json>{"environment", "staging"},
                      {"target", {{"engine", "sqlite"}, {"path", (dir_ / "b.db").string()}}}}) {
    SCOPED_TRACE(change.first);
    auto before = state_->get_connector("p1");
    profile[change.first] = change.second;
    ASSERT_TRUE(call("save_connection", Json{{"profile", profile}}).ok);
    EXPECT_NE(state_->get_connector("p1"), before);
  }
  // A profile that is not connected is only saved.
  ASSERT_TRUE(call("save_connection", Json{{"profile", sqlite_profile("p2", "c.db")}}).ok);
  EXPECT_FALSE(connected("p2"));
}

}  // namespace
}  // namespace quorvane::commands::testing
