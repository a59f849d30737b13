#pragma once
// MetadataStore: the client's local database "metadata.sqlite3" in the application data
// directory. It keeps the saved connection profiles and SSH hosts (each stored whole as its
// JSON text), the query history (column by column) and the user's preferences (key/value
// text). Secrets never go here: they live in the credential store (secrets.h).
//
// The store owns the schema and every SQL text; callers never write SQL against the file. All
// values are bound as parameters.
//
// Thread-safe and cheap to copy: copies share one pool of at most 4 SQLite connections (WAL
// journal, busy time-out on every connection, so concurrent writers wait instead of failing
// with "database is locked"). Operations block the calling thread; call them from runtime
// tasks. No operation uses a transaction. Every failure is an AppError of code internal whose
// message has passed redact_secrets.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "metadata/models.h"

namespace quorvane::metadata {

template <class T>
using StoreResult = std::expected<T, AppError>;

class StorePool;

class MetadataStore {
 public:
  // Creates the missing parent directories of `path` (mode 0700), opens the file or creates it
  // (mode 0600), builds the pool and runs migrate(). Fails with "could not create app data
  // directory: {reason}"; with "the store file {path} is empty while its write-ahead log
  // {path}-wal holds {n} bytes: ..." when another program cut the file to nothing (neither file
  // is touched: SQLite would take the empty file for a new database and drop the log); with
  // "the data folder {dir} is not writable ({reason}), but SQLite keeps the files ...-wal and
  // ...-shm beside ... in it: make the folder writable for this user ({SQL client's text})"
  // when the folder is the reason the file cannot be opened; else the SQL client's text (a file
  // that cannot be opened or is not a database).
  static StoreResult<MetadataStore> connect(const std::filesystem::path& path);

  // Moves what the write-ahead log holds into the store file and empties the log, so that the
  // file alone is whole (a backup that copies only it loses nothing). For the end of the
  // process; statements still running go on, and what they write later is in the log again,
  // read back at the next start. Waits at most about `wait` for a writer to finish. Fails, and
  // changes nothing, when the store file was cut to nothing by another program (moving the log
  // into it would leave a damaged database, and the next start refuses the pair as it stands);
  // else with the SQL client's text.
  StoreResult<void> checkpoint(std::chrono::milliseconds wait) const;

  // The five schema statements (CREATE ... IF NOT EXISTS): creates what is missing and changes
  // nothing in tables that already exist.
  StoreResult<void> migrate() const;

  // By name without regard to case.
  StoreResult<std::vector<ConnectionProfile>> list_connection_profiles() const;
  // nullopt when no row has the id; a row that does not read fails with
  // "corrupt connection profile: {reader's text}".
  StoreResult<std::optional<ConnectionProfile>> get_connection_profile(std::string_view id) const;
  // Whether a row has the id, even one whose profile no longer reads, and its creation time
  // when that reads (nullopt inside when it does not).
  StoreResult<std::optional<std::optional<Timestamp>>> connection_profile_created_at(
      std::string_view id) const;
  // Inserts, or updates every column but id and created_at. Timestamps are stored as given.
  StoreResult<void> upsert_connection_profile(const ConnectionProfile& profile) const;
  // Deletes the row, then detaches its history rows (connection_id NULL). Two statements, not
  // atomic; an id without a row is no error.
  StoreResult<void> delete_connection_profile(std::string_view id) const;

  // Fails on an existing id (the SQL client's text).
  StoreResult<void> insert_history_entry(const QueryHistoryEntry& entry) const;
  // At most `limit` entries, newest executed_at first (ties in no defined order); with a
  // connection id only that connection's entries.
  StoreResult<std::vector<QueryHistoryEntry>> list_history(
      const std::optional<std::string>& connection_id, uint32_t limit) const;
  StoreResult<void> clear_history() const;

  // nullopt when the key was never written; defaults are the readers' (see prefs below).
  StoreResult<std::optional<std::string>> get_preference(std::string_view key) const;
  // Inserts or replaces the value of the key.
  StoreResult<void> set_preference(std::string_view key, std::string_view value) const;

  StoreResult<std::vector<SshHost>> list_ssh_hosts() const;
  StoreResult<std::optional<SshHost>> get_ssh_host(std::string_view id) const;
  // Inserts, or updates name, host_json and updated_at only.
  StoreResult<void> upsert_ssh_host(const SshHost& host) const;
  StoreResult<void> delete_ssh_host(std::string_view id) const;

 private:
  explicit MetadataStore(std::shared_ptr<StorePool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<StorePool> pool_;
};

// The texts of the enum columns: the enum written as a JSON string, and read back with the
// enum's JSON reader ("invalid stored value '{text}': {reader's text}" on failure).
std::string enum_to_string(EngineKind value);
std::string enum_to_string(Environment value);
std::string enum_to_string(HistoryStatus value);

// The preferences the store keeps, with the defaults their readers apply when a key is absent
// or its value unusable.
namespace prefs {
inline constexpr std::string_view kTheme = "ui.theme";
inline constexpr std::string_view kDefaultTheme = "dark";
inline constexpr std::string_view kDefaultRowLimit = "query.default_row_limit";
inline constexpr uint32_t kDefaultRowLimitValue = 500;
inline constexpr std::string_view kTimeoutMs = "query.timeout_ms";
inline constexpr uint64_t kDefaultTimeoutMs = 30000;
inline constexpr std::string_view kAiProvider = "ai.provider";
inline constexpr std::string_view kDefaultAiProvider = "mock";
inline constexpr std::string_view kAiBaseUrl = "ai.base_url";
inline constexpr std::string_view kAiModel = "ai.model";  // base URL and model default to ""

// Plain unsigned decimal of the width: an optional leading "+", then digits only. Anything
// else (empty, a sign "-", blanks, a fraction, a value beyond the width) is nullopt.
std::optional<uint32_t> parse_u32(std::string_view text);
std::optional<uint64_t> parse_u64(std::string_view text);

// The stored text, or the default when absent; the numbers fall back to their defaults also
// when the stored text does not parse. The theme is the stored text exactly (empty included).
std::string theme_or_default(const std::optional<std::string>& stored);
uint32_t row_limit_or_default(const std::optional<std::string>& stored);
uint64_t timeout_ms_or_default(const std::optional<std::string>& stored);
std::string ai_provider_or_default(const std::optional<std::string>& stored);
}  // namespace prefs

}  // namespace quorvane::metadata
