/*
 * Checks how SqliteConnector::connect opens SQLite files and what an open connector then allows. A
 * table of paths records which inputs open, which are refused as invalid input, which fail as
 * connection errors, and whether a file exists afterwards. Later tests cover the text for a
 * missing file, the test_connection report, read-only refusal including attempts to clear
 * query_only, foreign-key enforcement, a busy time-out against a lock held through the raw sqlite3
 * API, and concurrent fetches from copies of one connector. Paths come from the fixture's file()
 * helper under its directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sqlite_fixture.h"

namespace quorvane::connectors::testing {
namespace {

namespace fs = std::filesystem;

class SqliteConnect : public SqliteTest {};

TEST_F(SqliteConnect, Cases) {
  // Sets up a real database, a 4096-byte file of 'x' that is not a database, and a directory. The
  // FIFO must be created, or its case would only test a missing path.
  exec_on_file(file("ok.sqlite"), "CREATE TABLE t(a)");
  { std::ofstream(file("junk.sqlite")) << std::string(4096, 'x'); }
  fs::create_directory(file("folder"));
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
  // Only the invalid-input rows override kind; every other failure is expected as a Connection
  // error. error is checked only when connect fails, and file_after records whether the path
  // exists after the attempt.
  struct Case {
    const char* name;
    std::string path;
    bool read_only;
    bool ok;
    const char* error;  // substring of the client's text
    bool file_after;
    ConnectorError::Kind kind = ConnectorError::Kind::Connection;
  };
  // URIs, ":memory:", shared memory and relative names are all refused as not absolute, and none
  // of them leaves a file behind. Failed opens of the junk file, the directory, the FIFO and the
  // device leave those objects in place.
  const Case cases[] = {
      {"existing file", file("ok.sqlite"), false, true, "", true},
      {"existing file read-only", file("ok.sqlite"), true, true, "", true},
      {"missing file is created", file("new.sqlite"), false, true, "", true},
      {"missing file read-only", file("absent.sqlite"), true, false, "does not exist", false},
      {"not a database", file("junk.sqlite"), false, false, "file is not a database", true},
      {"a directory", file("folder"), false, false, "is a directory", true},
      {"a missing folder", file("no/such/dir.sqlite"), false, false, "unable to open", false},
      // Neither a URI nor a name resolved against the working directory.
      {"a URI is a relative name", "file:" + file("uri.sqlite") + "?mode=ro", true, false,
       "must be absolute", false, ConnectorError::Kind::InvalidInput},
      {"relative", "t.db", false, false, "must be absolute: t.db", false,
       ConnectorError::Kind::InvalidInput},
      {"shared memory", "file::memory:?cache=shared", false, false, "must be absolute", false,
       ConnectorError::Kind::InvalidInput},
      {"memory", ":memory:", false, false, "must be absolute", false,
       ConnectorError::Kind::InvalidInput},
      {"empty", "", false, false, "file path is empty", false, ConnectorError::Kind::InvalidInput},
      {"NUL", file("a.sqlite") + std::string("\0b", 2), false, false, "NUL", false,
       ConnectorError::Kind::InvalidInput},
      {"a FIFO", file("fifo"), false, false, "is not a regular file", true},
      {"a device", "/dev/zero", true, false, "is not a regular file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only read_only varies between cases; the path is passed in braces.
    auto r = SqliteConnector::connect({c.path}, {.read_only = c.read_only});
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
      // Every failure also carries some text beyond the matched substring.
      EXPECT_FALSE(r.error().text().empty());
    }
    // The empty path and the path with an embedded NUL name no file to check, so they are skipped.
    if (!c.path.empty() && c.path.find('\0') == std::string::npos) {
      EXPECT_EQ(fs::exists(c.path), c.file_after);
    }
  }
}

// A connection test creates nothing: a path that names no file (also through a dangling link)
// gets a text that says so; connecting on a writable profile creates the file.
TEST_F(SqliteConnect, TestingAMissingFileCreatesNothing) {
  exec_on_file(file("there.sqlite"), "CREATE TABLE t(a)");
  // The link points at target.sqlite, which does not exist yet, so the link dangles until connect
  // creates the target.
  fs::create_symlink(file("target.sqlite"), file("dangling.sqlite"));
  struct Case {
    const char* name;
    std::string path;
    bool read_only;
    // nullopt is expected both for an existing file and for a relative path.
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"missing", file("absent.sqlite"), false,
       "The file " + file("absent.sqlite") + " does not exist yet; connecting creates it."},
      {"missing read-only", file("absent.sqlite"), true,
       "The file " + file("absent.sqlite") +
           " does not exist, and a read-only connection does not create it."},
      {"dangling link", file("dangling.sqlite"), false,
       "The file " + file("dangling.sqlite") + " does not exist yet; connecting creates it."},
      {"existing", file("there.sqlite"), false, std::nullopt},
      {"relative: refused by connect", "absent.sqlite", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sqlite::missing_file_text(c.path, c.read_only), c.text);
  }
  // missing_file_text only builds text: neither the absent file nor the link's target has been
  // created.
  EXPECT_FALSE(fs::exists(file("absent.sqlite")));
  EXPECT_FALSE(fs::exists(file("target.sqlite")));
  // A writable connect through the dangling link creates the database at the link's target.
  auto created = SqliteConnector::connect({file("dangling.sqlite")}, {});
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(fs::is_regular_file(file("target.sqlite")));
}

TEST_F(SqliteConnect, TestConnectionNamesThePathAsTyped) {
  exec_on_file(file(), "CREATE TABLE t(a)");
  // The "/./" segment is kept, and the message must name this exact string rather than a
  // normalized path.
  const std::string typed = dir_.path().string() + "/./db.sqlite";
  auto c = open(typed);
  auto d = c.test_connection();
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_TRUE(d->success);
  EXPECT_EQ(d->message, "Connected to " + typed);
  // The reported version is the SQLite library's SQLITE_VERSION string.
  EXPECT_EQ(d->server_version, std::string(SQLITE_VERSION));
  EXPECT_EQ(*d->server_version, "3.52.0");
  EXPECT_TRUE(d->latency_ms.has_value());
}

TEST_F(SqliteConnect, ReadOnlyRefusesWritesAndTheWayOut) {
  exec_on_file(file(), "CREATE TABLE t(a); INSERT INTO t VALUES(1);");
  auto c = open(file(), /*read_only=*/true);
  // Plain writes: the shared suite. These try to turn the read-only mode off first.
  const char* refused[] = {
      "PRAGMA query_only = OFF; INSERT INTO t VALUES(2)",
      "PRAGMA main.query_only = 0",
      "PRAGMA query_only(false)",
      "PRAGMA QUERY_ONLY = OFF",
  };
  // Each statement must fail as a Query error; the first pairs clearing query_only with an insert
  // in one run.
  for (const char* sql : refused) {
    SCOPED_TRACE(sql);
    auto r = c.execute({sql}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Query);
  }
  // Reading the pragma is fine, and it still says on.
  auto q = c.execute({"PRAGMA query_only"}, {});
  ASSERT_TRUE(q.has_value()) << q.error().text();
  EXPECT_EQ(q->rows.at(0).at(0), CellValue::integer(1));
  // After the refusals, a plain insert still fails with SQLite's "readonly" wording.
  auto insert = c.execute({"INSERT INTO t VALUES(3)"}, {});
  ASSERT_FALSE(insert.has_value());
  EXPECT_NE(insert.error().text().find("readonly"), std::string::npos) << insert.error().text();
  // The count is read on the file through a separate connection; 1 row means no refused statement
  // took effect.
  EXPECT_EQ(scalar_on_file(file(), "SELECT count(*) FROM t"), 1);
}

TEST_F(SqliteConnect, WritableProfileWritesAndEnforcesForeignKeys) {
  auto c = with_schema(
      "CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE ch(p INTEGER REFERENCES p(id));");
  EXPECT_TRUE(c.execute({"INSERT INTO p VALUES(1)"}, {}).has_value());
  // Parent row 7 does not exist, so this fails only if foreign keys are on in the connector's
  // connection; SQLite leaves them off by default.
  auto bad = c.execute({"INSERT INTO ch VALUES(7)"}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("FOREIGN KEY"), std::string::npos) << bad.error().text();
}

TEST_F(SqliteConnect, LockedDatabaseFailsClearlyAfterTheBusyTimeOut) {
  exec_on_file(file(), "CREATE TABLE t(a)");
  // A 50 ms busy time-out keeps the wait short.
  auto c = SqliteConnector::connect({file()}, {}, /*busy_timeout_ms=*/50);
  ASSERT_TRUE(c.has_value());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &other), SQLITE_OK);
  // A second raw connection holds an exclusive lock, so the connector can neither write nor read
  // the schema.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto r = c->execute({"INSERT INTO t VALUES(1)"}, {});
  ASSERT_FALSE(r.has_value());
  // After the time-out the error is exactly "database is locked", as a Query error.
  EXPECT_EQ(r.error(), ConnectorError::query("database is locked"));
  auto b = c->browse({});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind(), ConnectorError::Kind::Query);
  // Once the lock is released, the same connector writes again, so the failure left it usable.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(c->execute({"INSERT INTO t VALUES(1)"}, {}).has_value());
}

TEST_F(SqliteConnect, ConnectionsAreSharedByConcurrentCallers) {
  auto c = with_schema("CREATE TABLE t(a); INSERT INTO t VALUES(1),(2),(3);");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, copy = c] {
      for (int k = 0; k < 10; ++k) {
        auto r = copy.fetch_data({"t"}, {2, 0, std::nullopt, std::nullopt}, {});
        // A call counts only when it sees all 3 rows in total and a page of 2, matching limit 2 at
        // offset 0.
        if (r && r->row_count == 3u && r->rows.size() == 2) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  // 8 threads × 10 calls = 80, so every call from every copy succeeded.
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace quorvane::connectors::testing
