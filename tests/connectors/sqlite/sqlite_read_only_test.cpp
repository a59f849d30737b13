// Read-only safety against real SQLite files: what the splitter and the risk check make of the
// texts the engine ran as writes, and the authorizer of read-only connections. (A transaction a
// run leaves open: the shared suite, tests/connectors/sql_contract_test.cpp.)

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "safety/risk.h"
#include "sqlite_fixture.h"

namespace quorvane::connectors::testing {
namespace {

ExecuteRequest run(std::string sql) {
  return {std::move(sql), std::nullopt, 0, 0};
}

bool mutating(const std::string& text) {
  return safety::assess(EngineKind::Sqlite, text).is_mutating;
}

class SqliteReadOnly : public SqliteTest {
 protected:
  void SetUp() override {
    exec_on_file(file(), "CREATE TABLE t(a, [update]); INSERT INTO t VALUES (1, 2);");
  }
  int64_t rows_in_t() { return scalar_on_file(file(), "SELECT count(*) FROM t"); }
};

// Texts once assessed as not mutating while the engine deleted the row. On a writable
// connection the engine still runs it as a write; the risk check now says so.
TEST_F(SqliteReadOnly, BracketNameHoldingSlashesIsNoComment) {
  const std::string text = "SELECT 1 AS [//]; DELETE FROM t";
  EXPECT_TRUE(mutating(text));
  auto c = open(file());
  auto r = c.execute(run(text), {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(rows_in_t(), 0);
}

TEST_F(SqliteReadOnly, BracketNameHoldingAQuote) {
  const std::string text = "WITH [a'] AS (SELECT 1) DELETE FROM t; --'";
  EXPECT_TRUE(mutating(text));
  auto c = open(file());
  auto r = c.execute(run(text), {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(rows_in_t(), 0);
}

// Reads once refused as writes.
TEST_F(SqliteReadOnly, BracketNamedUpdateColumnReads) {
  EXPECT_FALSE(mutating("SELECT [update] FROM t"));
  auto c = open(file(), /*read_only=*/true);
  auto r = c.execute(run("SELECT [update] FROM t"), {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->rows.at(0).at(0), CellValue::integer(2));
}

TEST_F(SqliteReadOnly, ReplaceFunctionReads) {
  EXPECT_FALSE(mutating("SELECT replace('axb', 'x', 'y')"));
  auto c = open(file(), /*read_only=*/true);
  auto r = c.execute(run("SELECT replace('axb', 'x', 'y')"), {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->rows.at(0).at(0), CellValue::text("ayb"));
}

// The authorizer of read-only connections refuses every pragma that sets a value or
// acts; the risk check counts each of them as mutating too.
TEST_F(SqliteReadOnly, AuthorizerRefusesPragmasThatSetAValue) {
  auto c = open(file(), /*read_only=*/true);
  const char* refused[] = {
      "PRAGMA journal_mode = WAL",
      "PRAGMA journal_mode(WAL)",
      "PRAGMA main.journal_mode = OFF",
      "PRAGMA user_version = 5",
      "PRAGMA application_id = 7",
      "PRAGMA writable_schema = ON",
      "PRAGMA query_only = OFF",
      "PRAGMA foreign_keys = OFF",
      "PRAGMA locking_mode = EXCLUSIVE",
      "PRAGMA schema_version = 99",
      "PRAGMA optimize",
      "PRAGMA wal_checkpoint(TRUNCATE)",
      "PRAGMA incremental_vacuum(1)",
      "PRAGMA \"journal_mode\" = WAL",
      "SELECT * FROM pragma_optimize(0xfffe)",
  };
  for (const char* sql : refused) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(mutating(sql));
    auto r = c.execute(run(sql), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Query);
    EXPECT_NE(r.error().text().find("not authorized"), std::string::npos) << r.error().text();
  }
  // The header was not rewritten: the file is still in rollback-journal mode, version 0.
  EXPECT_EQ(scalar_on_file(
                file(), "SELECT count(*) FROM pragma_journal_mode WHERE journal_mode = 'delete'"),
            1);
  EXPECT_EQ(scalar_on_file(file(), "PRAGMA user_version"), 0);
}

TEST_F(SqliteReadOnly, SchemaReadingPragmasKeepWorking) {
  exec_on_file(file(), "CREATE INDEX ti ON t(a);");
  auto c = open(file(), /*read_only=*/true);
  const char* allowed[] = {
      "PRAGMA table_info(t)",
      "PRAGMA table_xinfo('t')",
      "PRAGMA main.index_list(t)",
      "PRAGMA index_info(ti)",
      "PRAGMA foreign_key_list(t)",
      "PRAGMA integrity_check",
      "PRAGMA quick_check(1)",
      "PRAGMA journal_mode",
      "PRAGMA user_version",
      "PRAGMA query_only",
      "SELECT * FROM pragma_table_info('t')",
      "PRAGMA table_list",
  };
  for (const char* sql : allowed) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(mutating(sql));
    auto r = c.execute(run(sql), {});
    ASSERT_TRUE(r) << r.error().text();
  }
  // The catalogue and description still read through those pragmas.
  EXPECT_TRUE(c.describe_object({"t"}));
}

// VACUUM INTO writes a new file even on a query-only connection; the risk check refuses it
// (VACUUM), and the authorizer, which sees it as an ATTACH of the target, refuses it as well.
TEST_F(SqliteReadOnly, VacuumIntoWritesNoFileOnReadOnlyConnections) {
  auto c = open(file(), /*read_only=*/true);
  const std::string target = file("copy.sqlite");
  const std::string text = "VACUUM INTO '" + target + "'";
  EXPECT_TRUE(mutating(text));
  auto r = c.execute(run(text), {});
  EXPECT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(target));
}

// The engine's own answer decides whether a statement returns rows.
TEST_F(SqliteReadOnly, StatementsReturnTheRowsTheEngineSends) {
  auto c = open(file());
  auto commented = c.execute(run("-- first\nSELECT a FROM t"), {});
  ASSERT_TRUE(commented) << commented.error().text();
  EXPECT_EQ(commented->row_count, 1u);
  EXPECT_EQ(commented->rows.at(0).at(0), CellValue::integer(1));
  auto returning = c.execute(run("UPDATE t SET a = 5 RETURNING(a)"), {});
  ASSERT_TRUE(returning) << returning.error().text();
  EXPECT_EQ(returning->row_count, 1u);
}

// A trigger body is one statement for the splitter, as for sqlite3_complete.
TEST_F(SqliteReadOnly, TriggerBodiesAreOneStatement) {
  auto c = open(file());
  auto r = c.execute(run("CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE t SET a = a + 1; "
                         "DELETE FROM t WHERE a > 100; END; INSERT INTO t VALUES (1, 1)"),
                     {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(scalar_on_file(file(), "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 1);
}

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies `from` and its side file as an interrupted writer leaves them: the writer's connection
// is still open (its transaction, or its log not yet checkpointed) while they are copied.
void copy_as_left_behind(const std::string& from, const std::string& to, const char* side) {
  namespace fs = std::filesystem;
  fs::copy_file(from, to);
  fs::copy_file(from + side, to + side);
}

// A read-only profile never changes the file: a write-ahead log left behind is read, not
// checkpointed into the file; a hot journal is not rolled back, and the open says why.
TEST_F(SqliteReadOnly, ReadingLeavesAnInterruptedWritersFilesAlone) {
  struct Case {
    const char* name;
    const char* side;             // the file the writer leaves beside the database
    const char* writes;           // run by the writer, which stays open while the files are copied
    std::optional<int64_t> rows;  // what a read-only count of t then says; nullopt: refused
  };
  const Case cases[] = {
      {"write-ahead log", "-wal",
       "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; INSERT INTO t VALUES (3, 4);", 2},
      // A small page cache spills the changed pages into the file before the commit, which
      // leaves a hot journal holding the old ones.
      {"hot journal", "-journal",
       "PRAGMA cache_size = 1; BEGIN; INSERT INTO t SELECT randomblob(3000), 0 FROM "
       "(WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 200) "
       "SELECT i FROM r);",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = file(std::string("src-") + c.name);
    const std::string copy = file(std::string("copy-") + c.name);
    exec_on_file(source, "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2);");
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(source.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, c.writes, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(writer);
    copy_as_left_behind(source, copy, c.side);
    sqlite3_close(writer);
    const std::string file_before = bytes_of(copy), side_before = bytes_of(copy + c.side);
    ASSERT_FALSE(side_before.empty());

    auto connected = SqliteConnector::connect({copy}, {.read_only = true});
    if (c.rows) {
      ASSERT_TRUE(connected) << connected.error().text();
      auto r = connected->execute(run("SELECT count(*) FROM t"), {});
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->rows.at(0).at(0), CellValue::integer(*c.rows));
      auto page = connected->fetch_data({"t"}, FetchOptions{10, 0, std::nullopt, std::nullopt}, {});
      ASSERT_TRUE(page) << page.error().text();
      EXPECT_EQ(page->row_count, static_cast<uint64_t>(*c.rows));
      connected = std::unexpected(ConnectorError::cancelled());  // closes every connection
    } else {
      ASSERT_FALSE(connected);
      EXPECT_EQ(connected.error(), ConnectorError::connection(sqlite::kNeedsRecovery));
    }
    EXPECT_TRUE(bytes_of(copy) == file_before) << "the database file changed";
    EXPECT_TRUE(bytes_of(copy + c.side) == side_before) << "the left-behind file changed";
  }
}

// A cleanly closed WAL-mode database read through a read-only profile: the file's bytes never
// change; the only files the look may leave beside it are SQLite's own empty -wal and its -shm
// index, which README's "What read-only means" names.
TEST_F(SqliteReadOnly, ReadingAWalDatabaseLeavesOnlyItsWalAndShmFiles) {
  namespace fs = std::filesystem;
  const std::string path = file("wal.sqlite");
  exec_on_file(path, "PRAGMA journal_mode = WAL; CREATE TABLE t(a); INSERT INTO t VALUES (1);");
  ASSERT_FALSE(fs::exists(path + "-wal"));
  const std::string before = bytes_of(path);
  {
    auto c = open(path, /*read_only=*/true);
    auto r = c.execute(run("SELECT count(*) FROM t"), {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->rows.at(0).at(0), CellValue::integer(1));
  }
  EXPECT_TRUE(bytes_of(path) == before) << "the database file changed";
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("wal.sqlite", 0) != 0 || name == "wal.sqlite") continue;
    EXPECT_TRUE(name == "wal.sqlite-wal" || name == "wal.sqlite-shm") << name;
    if (name == "wal.sqlite-wal") EXPECT_EQ(fs::file_size(entry.path()), 0u);
  }
}

// EXPLAIN of a pragma is judged as the pragma: a pragma may act while it is prepared.
TEST_F(SqliteReadOnly, ExplainedPragmasAreJudgedAsThePragma) {
  EXPECT_TRUE(mutating("EXPLAIN PRAGMA user_version = 8"));
  EXPECT_TRUE(mutating("EXPLAIN QUERY PLAN PRAGMA journal_mode = WAL"));
  EXPECT_FALSE(mutating("EXPLAIN PRAGMA table_info(t)"));
  EXPECT_FALSE(mutating("EXPLAIN QUERY PLAN SELECT * FROM t"));
  EXPECT_FALSE(mutating("EXPLAIN DELETE FROM t"));
}

}  // namespace
}  // namespace quorvane::connectors::testing
