// AppState's maps: replacing, removing, the tunnels' cancellation and the query tokens; and
// where released values go.
#include <gtest/gtest.h>

#include <vector>

#include "commands/app_state.h"
#include "connectors/handle/connector_handle.h"
#include "metadata/store.h"
#include "support/test_env.h"

namespace quorvane {
namespace {

class StateTest : public ::testing::Test {
 protected:
  StateTest() {
    auto store = metadata::MetadataStore::connect(dir_ / "metadata.sqlite3");
    EXPECT_TRUE(store.has_value());
    state_ = std::make_unique<AppState>(std::move(*store), [this](std::shared_ptr<const void> v) {
      released_.push_back(std::move(v));
    });
  }

  SharedConnector open(const std::string& file) {
    auto c = connectors::sqlite::SqliteConnector::connect({(dir_ / file).string()}, {});
    EXPECT_TRUE(c.has_value());
    return std::make_shared<const connectors::ConnectorHandle>(std::move(*c));
  }

  quorvane::testing::TempDir dir_;
  std::vector<std::shared_ptr<const void>> released_;
  std::unique_ptr<AppState> state_;
};

TEST_F(StateTest, ConnectorsAreReplacedAndRemovedWithoutReleasingInPlace) {
  EXPECT_TRUE(state_->connected_ids().empty());
  auto first = open("a.db");
  auto second = open("b.db");
  state_->store_connector("id", first);
  state_->store_connector("id", second);
  EXPECT_EQ(state_->connected_ids(), std::vector<std::string>{"id"});
  EXPECT_EQ(state_->get_connector("id"), second);
  EXPECT_EQ(state_->get_connector("ID"), nullptr);  // exact keys
  ASSERT_EQ(released_.size(), 1u);                  // the replaced reference
  EXPECT_EQ(released_[0].get(), first.get());
  EXPECT_TRUE(first->test_connection().has_value());  // its holder keeps working

  state_->remove_connector("absent");
  EXPECT_EQ(released_.size(), 1u);
  state_->remove_connector("id");
  EXPECT_FALSE(state_->is_connected("id"));
  ASSERT_EQ(released_.size(), 2u);
  EXPECT_EQ(released_[1].get(), second.get());
}

TEST_F(StateTest, RemovingATunnelCancelsItWhileOthersHoldIt) {
  runtime::CancellationToken token;
  auto forward = std::make_shared<int>(7);
  state_->store_tunnel("id", StoredTunnel{token, forward});
  EXPECT_TRUE(state_->has_tunnel("id"));
  state_->remove_tunnel("absent");
  EXPECT_FALSE(token.is_cancelled());
  state_->remove_tunnel("id");
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(state_->has_tunnel("id"));
  EXPECT_EQ(released_.size(), 1u);

  // Replacing never cancels.
  runtime::CancellationToken older, newer;
  state_->store_tunnel("t", StoredTunnel{older, std::make_shared<int>(1)});
  state_->store_tunnel("t", StoredTunnel{newer, std::make_shared<int>(2)});
  EXPECT_FALSE(older.is_cancelled());
  state_->remove_tunnel("t");
  EXPECT_TRUE(newer.is_cancelled());
  EXPECT_FALSE(older.is_cancelled());
}

// A lost connection keeps its entry (not connected, no connector) until it is opened again or
// removed; marking and replacing act only on the connector they were given, so a command that
// worked on an older connector cannot undo a reconnect or a disconnect.
TEST_F(StateTest, LostConnectionsKeepTheirPlaceUntilReplacedOrRemoved) {
  auto first = open("a.db");
  auto second = open("b.db");
  state_->store_connector("id", first, "settings");
  auto live = state_->get_live("id");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->opened_with, "settings");

  EXPECT_FALSE(state_->mark_lost("id", second));  // not the stored one
  EXPECT_FALSE(state_->mark_lost("absent", first));
  EXPECT_TRUE(state_->mark_lost("id", first));
  EXPECT_FALSE(state_->mark_lost("id", first));  // already lost
  EXPECT_FALSE(live->retired.is_cancelled());    // a broken link stops no run
  EXPECT_FALSE(state_->is_connected("id"));
  EXPECT_TRUE(state_->is_lost("id"));
  EXPECT_EQ(state_->get_connector("id"), nullptr);
  EXPECT_TRUE(state_->connected_ids().empty());

  EXPECT_TRUE(state_->replace_lost("id", second, "again"));
  EXPECT_EQ(state_->get_connector("id"), second);
  EXPECT_FALSE(state_->replace_lost("id", open("c.db"), "x"));  // live: nothing replaced
  EXPECT_EQ(state_->get_connector("id"), second);

  // Retiring stops the runs of the connector retired, and only those.
  auto before = state_->get_live("id");
  EXPECT_TRUE(state_->mark_lost("id", second, true));
  EXPECT_TRUE(before->retired.is_cancelled());
  EXPECT_TRUE(state_->replace_lost("id", first, "settings"));
  EXPECT_FALSE(state_->get_live("id")->retired.is_cancelled());

  // After a disconnect nothing is brought back.
  ASSERT_TRUE(state_->mark_lost("id", first));
  state_->remove_connector("id");
  EXPECT_FALSE(state_->is_lost("id"));
  EXPECT_FALSE(state_->replace_lost("id", open("d.db"), "x"));
  EXPECT_FALSE(state_->is_connected("id"));
}

TEST_F(StateTest, ATunnelSaysWhyItNoLongerCarries) {
  std::optional<std::string> why;
  state_->store_tunnel("id", StoredTunnel{{}, std::make_shared<int>(1), [&] { return why; }});
  state_->store_tunnel("plain", StoredTunnel{{}, std::make_shared<int>(2)});
  EXPECT_EQ(state_->tunnel_failure("id"), std::nullopt);
  why = "the SSH connection closed";
  EXPECT_EQ(state_->tunnel_failure("id"), why);
  EXPECT_EQ(state_->tunnel_failure("plain"), std::nullopt);
  EXPECT_EQ(state_->tunnel_failure("absent"), std::nullopt);

  // Removing only the forward it was given.
  int other = 0;
  state_->remove_tunnel_if("id", &other);
  EXPECT_TRUE(state_->has_tunnel("id"));
}

TEST_F(StateTest, QueryTokens) {
  EXPECT_FALSE(state_->cancel_query("q"));
  auto first = state_->register_cancel_token("q");
  ASSERT_TRUE(first);
  // A second run under a token in use is refused, and the first keeps its registration.
  EXPECT_EQ(state_->register_cancel_token("q"), std::nullopt);
  EXPECT_TRUE(state_->cancel_query("q"));
  EXPECT_TRUE(first->is_cancelled());
  EXPECT_TRUE(state_->cancel_query("q"));  // the entry stays until cleared
  // Only the registration's own token clears the entry.
  state_->clear_cancel_token("q", runtime::CancellationToken());
  EXPECT_TRUE(state_->is_running("q"));
  state_->clear_cancel_token("q", *first);
  EXPECT_FALSE(state_->cancel_query("q"));
  state_->clear_cancel_token("q", *first);
  auto third = state_->register_cancel_token("q");
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->is_cancelled());
  state_->clear_cancel_token("q", *third);
  EXPECT_FALSE(third->is_cancelled());  // clearing never cancels
  EXPECT_FALSE(state_->is_running("q"));
}

}  // namespace
}  // namespace quorvane
