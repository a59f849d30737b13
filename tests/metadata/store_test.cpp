/*
 * Tests MetadataStore against a real SQLite file in a temporary folder. Each test connects a
 * store, writes profiles, history entries, SSH hosts or preferences through it, then reopens or
 * lists them and compares what comes back. The sql and column helpers open the file directly with
 * the SQLite C API, so the tests can plant rows the store never writes and read the raw stored
 * text, which checks the stored format as well as the round trip. Later tests cover failure paths:
 * unreadable rows, files that are not databases, unwritable folders, concurrent writers,
 * checkpoints, and a store file emptied beside its write-ahead log. as_unprivileged forks an
 * unprivileged child when running as root, so the permission checks still take effect.
 */
#include "metadata/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "support/test_env.h"

namespace quorvane::metadata {
namespace {

using quorvane::testing::TempDir;

// Calls value() without a check, so every literal passed here must parse as RFC 3339.
Timestamp at(std::string_view text) {
  return parse_rfc3339(text).value();
}

// Builds a fixed profile that varies only in id and name, so a reloaded profile can be compared
// with a freshly built one by plain equality; the half-second fraction in updated_at carries
// sub-second time through storage.
ConnectionProfile profile(std::string id, std::string name) {
  ConnectionProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.environment = Environment::Development;
  p.color = "#4f8a8b";
  p.read_only = true;
  p.target.value =
      ConnectionTarget::Postgres{"db", 5432, "app", std::nullopt, SslMode::Require, std::nullopt};
  // The tunnel is filled in too, so equality after a reload also covers the nested tunnel and its
  // auth variant.
  p.ssh_tunnel = SshTunnelConfig{true, "bastion", 22, "me", {SshAuthMethod::Password{}}, "h1"};
  p.created_at = at("2024-05-01T10:00:00Z");
  p.updated_at = at("2024-05-01T10:00:00.5Z");
  return p;
}

// Builds a successful history entry; conn may be nullopt for an entry with no connection, and when
// goes through at, so ordering tests control executed_at exactly.
QueryHistoryEntry entry(std::string id, std::optional<std::string> conn, std::string_view when) {
  QueryHistoryEntry e;
  e.id = std::move(id);
  e.connection_id = std::move(conn);
  e.connection_name = "Main";
  e.engine = EngineKind::MySql;
  e.statement = "SELECT 1";
  e.status = HistoryStatus::Success;
  e.row_count = 1;
  e.duration_ms = 3;
  e.executed_at = at(when);
  return e;
}

// Direct access to the file, to look at columns and to plant rows the store never writes.
void sql(const std::filesystem::path& file, const std::string& text) {
  sqlite3* db = nullptr;
  // ASSERT_ in a void helper leaves only this helper; the calling test keeps running, but the
  // failure is still recorded.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // Lets the planted statement wait up to 5000 ms for a lock held by a store connection instead of
  // failing at once as busy.
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
  // The SQLite error text and the statement itself go into the failure message.
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << text;
  sqlite3_free(err);
  sqlite3_close(db);
}

// Returns the first column of every result row as text, with SQL NULL shown as "NULL". A file that
// does not open or a query that does not prepare gives an empty vector rather than a failure, so
// an empty result also covers a table that does not exist yet.
std::vector<std::string> column(const std::filesystem::path& file, const std::string& query) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return out;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(s, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
  }
  // sqlite3_finalize accepts a null statement, so this runs whether or not prepare succeeded.
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// Projects a listing onto its names, so order checks become a vector comparison.
std::vector<std::string> names(const std::vector<ConnectionProfile>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.name);
  return out;
}

std::vector<std::string> ids(const std::vector<QueryHistoryEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.id);
  return out;
}

// Keeps only the permission bits (mask 0777), so a directory's type bits do not spoil a comparison
// with 0700; a failed stat is reported and leaves 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(MetadataStore, FirstStartCreatesPrivateDirectoryAndSchema) {
  TempDir tmp;
  // Two folders under the temp root do not exist yet, so connect must create them.
  const auto file = tmp / "share/dev.quorvane.app/metadata.sqlite3";
  {
    auto store = MetadataStore::connect(file);
    ASSERT_TRUE(store.has_value()) << store->list_ssh_hosts().has_value();
    ASSERT_TRUE(store->set_preference("ui.theme", "light").has_value());
  }
  // The store was closed at the end of the block; the created folders must be owner-only and the
  // file owner read/write.
  EXPECT_EQ(mode_of(tmp / "share"), 0700u);
  EXPECT_EQ(mode_of(tmp / "share/dev.quorvane.app"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // Four tables, one named index on query_history, and an automatic index SQLite makes for each
  // table's key constraint; any new table or index changes this list.
  EXPECT_EQ(column(file, "SELECT name FROM sqlite_master ORDER BY name"),
            (std::vector<std::string>{
                "connection_profiles", "idx_query_history_connection", "query_history",
                "sqlite_autoindex_connection_profiles_1", "sqlite_autoindex_query_history_1",
                "sqlite_autoindex_ssh_hosts_1", "sqlite_autoindex_ui_preferences_1", "ssh_hosts",
                "ui_preferences"}));
  // WAL mode persists in the file, so a fresh connection reading it shows that the store switched
  // the file to write-ahead logging.
  EXPECT_EQ(column(file, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // A second start keeps everything.
  auto again = MetadataStore::connect(file);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->get_preference("ui.theme").value(), "light");
}

TEST(MetadataStore, ProfilesPersistAcrossReopen) {
  TempDir tmp;
  const auto file = tmp / "metadata.sqlite3";
  {
    auto store = MetadataStore::connect(file).value();
    // Inserted out of name order and in mixed case, so the listing's sort is what orders the
    // result.
    for (auto [id, name] : {std::pair{"b", "beta"}, {"a", "Alpha"}, {"a2", "alpha2"}})
      ASSERT_TRUE(store.upsert_connection_profile(profile(id, name)).has_value());
    // The same id again replaces the row: created_at, updated_at and the target all change.
    auto second = profile("a", "Alpha");
    second.created_at = at("2030-01-01T00:00:00Z");
    second.updated_at = at("2030-01-02T00:00:00.000001Z");
    second.target.value = ConnectionTarget::Sqlite{"/data/app.db"};
    ASSERT_TRUE(store.upsert_connection_profile(second).has_value());
  }
  auto store = MetadataStore::connect(file).value();
  auto list = store.list_connection_profiles();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // Three rows remain, and the replaced "a" appears once.
  EXPECT_EQ(names(*list), (std::vector<std::string>{"Alpha", "alpha2", "beta"}));
  // The untouched profile reloads equal in every field to the one built.
  EXPECT_EQ((*list)[2], profile("b", "beta"));

  auto a = store.get_connection_profile("a").value();
  ASSERT_TRUE(a.has_value());
  // The loaded profile carries the new created_at, while the created_at column below keeps the
  // first insert's time.
  EXPECT_EQ(a->created_at, at("2030-01-01T00:00:00Z"));
  EXPECT_EQ(a->engine(), EngineKind::Sqlite);
  // Timestamps are stored as RFC 3339 text with +00:00, and the .000001 fraction keeps all six
  // digits. engine follows the new Sqlite target, and read_only is stored as 1.
  EXPECT_EQ(column(file,
                   "SELECT created_at || ' ' || updated_at || ' ' || engine || ' ' || "
                   "environment || ' ' || read_only FROM connection_profiles WHERE id='a'"),
            std::vector<std::string>{
                "2024-05-01T10:00:00+00:00 2030-01-02T00:00:00.000001+00:00 sqlite development 1"});
  // An unknown id is a successful lookup of nullopt, not an error.
  EXPECT_EQ(store.get_connection_profile("missing").value(), std::nullopt);

  // Deleting an absent id also succeeds, so the second delete passes too.
  ASSERT_TRUE(store.delete_connection_profile("a").has_value());
  ASSERT_TRUE(store.delete_connection_profile("a").has_value());
  EXPECT_EQ(store.get_connection_profile("a").value(), std::nullopt);
}

// The first row that does not read ends a listing with that row's error: no partial list, and
// the row is neither skipped nor repaired, so it reads again (and fails again) the next time.
TEST(MetadataStore, AnUnreadableRowFailsItsListingWithItsError) {
  // message is compared whole unless prefix is set, which is needed for cut-short JSON, where the
  // parser's detail follows a fixed start.
  struct Case {
    const char* what;
    const char* json;  // the profile_json column, as SQL
    std::string message;
    bool prefix = false;
  };
  // Only the profile_json value differs between cases; the BLOB case fails on the column's type
  // before any decoding, and the other two fail in decoding.
  const std::vector<Case> cases = {
      {"JSON cut short", "'{\"id\":\"bad\",\"na'", "corrupt connection profile: ", true},
      {"a column of the wrong type", "X'7b7d'",
       "mismatched types; column `profile_json` holds BLOB, expected TEXT"},
      {"a field missing", "'{\"id\":\"bad\"}'", "corrupt connection profile: missing field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const auto file = tmp / "metadata.sqlite3";
    auto store = MetadataStore::connect(file).value();
    ASSERT_TRUE(store.upsert_connection_profile(profile("good1", "a")).has_value());
    ASSERT_TRUE(store.upsert_connection_profile(profile("good2", "d")).has_value());
    // The ten values fill the row by position, so this depends on the table's column count and
    // order. The name 'b' sorts between the good rows "a" and "d", which puts the bad row in the
    // middle of the listing.
    sql(file, fmt::format("INSERT INTO connection_profiles VALUES ('bad', 'b', 'postgres', "
                          "'local', '#000000', 0, 0, {}, 'x', 'x')",
                          c.json));
    // Two attempts show that the first failed listing neither cached nor repaired anything.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto list = store.list_connection_profiles();
      ASSERT_FALSE(list.has_value());
      EXPECT_EQ(list.error().code(), ErrorCode::Internal);
      if (c.prefix)
        EXPECT_TRUE(list.error().message().starts_with(c.message)) << list.error().message();
      else
        EXPECT_EQ(list.error().message(), c.message);
    }
    auto bad = store.get_connection_profile("bad");
    ASSERT_FALSE(bad.has_value());
    // Only the first eight characters must match, which still tells a decode failure from a type
    // mismatch.
    EXPECT_TRUE(bad.error().message().starts_with(c.message.substr(0, 8)));
    // A lookup of a good id never reads the bad row and succeeds.
    EXPECT_TRUE(store.get_connection_profile("good2").value().has_value());
    // Once the row is gone by raw SQL, the listing reads again, in name order.
    sql(file, "DELETE FROM connection_profiles WHERE id = 'bad'");
    EXPECT_EQ(names(store.list_connection_profiles().value()),
              (std::vector<std::string>{"a", "d"}));
  }

  // The same rule holds for SSH hosts: the planted '[]' fails with the decoder's length message,
  // wrapped as a corrupt SSH host.
  TempDir tmp;
  const auto file = tmp / "metadata.sqlite3";
  auto store = MetadataStore::connect(file).value();
  sql(file, "INSERT INTO ssh_hosts VALUES ('h-bad', 'x', '[]', 'x', 'x')");
  auto hosts = store.list_ssh_hosts();
  ASSERT_FALSE(hosts.has_value());
  EXPECT_EQ(hosts.error().message(),
            "corrupt SSH host: invalid length 0, expected struct SshHost with 8 elements");
}

TEST(MetadataStore, HistoryOrderFilterAndDetach) {
  TempDir tmp;
  const auto file = tmp / "metadata.sqlite3";
  {
    auto store = MetadataStore::connect(file).value();
    ASSERT_TRUE(store.upsert_connection_profile(profile("p1", "Main")).has_value());
    // Inserted out of time order; "other" names p2, which has no profile, so history does not
    // require its connection to exist.
    ASSERT_TRUE(store.insert_history_entry(entry("old", "p1", "2024-01-01T00:00:00Z")).has_value());
    ASSERT_TRUE(
        store.insert_history_entry(entry("new", "p1", "2024-03-01T00:00:00.25Z")).has_value());
    ASSERT_TRUE(
        store.insert_history_entry(entry("other", "p2", "2024-02-01T00:00:00Z")).has_value());
    // The entry has no connection, row count or duration, so the round trip of null columns is
    // checked.
    auto failed = entry("failed", std::nullopt, "2024-02-15T00:00:00Z");
    failed.status = HistoryStatus::Error;
    failed.error_message = "syntax error";
    failed.row_count.reset();
    failed.duration_ms.reset();
    ASSERT_TRUE(store.insert_history_entry(failed).has_value());
    // A repeated id fails with Internal instead of replacing the existing row.
    auto dup = store.insert_history_entry(entry("old", "p1", "2024-01-01T00:00:00Z"));
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().code(), ErrorCode::Internal);
  }
  auto store = MetadataStore::connect(file).value();
  auto all = store.list_history(std::nullopt, 100).value();
  // Newest first by executed_at, across all connections.
  EXPECT_EQ(ids(all), (std::vector<std::string>{"new", "failed", "other", "old"}));
  // The whole entry, including the 0.25 s fraction, reloads equal.
  EXPECT_EQ(all[0], entry("new", "p1", "2024-03-01T00:00:00.25Z"));
  EXPECT_EQ(all[1].error_message, "syntax error");
  EXPECT_EQ(all[1].row_count, std::nullopt);
  // The filter keeps only p1's entries, still newest first.
  EXPECT_EQ(ids(store.list_history("p1", 100).value()), (std::vector<std::string>{"new", "old"}));
  // The limit keeps the newest n; a limit of 0 gives an empty list, not an unlimited one.
  EXPECT_EQ(ids(store.list_history(std::nullopt, 2).value()),
            (std::vector<std::string>{"new", "failed"}));
  EXPECT_TRUE(store.list_history(std::nullopt, 0).value().empty());
  // History time text keeps three fraction digits here: .25 is written as .250.
  EXPECT_EQ(column(file, "SELECT executed_at FROM query_history WHERE id='new'"),
            std::vector<std::string>{"2024-03-01T00:00:00.250+00:00"});

  // Deleting the profile detaches its history instead of removing it. All four entries remain,
  // "new" (formerly p1) now has no connection_id, "other" keeps p2, and a p1 filter finds nothing.
  ASSERT_TRUE(store.delete_connection_profile("p1").has_value());
  EXPECT_TRUE(store.list_history("p1", 100).value().empty());
  auto after = store.list_history(std::nullopt, 100).value();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0].connection_id, std::nullopt);
  EXPECT_EQ(after[2].connection_id, "p2");

  // clear_history removes every entry.
  ASSERT_TRUE(store.clear_history().has_value());
  EXPECT_TRUE(store.list_history(std::nullopt, 100).value().empty());
}

TEST(MetadataStore, HistoryRowsThatDoNotRead) {
  struct Case {
    const char* id;
    const char* engine;
    const char* status;
    const char* executed_at;
    std::string message;  // empty: the row reads
  };
  // Each planted row has one bad field. engine and status must be exact lowercase names, so
  // "Postgres" is refused, and executed_at must parse as RFC 3339.
  const std::vector<Case> cases = {
      {"when", "mysql", "success", "yesterday",
       "invalid stored timestamp 'yesterday': input contains invalid characters"},
      {"status", "mysql", "done", "2024-01-02T00:00:00Z",
       "invalid stored value 'done': unknown variant, expected one of `success`, `error`, "
       "`cancelled`"},
      {"engine", "Postgres", "success", "2024-01-03T00:00:00Z",
       "invalid stored value 'Postgres': unknown variant, expected one of `postgres`, `mysql`, "
       "`sqlite`, `redis`, `mongodb`, `clickhouse`"},
      {"offset", "redis", "success", "2024-01-04T02:00:00+02:00", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir tmp;
    const auto file = tmp / "metadata.sqlite3";
    auto store = MetadataStore::connect(file).value();
    ASSERT_TRUE(store.insert_history_entry(entry("ok", "p", "2024-01-01T00:00:00Z")).has_value());
    // Only the four substituted values vary with the case; the other six stay fixed.
    sql(file, fmt::format("INSERT INTO query_history VALUES ('{}', NULL, 'n', '{}', 's', '{}', "
                          "NULL, NULL, NULL, '{}')",
                          c.id, c.engine, c.status, c.executed_at));
    auto list = store.list_history(std::nullopt, 10);
    if (c.message.empty()) {
      ASSERT_TRUE(list.has_value()) << list.error().message();
      EXPECT_EQ(ids(*list), (std::vector<std::string>{c.id, "ok"}));
      // 02:00 at +02:00 is 00:00 UTC, so the offset is applied on reading. Being later than "ok",
      // the row lists first.
      EXPECT_EQ((*list)[0].executed_at, at("2024-01-04T00:00:00Z"));
    } else {
      ASSERT_FALSE(list.has_value());
      EXPECT_EQ(list.error().message(), c.message);
      EXPECT_EQ(list.error().code(), ErrorCode::Internal);
      // Another connection's listing never meets the row.
      EXPECT_EQ(ids(store.list_history("p", 10).value()), (std::vector<std::string>{"ok"}));
    }
  }
}

TEST(MetadataStore, Preferences) {
  TempDir tmp;
  auto store = MetadataStore::connect(tmp / "m.sqlite3").value();
  // An unset key reads as nullopt, not as an error.
  EXPECT_EQ(store.get_preference("query.default_row_limit").value(), std::nullopt);
  // Defaults when nothing is stored: a row limit of 500, a timeout of 30000, theme "dark" and
  // provider "mock".
  EXPECT_EQ(prefs::row_limit_or_default(std::nullopt), 500u);
  EXPECT_EQ(prefs::timeout_ms_or_default(std::nullopt), 30000u);
  EXPECT_EQ(prefs::theme_or_default(std::nullopt), "dark");
  EXPECT_EQ(prefs::ai_provider_or_default(std::nullopt), "mock");

  struct Case {
    const char* stored;
    uint32_t row_limit;
  };
  // The row limit takes only plain unsigned decimal text that fits 32 bits, optionally after one
  // '+'. "+100" gives 100, "0" stays 0 rather than falling back, and 4294967295 is the largest
  // value. Signs, spaces, fractions, empty text and 4294967296 all give 500.
  const Case cases[] = {{"abc", 500},  {"-5", 500},   {"4294967296", 500},
                        {"", 500},     {" 100", 500}, {"100 ", 500},
                        {"1.5", 500},  {"+", 500},    {"++1", 500},
                        {"+100", 100}, {"0", 0},      {"4294967295", 4294967295u}};
  for (const auto& c : cases) {
    ASSERT_TRUE(store.set_preference("query.default_row_limit", c.stored).has_value());
    auto v = store.get_preference("query.default_row_limit").value();
    // The stored text comes back verbatim, even when the parser rejects it.
    ASSERT_EQ(v, c.stored);
    EXPECT_EQ(prefs::row_limit_or_default(v), c.row_limit) << "'" << c.stored << "'";
  }
  // The timeout accepts the full 64-bit range; one more than the maximum falls back to 30000.
  EXPECT_EQ(prefs::timeout_ms_or_default("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(prefs::timeout_ms_or_default("18446744073709551616"), 30000u);
}

TEST(MetadataStore, SshHosts) {
  TempDir tmp;
  const auto file = tmp / "m.sqlite3";
  auto store = MetadataStore::connect(file).value();
  // h has no user and uses key auth; g has user "root" and Auto auth, so both optional and variant
  // fields go through storage.
  SshHost h{"h1",
            "zeta",
            "10.0.0.1",
            22,
            std::nullopt,
            {SshAuthMethod::PrivateKey{"/k"}},
            at("2024-01-01T00:00:00Z"),
            at("2024-01-01T00:00:00Z")};
  SshHost g{"h2",
            "Gamma",
            "g",
            2222,
            "root",
            {SshAuthMethod::Auto{}},
            at("2024-01-01T00:00:00Z"),
            at("2024-01-01T00:00:00Z")};
  ASSERT_TRUE(store.upsert_ssh_host(h).has_value());
  ASSERT_TRUE(store.upsert_ssh_host(g).has_value());
  // Re-upserting h with a later created_at and a new port replaces its row.
  h.created_at = at("2025-01-01T00:00:00Z");
  h.port = 2200;
  ASSERT_TRUE(store.upsert_ssh_host(h).has_value());
  auto list = store.list_ssh_hosts().value();
  ASSERT_EQ(list.size(), 2u);
  // Ordered by name, "Gamma" before "zeta". h comes back with the 2025 created_at and the new
  // port, while its created_at column keeps the first insert's time.
  EXPECT_EQ(list[0], g);
  EXPECT_EQ(list[1], h);
  EXPECT_EQ(column(file, "SELECT created_at FROM ssh_hosts WHERE id='h1'"),
            std::vector<std::string>{"2024-01-01T00:00:00+00:00"});
  EXPECT_EQ(store.get_ssh_host("h1").value(), h);
  // As with profiles, deleting an absent host succeeds.
  ASSERT_TRUE(store.delete_ssh_host("h1").has_value());
  ASSERT_TRUE(store.delete_ssh_host("h1").has_value());
  EXPECT_EQ(store.get_ssh_host("h1").value(), std::nullopt);
}

// Two stores on one file (as two commands or two processes would be), several threads each:
// every write lands, none fails with "database is locked".
TEST(MetadataStore, ConcurrentWriters) {
  TempDir tmp;
  const auto file = tmp / "m.sqlite3";
  auto first = MetadataStore::connect(file).value();
  auto second = MetadataStore::connect(file).value();
  // 8 threads times 25 rounds give 200 history ids that all differ, but every thread upserts the
  // same profiles p0 to p24 and overwrites one preference, so writes to the same rows collide.
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex error_mutex;
  {
    // Each jthread joins when the vector leaves this block, so the checks below run only after
    // every thread has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Odd threads use first and even threads use second; both are shared by const reference,
        // so these writes are callable on a const store.
        const auto& store = t % 2 ? first : second;
        for (int i = 0; i < kEach; ++i) {
          auto e = entry(fmt::format("e{}-{}", t, i), "p", "2024-01-01T00:00:00Z");
          auto r1 = store.insert_history_entry(e);
          auto r2 = store.upsert_connection_profile(profile(fmt::format("p{}", i), "n"));
          auto r3 = store.set_preference("ui.theme", fmt::format("t{}", t));
          // Every failed result is counted, and only the first message is kept, under the mutex,
          // for the failure report.
          for (const auto* r : {&r1, &r2, &r3}) {
            if (r->has_value()) continue;
            ++failures;
            std::lock_guard lock(error_mutex);
            if (first_error.empty()) first_error = r->error().message();
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0) << first_error;
  // All 200 entries are listed through one store; a limit of 1000 leaves room.
  EXPECT_EQ(first.list_history(std::nullopt, 1000).value().size(),
            static_cast<size_t>(kThreads * kEach));
  // Read through the other store: both see the same file, with the 25 distinct profiles.
  EXPECT_EQ(second.list_connection_profiles().value().size(), static_cast<size_t>(kEach));
}

TEST(MetadataStore, OpeningFailures) {
  TempDir tmp;
  {
    // 4096 bytes of text are no SQLite header, so connect fails with SQLite's own message.
    std::ofstream(tmp / "not-a-db") << std::string(4096, 'x');
    auto r = MetadataStore::connect(tmp / "not-a-db");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::Internal);
    EXPECT_EQ(r.error().message(), "file is not a database");
  }
  {
    std::ofstream(tmp / "plain-file") << "x";
    // The path passes through a regular file, so creating the folders fails with the system's "Not
    // a directory".
    auto r = MetadataStore::connect(tmp / "plain-file/sub/metadata.sqlite3");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "could not create app data directory: Not a directory");
  }
  if (::geteuid() != 0) {  // root writes through any mode
    // Read and execute but no write: the message names the folder and the two side files, then
    // gives SQLite's open error in parentheses.
    std::filesystem::create_directory(tmp / "ro");
    std::filesystem::permissions(
        tmp / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto r = MetadataStore::connect(tmp / "ro/metadata.sqlite3");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              fmt::format("the data folder {} is not writable (Permission denied), but SQLite "
                          "keeps the files metadata.sqlite3-wal and metadata.sqlite3-shm beside "
                          "metadata.sqlite3 in it: make the folder writable for this user (unable "
                          "to open database file: Permission denied)",
                          (tmp / "ro").string()));
    // Owner permissions are restored after the check.
    std::filesystem::permissions(tmp / "ro", std::filesystem::perms::owner_all);
  }
}

// Returns -1 when stat fails, which the tests read as "the file does not exist".
off_t size_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// SQLite names the log by appending "-wal" to the database path.
std::filesystem::path wal_of(const std::filesystem::path& p) {
  return p.string() + "-wal";
}

// The store file copied alone, as a backup or sync tool that knows nothing of SQLite copies it.
std::vector<std::string> profile_names_in_a_copy_of(const std::filesystem::path& file) {
  // The copy lands in its own folder with no log beside it, so only what a checkpoint moved into
  // the main file is visible.
  TempDir copy;
  std::filesystem::copy_file(file, copy / "metadata.sqlite3");
  return column(copy / "metadata.sqlite3", "SELECT name FROM connection_profiles ORDER BY name");
}

TEST(MetadataStore, CheckpointLeavesTheFileWholeOnItsOwn) {
  TempDir tmp;
  const auto file = tmp / "metadata.sqlite3";
  auto store = MetadataStore::connect(file).value();
  for (auto [id, name] : {std::pair{"a", "alpha"}, {"b", "beta"}})
    ASSERT_TRUE(store.upsert_connection_profile(profile(id, name)).has_value());
  // Until then the profiles live in the write-ahead log.
  EXPECT_TRUE(profile_names_in_a_copy_of(file).empty());
  // Within the 2 s budget the log is moved into the main file and cut to zero length; the log file
  // itself stays.
  auto done = store.checkpoint(std::chrono::seconds(2));
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(profile_names_in_a_copy_of(file), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(size_of(wal_of(file)), 0);
  // The store goes on working, and a later checkpoint takes the later writes.
  ASSERT_TRUE(store.upsert_connection_profile(profile("c", "gamma")).has_value());
  ASSERT_TRUE(store.checkpoint(std::chrono::seconds(2)).has_value());
  EXPECT_EQ(profile_names_in_a_copy_of(file), (std::vector<std::string>{"alpha", "beta", "gamma"}));

  // A writer that holds the store (work still running at the exit) is waited for only so long.
  {
    // A raw connection takes the write lock with BEGIN IMMEDIATE and keeps it, so the checkpoint
    // cannot finish; with a 200 ms budget it fails instead of blocking.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; INSERT INTO ui_preferences VALUES ('k', 'v')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto held = store.checkpoint(std::chrono::milliseconds(200));
    ASSERT_FALSE(held.has_value());
    EXPECT_TRUE(held.error().message().starts_with(
        "the write-ahead log was not moved into the store file: "))
        << held.error().message();
    // The rollback and close release the lock before the next step.
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
  }

  // A file another program cut to nothing is not written into: that would leave a damaged
  // database, and the next start refuses the pair as it is.
  ASSERT_TRUE(store.upsert_connection_profile(profile("d", "delta")).has_value());
  // The new write sits in the log; the main file is then cut to zero from outside, and the
  // checkpoint refuses, leaving both sizes unchanged.
  const off_t log = size_of(wal_of(file));
  ASSERT_GT(log, 0);
  ASSERT_EQ(::truncate(file.c_str(), 0), 0);
  auto refused = store.checkpoint(std::chrono::seconds(2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            fmt::format("the store file {} was cut to nothing by another program; its "
                        "write-ahead log is kept as it is",
                        file.string()));
  EXPECT_EQ(size_of(file), 0);
  EXPECT_EQ(size_of(wal_of(file)), log);
}

// A store file cut to nothing beside a log that still holds the last writes: SQLite would take
// the empty file for a new database and throw the log away.
TEST(MetadataStore, AnEmptiedStoreBesideItsLogIsRefusedAndLeftAsItIs) {
  TempDir tmp, copy;
  const auto file = tmp / "metadata.sqlite3";
  auto store = MetadataStore::connect(file).value();
  ASSERT_TRUE(store.upsert_connection_profile(profile("a", "alpha")).has_value());
  const auto copied = copy / "metadata.sqlite3";
  // Copying the file and its log together gives a consistent pair.
  std::filesystem::copy_file(file, copied);
  std::filesystem::copy_file(wal_of(file), wal_of(copied));
  // The pair as it stands opens with everything in it.
  EXPECT_EQ(names(MetadataStore::connect(copied).value().list_connection_profiles().value()),
            std::vector<std::string>{"alpha"});

  // The database and shared-memory files are removed and the log is copied again;
  // overwrite_existing covers both a log left behind by that open and none.
  std::filesystem::remove(copied);
  std::filesystem::remove(copied.string() + "-shm");
  std::filesystem::copy_file(wal_of(file), wal_of(copied),
                             std::filesystem::copy_options::overwrite_existing);
  std::ofstream(copied).close();  // the emptied file
  const off_t log = size_of(wal_of(copied));
  ASSERT_GT(log, 0);
  // connect refuses and names both files and the log's size in bytes; afterwards both files keep
  // their sizes.
  auto r = MetadataStore::connect(copied);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::Internal);
  EXPECT_EQ(r.error().message(),
            fmt::format("the store file {} is empty while its write-ahead log {} holds {} bytes: "
                        "the store file was cut short by another program. Both files were left "
                        "as they are; restore metadata.sqlite3 from a backup, or move both files "
                        "away to start with an empty store",
                        copied.string(), wal_of(copied).string(), log));
  EXPECT_EQ(size_of(copied), 0);
  EXPECT_EQ(size_of(wal_of(copied)), log);
}

// Runs `f` as the user nobody when the test runs as root (who writes through any mode), in a
// child process; its answer comes back through a pipe.
std::string as_unprivileged(const std::function<std::string()>& f) {
  // Not root: the permission bits already apply, so f runs in this process.
  if (::geteuid() != 0) return f();
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  // The group is dropped before the user, because once the user is unprivileged it can no longer
  // change its group; if either drop fails, the child exits with 3 and the answer stays empty.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
    const std::string answer = f();
    // The child ends with _exit, so destructors and exit handlers copied from the parent do not
    // run in it.
    [[maybe_unused]] auto n = ::write(fds[1], answer.data(), answer.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

// The folder holds the store file, writable, but no room for SQLite's side files.
TEST(MetadataStore, AFolderThatCannotHoldTheSideFilesIsNamed) {
  TempDir tmp;
  const auto dir = tmp / "data";
  const auto file = dir / "metadata.sqlite3";
  {
    // The store is created and closed while the folder is writable, so the file exists without
    // side files.
    auto store = MetadataStore::connect(file).value();
    ASSERT_TRUE(store.set_preference("ui.theme", "light").has_value());
  }
  ASSERT_EQ(size_of(wal_of(file)), -1);  // the last connection to go took the log with it
  // As root, the folder and file go to the user the child runs as, so the file stays writable
  // while the folder below is not.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  // Read and execute only: the store file can be opened, but no -wal or -shm file can be created
  // beside it.
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  const std::string text = as_unprivileged([&] {
    auto r = MetadataStore::connect(file);
    // The child returns "opened" on success, otherwise the error text.
    return r ? std::string("opened") : r.error().message();
  });
  ::chmod(dir.c_str(), 0700);
  // SQLite's own words close it ("attempt to write a readonly database" here).
  EXPECT_TRUE(text.starts_with(fmt::format(
      "the data folder {} is not writable (Permission denied), but SQLite keeps the files "
      "metadata.sqlite3-wal and metadata.sqlite3-shm beside metadata.sqlite3 in it: make the "
      "folder writable for this user (",
      dir.string())))
      << text;
  // Writable again, it opens as before.
  auto store = MetadataStore::connect(file);
  // Once writable again, the same file opens with the earlier preference intact.
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(store->get_preference("ui.theme").value(), "light");
}

}  // namespace
}  // namespace quorvane::metadata
