// Connect, disconnect, run and cancel on one connection id at once: every request is answered
// once, nothing crashes or deadlocks, and no connector outlives the state (ASan's leak check).
#include <gtest/gtest.h>

#include <thread>

#include "command_fixture.h"

namespace quorvane::commands::testing {
namespace {

class ConcurrencyTest : public CommandFixture {};

TEST_F(ConcurrencyTest, ConnectDisconnectRunCancelOnOneId) {
  save_and_connect(sqlite_profile("p1", "busy.db"));
  ASSERT_TRUE(run("p1", "CREATE TABLE t(x)").ok);

  std::vector<std::future<CommandReply>> pending;
  for (int round = 0; round < 40; ++round) {
    const std::string token = "q" + std::to_string(round % 3);
    pending.push_back(start("connect_connection", Json{{"id", "p1"}}));
    pending.push_back(start("run_statement", Json{{"connectionId", "p1"},
                                                  {"statement", "INSERT INTO t VALUES (1)"},
                                                  {"maxRows", 10},
                                                  {"timeoutMs", 0},
                                                  {"confirmed", false},
                                                  {"queryToken", token},
                                                  {"database", nullptr}}));
    pending.push_back(start("fetch_table_data", Json{{"connectionId", "p1"},
                                                     {"path", {"t"}},
                                                     {"opts", {{"limit", 5}, {"offset", 0}}},
                                                     {"queryToken", token}}));
    // The sync commands run here, on the dispatching thread, while the tasks work.
    EXPECT_TRUE(call("cancel_query", Json{{"queryToken", token}}).ok);
    if (round % 4 == 0) {
      EXPECT_TRUE(call("disconnect_connection", Json{{"id", "p1"}}).ok);
    }
    EXPECT_TRUE(call("connection_is_connected", Json{{"id", "p1"}}).ok);
    call("connector_capabilities", Json{{"connectionId", "p1"}});
    if (round % 10 == 0) pending.push_back(start("delete_connection", Json{{"id", "p1"}}));
    if (round % 10 == 5) {
      pending.push_back(
          start("save_connection", Json{{"profile", sqlite_profile("p1", "busy.db")}}));
    }
  }
  for (auto& f : pending) {
    auto a = parse(f.get());
    if (!a.ok) {
      // Every failure is one of the errors these races may legitimately produce.
      ASSERT_TRUE(a.value.is_object()) << a.text;
      const std::string code = a.value["code"];
      // Runs share their query tokens here: one started while another holds it is refused.
      const bool token_in_use =
          code == "invalid_input" && a.value["message"] ==
                                         "a statement with this query token is "
                                         "already running";
      EXPECT_TRUE(code == "connection" || code == "not_found" || code == "cancelled" ||
                  code == "query" || token_in_use)
          << a.text;
    }
  }
  call("disconnect_connection", Json{{"id", "p1"}});
  EXPECT_EQ(call("list_connected_ids", "{}").value, Json::array());
  EXPECT_FALSE(state_->cancel_query("q0"));
}

// The fixture's runtime has 4 task workers. With more statements running than that, each
// blocked in its engine until cancelled, other commands must still be answered: a command
// waiting for its engine may not hold a worker that the others need. (Were the commands queued
// behind the statements on a fixed pool, list_connections would never be answered.)
TEST_F(ConcurrencyTest, CommandsAnswerWhileMoreStatementsRunThanTaskWorkers) {
  constexpr int kRunning = 2 * 4 + 1;
  const std::string endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  std::vector<std::future<CommandReply>> running;
  for (int i = 0; i < kRunning; ++i) {
    const std::string id = "busy" + std::to_string(i);
    save_and_connect(sqlite_profile(id, id + ".db"));
    running.push_back(start("run_statement", Json{{"connectionId", id},
                                                  {"statement", endless},
                                                  {"maxRows", 0},
                                                  {"timeoutMs", 0},
                                                  {"confirmed", false},
                                                  {"queryToken", id},
                                                  {"database", nullptr}}));
  }
  auto listed = call("list_connections", "{}");
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.value.size(), static_cast<size_t>(kRunning));
  auto page = call("list_query_history", Json{{"connectionId", nullptr}, {"limit", 10}});
  EXPECT_TRUE(page.ok) << page.text;
  // A statement not yet registered cannot be cancelled: ask again until it is.
  for (int i = 0; i < kRunning; ++i) {
    const Json token = {{"queryToken", "busy" + std::to_string(i)}};
    while (!call("cancel_query", token).value.get<bool>()) std::this_thread::yield();
  }
  for (auto& f : running) {
    auto a = parse(f.get());
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value["code"], "cancelled") << a.text;
  }
}

}  // namespace
}  // namespace quorvane::commands::testing
