/*
 * Checks that a ConnectorHandle built over a SQLite connector on a temporary file reports that
 * engine, holds that connector in its variant, and forwards each operation to it, with results and
 * errors equal to calling the connector directly.
 */
#include "connectors/handle/connector_handle.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

#include "support/test_env.h"

namespace quorvane::connectors {
namespace {

TEST(ConnectorHandle, ForwardsToTheEngineUnchanged) {
  quorvane::testing::TempDir dir;
  const auto path = (dir / "h.sqlite").string();
  auto sqlite = sqlite::SqliteConnector::connect({path}, {});
  ASSERT_TRUE(sqlite.has_value());
  // Held as const through shared_ptr, so every call below goes through the handle's const
  // interface.
  auto handle = std::make_shared<const ConnectorHandle>(*sqlite);
  EXPECT_EQ(handle->engine(), EngineKind::Sqlite);
  EXPECT_TRUE(std::holds_alternative<sqlite::SqliteConnector>(handle->variant()));

  EXPECT_EQ(handle->test_connection()->message, "Connected to " + path);
  // One script of two statements creates t with a single row, which the browse and fetch counts
  // below rely on.
  ASSERT_TRUE(handle->execute({"CREATE TABLE t(a); INSERT INTO t VALUES(1)"}, {}).has_value());
  EXPECT_EQ(handle->browse({})->size(), 1u);
  EXPECT_EQ(handle->describe_object({"t"})->qualified_name, "\"t\"");
  EXPECT_EQ(handle->fetch_data({"t"}, {10, 0, std::nullopt, std::nullopt}, {})->row_count, 1u);
  // Errors keep their kind and text.
  EXPECT_EQ(handle->describe_object({"nosuch"}).error(),
            sqlite->describe_object({"nosuch"}).error());
  EXPECT_EQ(handle->execute({"SELEC"}, {}).error(), sqlite->execute({"SELEC"}, {}).error());
  // Cancelled before the call, so fetch fails with a plain cancel that carries no
  // statements-took-effect suffix.
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(handle->fetch_data({"t"}, {10, 0, std::nullopt, std::nullopt}, cancelled).error(),
            ConnectorError::cancelled());
}

}  // namespace
}  // namespace quorvane::connectors
