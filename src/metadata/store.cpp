/*
 * Keeps the app's own records (saved connection profiles, query history, interface preferences and
 * SSH hosts) in one SQLite file, reached through a pool of connections. Opening creates the data
 * folder and file with owner-only modes, refuses a store file that was emptied beside a non-empty
 * write-ahead log, opens pooled connections in WAL mode and then creates the tables. Every
 * operation passes SQL and bound parameters to StorePool::exec, which leases a connection and runs
 * the statement, with a callback reading each row by column name. Profiles and hosts are stored as
 * JSON text beside a few plain columns, and any row that does not read fails the whole call rather
 * than being skipped. Preference helpers at the end turn stored text into typed values, falling
 * back to defaults.
 */
#include "metadata/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <utility>
#include <variant>

#include "connectors/pool.h"
#include "json/json_parse.h"

namespace quorvane::metadata {

// ---- Connections and statements ------------------------------------------------------------

namespace {

// Long enough for any statement of ours to finish on a busy machine; a writer that waits
// longer reports "database is locked" rather than hanging.
constexpr int kBusyTimeoutMs = 10'000;

// One open SQLite connection; closing it is the destructor's.
class SqliteConn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  // Moving leaves the source holding null, so only one object ever closes a given handle.
  SqliteConn(SqliteConn&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  // Closes the handle this object already holds before taking the other one; otherwise that
  // connection would stay open with no owner.
  SqliteConn& operator=(SqliteConn&& o) noexcept {
    if (this != &o) {
      close();
      db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
  }
  ~SqliteConn() { close(); }
  sqlite3* get() const { return db_; }

 private:
  // Setting the pointer to null after closing makes a second call, such as the destructor after a
  // move-assignment, do nothing.
  void close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  sqlite3* db_ = nullptr;
};

using Pool = connectors::ConnectionPool<SqliteConn>;
using Bind = std::variant<std::nullptr_t, std::string_view, int64_t>;

// Wraps a plain message as a StoreError; every SQL and decoding failure in this file reaches
// callers through it.
AppError store_error(std::string text) {
  return AppError::from(StoreError{std::move(text)});
}

// Owns one prepared statement and finalizes it when it goes out of scope, so each early return in
// run releases the statement; copying is deleted so it is finalized once.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
  }
  // Gives sqlite3_prepare_v2 the address to write the new statement into.
  sqlite3_stmt** out() { return &stmt_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// The current row, read by column name.
class Row {
 public:
  // Holds a reference to the caller's name-to-index map and the live statement, so a Row is only
  // valid inside the row callback of the run that made it.
  Row(sqlite3_stmt* s, const std::map<std::string, int, std::less<>>& cols) : s_(s), cols_(cols) {}

  // Accepts only a column whose current value is TEXT; NULL, INTEGER and the other types give a
  // mismatch message rather than being converted.
  std::expected<std::string, std::string> text(std::string_view name) const {
    auto i = index(name);
    if (!i) return std::unexpected(i.error());
    const int type = sqlite3_column_type(s_, *i);
    if (type != SQLITE_TEXT) return std::unexpected(mismatch(name, type, "TEXT"));
    // An empty text value can come back as a null pointer; the byte count then builds an empty
    // string, and for other values it keeps any embedded zero bytes.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, *i));
    return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s_, *i)));
  }
  // NULL reads as an empty optional; any other value goes through text, so a non-NULL, non-TEXT
  // value is still an error.
  std::expected<std::optional<std::string>, std::string> optional_text(
      std::string_view name) const {
    auto i = index(name);
    if (!i) return std::unexpected(i.error());
    if (sqlite3_column_type(s_, *i) == SQLITE_NULL) return std::optional<std::string>{};
    auto t = text(name);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>{std::move(*t)};
  }
  // NULL reads as an empty optional, an INTEGER as its 64-bit value, and any other type as a
  // mismatch error.
  std::expected<std::optional<int64_t>, std::string> optional_integer(std::string_view name) const {
    auto i = index(name);
    if (!i) return std::unexpected(i.error());
    const int type = sqlite3_column_type(s_, *i);
    if (type == SQLITE_NULL) return std::optional<int64_t>{};
    if (type != SQLITE_INTEGER) return std::unexpected(mismatch(name, type, "INTEGER"));
    return std::optional<int64_t>{sqlite3_column_int64(s_, *i)};
  }

 private:
  // A name missing from the result set, for example one not listed in a SELECT, gives an error
  // instead of reading a wrong column.
  std::expected<int, std::string> index(std::string_view name) const {
    auto it = cols_.find(name);
    if (it == cols_.end())
      return std::unexpected(fmt::format("no column found for name: {}", name));
    return it->second;
  }
  // The table follows SQLite's type codes 1 to 5; any other code is reported as unknown.
  static std::string mismatch(std::string_view name, int type, std::string_view expected) {
    static constexpr const char* kTypes[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
    return fmt::format("mismatched types; column `{}` holds {}, expected {}", name,
                       type >= 1 && type <= 5 ? kTypes[type] : "unknown", expected);
  }
  sqlite3_stmt* s_;
  const std::map<std::string, int, std::less<>>& cols_;
};

// Runs one statement with its parameters; `on_row` sees every result row and may stop the
// statement by returning false.
std::expected<void, std::string> run(sqlite3* db, std::string_view sql,
                                     std::initializer_list<Bind> binds,
                                     const std::function<bool(const Row&)>& on_row = {}) {
  // The length is passed with the text, so the SQL view need not end in a zero byte; a prepare
  // failure returns SQLite's message for this connection.
  Statement stmt;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), stmt.out(), nullptr) !=
      SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  // SQLite numbers parameters from 1, in the order the binds are listed.
  int i = 1;
  for (const auto& b : binds) {
    int rc = SQLITE_OK;
    // SQLITE_TRANSIENT makes SQLite copy the text at bind time, so the views may point at
    // temporaries that end before the statement runs.
    if (const auto* s = std::get_if<std::string_view>(&b))
      // NOLINTNEXTLINE(performance-no-int-to-ptr): SQLITE_TRANSIENT, SQLite's -1 as a pointer
      rc = sqlite3_bind_text64(stmt.get(), i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else if (const auto* n = std::get_if<int64_t>(&b))
      rc = sqlite3_bind_int64(stmt.get(), i, *n);
    else
      rc = sqlite3_bind_null(stmt.get(), i);
    if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(db)));
    ++i;
  }
  // Built once per statement; when two result columns share a name, emplace keeps the first one's
  // index.
  std::map<std::string, int, std::less<>> cols;
  for (int c = 0; c < sqlite3_column_count(stmt.get()); ++c)
    cols.emplace(sqlite3_column_name(stmt.get(), c), c);
  // Steps until SQLITE_DONE, or stops early with success when the callback returns false; any
  // other step result becomes SQLite's error message.
  while (true) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(db)));
    if (on_row && !on_row(Row(stmt.get(), cols))) return {};
  }
}

}  // namespace

// The pool behind every copy of a MetadataStore.
class StorePool {
 public:
  // Keeps the file path beside the pool so checkpoint can open its own connection to the same
  // file.
  StorePool(std::shared_ptr<Pool> pool, std::filesystem::path path)
      : pool_(std::move(pool)), path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // Runs `sql` on one pooled connection; SQL errors become store errors.
  StoreResult<void> exec(std::string_view sql, std::initializer_list<Bind> binds,
                         const std::function<bool(const Row&)>& on_row = {}) {
    // A failure to get a connection becomes a store error, the same as a failed statement.
    auto lease = pool_->acquire_text();
    if (!lease) return std::unexpected(store_error(std::move(lease.error())));
    auto r = run((*lease)->get(), sql, binds, on_row);
    if (!r) return std::unexpected(store_error(std::move(r.error())));
    return {};
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::filesystem::path path_;
};

// ---- Opening -------------------------------------------------------------------------------

namespace {

// Each statement is written over several literals.
// NOLINTBEGIN(bugprone-suspicious-missing-comma): adjacent literals are one statement
constexpr std::string_view kSchema[] = {
    "CREATE TABLE IF NOT EXISTS connection_profiles ("
    "id TEXT PRIMARY KEY, name TEXT NOT NULL, engine TEXT NOT NULL, environment TEXT NOT NULL, "
    "color TEXT NOT NULL, read_only INTEGER NOT NULL, ai_enabled INTEGER NOT NULL, "
    "profile_json TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS query_history ("
    "id TEXT PRIMARY KEY, connection_id TEXT, connection_name TEXT NOT NULL, "
    "engine TEXT NOT NULL, statement TEXT NOT NULL, status TEXT NOT NULL, error_message TEXT, "
    "row_count INTEGER, duration_ms INTEGER, executed_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_query_history_connection ON query_history(connection_id)",
    "CREATE TABLE IF NOT EXISTS ui_preferences (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS ssh_hosts ("
    "id TEXT PRIMARY KEY, name TEXT NOT NULL, host_json TEXT NOT NULL, "
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
};
// NOLINTEND(bugprone-suspicious-missing-comma)

// mkdir -p with mode 0700 for every directory it creates; existing ones are left as they are.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  // Builds the path one component at a time: for "/a/b" it tries "/", then "/a", then "/a/b".
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // The mode 0700 is still reduced by the process umask; a directory that already existed keeps
    // its own mode.
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    // EEXIST is accepted only when the existing entry is a directory.
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // When a plain file stands where a directory is needed, the message reads as ENOTDIR rather
    // than EEXIST, which names the real problem.
    return std::unexpected(std::string(std::strerror(err == EEXIST ? ENOTDIR : err)));
  }
  return {};
}

// The file holds the connection details of the user's servers: only its owner may read it.
// SQLite gives the -wal and -shm files the mode of the database file.
std::expected<void, std::string> create_private_file(const std::filesystem::path& path) {
  // Creating the file here, rather than letting SQLite create it, fixes its mode at 0600 from the
  // start (less any umask bits).
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(fmt::format("unable to open database file: {}", std::strerror(errno)));
  struct stat st {};
  // An existing file is only tightened when this user owns it and it grants group or other bits:
  // mode 0644 becomes 0600, while a file owned by someone else is left alone.
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0077) != 0)
    ::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
  return {};
}

// Factory the pool calls for each new connection; each connection gets the busy timeout and WAL
// mode before it is handed out.
connectors::OpenResult<SqliteConn> open_connection(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Wrapping the handle before checking rc means a handle SQLite returns with a failed open is
  // still closed on the error path.
  SqliteConn conn(raw);
  // With a handle, its own message is more specific; without one, only the generic text for the
  // code is available.
  if (rc != SQLITE_OK)
    return connectors::OpenResult<SqliteConn>::fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // Reading the journal mode reads the file header: a file that is not a database fails here.
  if (auto r = run(raw, "PRAGMA journal_mode=WAL", {}); !r)
    return connectors::OpenResult<SqliteConn>::fail(std::move(r.error()));
  return connectors::OpenResult<SqliteConn>::ok(std::move(conn));
}

// Appends the suffix to the whole file name: "store.db" with "-wal" gives "store.db-wal".
std::filesystem::path side_file(const std::filesystem::path& store, std::string_view suffix) {
  return std::filesystem::path(store.string() + std::string(suffix));
}

// The sizes of the store file and its write-ahead log (-1 when a file does not exist).
std::pair<off_t, off_t> store_and_log_sizes(const std::filesystem::path& path) {
  struct stat st {};
  // Any stat failure, not just a missing file, reads as -1.
  const off_t store = ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  const off_t log = ::stat(side_file(path, "-wal").c_str(), &st) == 0 ? st.st_size : -1;
  return {store, log};
}

// A store file another program cut to nothing, beside a log that still holds its last writes:
// SQLite would open the empty file as a new database and drop the log.
std::optional<std::string> emptied_store_problem(const std::filesystem::path& path) {
  const auto [store, log] = store_and_log_sizes(path);
  // A missing store (-1), a store with content, or a log that is missing or empty is not this
  // problem: only an empty store beside a log with bytes is.
  if (store != 0 || log <= 0) return std::nullopt;
  return fmt::format(
      "the store file {} is empty while its write-ahead log {} holds {} bytes: the store file was "
      "cut short by another program. Both files were left as they are; restore {} from a backup, "
      "or move both files away to start with an empty store",
      path.string(), side_file(path, "-wal").string(), log, path.filename().string());
}

// SQLite keeps the store's -wal and -shm beside it: a folder this user cannot write makes
// every opening fail, with a text that names neither.
std::optional<std::string> unwritable_folder_problem(const std::filesystem::path& path,
                                                     std::string_view sqlite_text) {
  // A bare file name lives in the current directory, so that is the folder checked.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  // Needs both write and search permission, since SQLite creates and removes files in the folder.
  if (::access(dir.c_str(), W_OK | X_OK) == 0) return std::nullopt;
  const std::string why = std::strerror(errno);
  const std::string name = path.filename().string();
  return fmt::format(
      "the data folder {} is not writable ({}), but SQLite keeps the files {}-wal and {}-shm "
      "beside {} in it: make the folder writable for this user ({})",
      dir.string(), why, name, name, name, sqlite_text);
}

// Prefers the folder message when the folder is unwritable, because SQLite's own text does not
// point there; otherwise SQLite's text is kept unchanged.
AppError opening_error(const std::filesystem::path& path, std::string sqlite_text) {
  if (auto folder = unwritable_folder_problem(path, sqlite_text))
    return store_error(std::move(*folder));
  return store_error(std::move(sqlite_text));
}

}  // namespace

// Steps run in a fixed order: folders, the emptied-store check, the private file, the pool, then
// the schema; any failure returns without going further.
StoreResult<MetadataStore> MetadataStore::connect(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto r = create_private_dirs(path.parent_path()); !r)
      return std::unexpected(AppError(
          ErrorCode::Internal, fmt::format("could not create app data directory: {}", r.error())));
  }
  // This check runs before anything opens the file, because a SQLite connection would treat the
  // empty file as a new database and drop the log.
  if (auto problem = emptied_store_problem(path)) return std::unexpected(store_error(*problem));
  // A file that cannot be created or opened may be caused by the folder, so the error goes through
  // opening_error.
  if (auto r = create_private_file(path); !r)
    return std::unexpected(opening_error(path, std::move(r.error())));
  // The path is copied into the factory so the pool can open further connections after this call
  // returns.
  auto pool = Pool::open([p = path.string()] { return open_connection(p); });
  if (!pool) return std::unexpected(opening_error(path, std::move(pool.error())));
  MetadataStore store(std::make_shared<StorePool>(std::move(*pool), path));
  // The first writes happen in migrate, so an unwritable folder can show up only here even when
  // opening worked.
  if (auto r = store.migrate(); !r) {
    if (auto folder = unwritable_folder_problem(path, r.error().message()))
      return std::unexpected(store_error(std::move(*folder)));
    return std::unexpected(std::move(r.error()));
  }
  return store;
}

// Moves the write-ahead log into the store file and empties it, waiting up to `wait` for other
// connections; it succeeds only if the log ends at zero bytes.
StoreResult<void> MetadataStore::checkpoint(std::chrono::milliseconds wait) const {
  const auto& path = pool_->path();
  const auto [store, log] = store_and_log_sizes(path);
  // Refuses the same emptied-store case as connect, so the checkpoint cannot drop the log that
  // holds the last writes.
  if (store == 0 && log > 0) {
    return std::unexpected(store_error(fmt::format(
        "the store file {} was cut to nothing by another program; its write-ahead log is kept "
        "as it is",
        path.string())));
  }
  sqlite3* raw = nullptr;
  // Opens without SQLITE_OPEN_CREATE, so a store file that is missing fails here rather than being
  // created empty.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  SqliteConn conn(raw);
  if (rc != SQLITE_OK)
    return std::unexpected(store_error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  // The caller's wait becomes the busy timeout for both statements on this connection.
  sqlite3_busy_timeout(raw, static_cast<int>(wait.count()));
  // A connection learns that the file is in WAL mode, and opens its log, only once it reads
  // from it: until then a checkpoint has nothing to move.
  bool busy = true;
  // Any read of the schema works; a failure here skips the checkpoint and is reported below.
  auto r = run(raw, "SELECT count(*) FROM sqlite_master", {});
  if (r) {
    r = run(raw, "PRAGMA wal_checkpoint(TRUNCATE)", {}, [&](const Row& row) {
      auto blocked = row.optional_integer("busy");
      // The first result column says whether the checkpoint was blocked: 0 means it finished,
      // while a missing column, a NULL or any non-zero value counts as busy.
      busy = !blocked || blocked->value_or(1) != 0;
      return false;
    });
  }
  // A finished checkpoint that still leaves log bytes, for example because another connection
  // wrote after it, also counts as busy.
  if (r && !busy && store_and_log_sizes(path).second > 0) busy = true;
  if (!r || busy) {
    return std::unexpected(
        store_error(fmt::format("the write-ahead log was not moved into the store file: {}",
                                r ? std::string("the store was busy") : r.error())));
  }
  return {};
}

// Runs each schema statement in order and stops at the first failure; IF NOT EXISTS lets this run
// on every opening without touching existing tables.
StoreResult<void> MetadataStore::migrate() const {
  for (auto sql : kSchema)
    if (auto r = pool_->exec(sql, {}); !r) return r;
  return {};
}

// ---- Conversions of stored values ----------------------------------------------------------

namespace {
template <class E>
std::string write_enum_text(E value) {
  // Writes the value with its JSON writer and reads the result back as a string, so a value
  // written as a quoted JSON string is stored without its quotes or escapes.
  json::JsonOut out;
  write_json(out, value);
  // Every enum of the store writes as a JSON string.
  return Json::parse(out.take()).get<std::string>();
}
}  // namespace

std::string enum_to_string(EngineKind value) {
  return write_enum_text(value);
}
std::string enum_to_string(Environment value) {
  return write_enum_text(value);
}
std::string enum_to_string(HistoryStatus value) {
  return write_enum_text(value);
}

namespace {

template <class E, class Reader>
std::expected<E, std::string> string_to_enum(const std::string& text, Reader reader) {
  // The stored text is named once, at the front; the reader's own words need not repeat it.
  json::ValuesHidden hidden;
  // The reader is the same one used for JSON input, so stored text is checked against the same set
  // of accepted values.
  auto e = reader(Json(text));
  if (!e) return std::unexpected(fmt::format("invalid stored value '{}': {}", text, e.error()));
  return *e;
}

std::expected<Timestamp, std::string> stored_timestamp(const std::string& text) {
  auto t = parse_rfc3339(text);
  if (!t) return std::unexpected(fmt::format("invalid stored timestamp '{}': {}", text, t.error()));
  return *t;
}

template <class T, class Reader>
std::expected<T, std::string> parse_json_column(const std::string& text, Reader reader,
                                                std::string_view what) {
  // Two failures are told apart: text that is not JSON and JSON of the wrong shape; both start
  // with "corrupt" and the kind of record.
  auto j = json::parse_json_text(text);
  if (!j)
    return std::unexpected(
        fmt::format("corrupt {}: {}", what, json::stored_failure_text(j.error())));
  json::ValuesHidden hidden;
  auto v = reader(*j);
  if (!v) return std::unexpected(fmt::format("corrupt {}: {}", what, v.error()));
  return std::move(*v);
}

// Reads the columns by name, so the SELECT * column order does not matter; the first column that
// is missing, of the wrong type or unreadable ends the read with its message.
std::expected<QueryHistoryEntry, std::string> row_to_history_entry(const Row& row) {
  auto engine_text = row.text("engine");
  if (!engine_text) return std::unexpected(engine_text.error());
  auto status_text = row.text("status");
  if (!status_text) return std::unexpected(status_text.error());
  auto executed_text = row.text("executed_at");
  if (!executed_text) return std::unexpected(executed_text.error());
  // Engine, status and time are read as text first and decoded later, after the plain fields.
  QueryHistoryEntry e;
  auto id = row.text("id");
  if (!id) return std::unexpected(id.error());
  e.id = std::move(*id);
  auto conn = row.optional_text("connection_id");
  if (!conn) return std::unexpected(conn.error());
  e.connection_id = std::move(*conn);
  auto name = row.text("connection_name");
  if (!name) return std::unexpected(name.error());
  e.connection_name = std::move(*name);
  auto engine = string_to_enum<EngineKind>(*engine_text, read_engine_kind);
  if (!engine) return std::unexpected(engine.error());
  e.engine = *engine;
  auto statement = row.text("statement");
  if (!statement) return std::unexpected(statement.error());
  e.statement = std::move(*statement);
  auto status = string_to_enum<HistoryStatus>(*status_text, read_history_status);
  if (!status) return std::unexpected(status.error());
  e.status = *status;
  auto message = row.optional_text("error_message");
  if (!message) return std::unexpected(message.error());
  e.error_message = std::move(*message);
  auto rows = row.optional_integer("row_count");
  if (!rows) return std::unexpected(rows.error());
  e.row_count = *rows;
  auto duration = row.optional_integer("duration_ms");
  if (!duration) return std::unexpected(duration.error());
  e.duration_ms = *duration;
  auto executed = stored_timestamp(*executed_text);
  if (!executed) return std::unexpected(executed.error());
  e.executed_at = *executed;
  return e;
}

// Reads the JSON column of every row of a profile or host query. The first row that does not
// read ends the reading with its error: a partial list would make a saved connection vanish
// from the window without a word, and the store never skips or repairs a row.
template <class T, class Reader>
StoreResult<std::vector<T>> read_json_rows(StorePool& pool, std::string_view sql,
                                           std::initializer_list<Bind> binds,
                                           std::string_view column, Reader reader,
                                           std::string_view what) {
  std::vector<T> out;
  std::optional<std::string> problem;
  // The callback returns true only after a row was read and kept; any bad row stores its message
  // and returns false, which stops the statement.
  auto r = pool.exec(sql, binds, [&](const Row& row) {
    auto json_text = row.text(column);
    if (!json_text) {
      problem = json_text.error();
    } else if (auto v = parse_json_column<T>(*json_text, reader, what)) {
      out.push_back(std::move(*v));
      return true;
    } else {
      problem = v.error();
    }
    return false;
  });
  // An SQL failure takes priority; a row problem is reported only when the statement itself ran.
  if (!r) return std::unexpected(std::move(r.error()));
  if (problem) return std::unexpected(store_error(std::move(*problem)));
  return out;
}

// The row of a primary key, if any.
template <class T, class Reader>
StoreResult<std::optional<T>> get_json_row(StorePool& pool, std::string_view sql,
                                           std::string_view id, std::string_view column,
                                           Reader reader, std::string_view what) {
  // The id is the table's primary key, so at most one row can match; an empty result means no
  // record, not an error.
  auto rows = read_json_rows<T>(pool, sql, {id}, column, reader, what);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

}  // namespace

// ---- Profiles ------------------------------------------------------------------------------

StoreResult<std::vector<ConnectionProfile>> MetadataStore::list_connection_profiles() const {
  return read_json_rows<ConnectionProfile>(
      *pool_, "SELECT profile_json FROM connection_profiles ORDER BY name COLLATE NOCASE", {},
      "profile_json", read_connection_profile, "connection profile");
}

StoreResult<std::optional<ConnectionProfile>> MetadataStore::get_connection_profile(
    std::string_view id) const {
  return get_json_row<ConnectionProfile>(
      *pool_, "SELECT profile_json FROM connection_profiles WHERE id = ?", id, "profile_json",
      read_connection_profile, "connection profile");
}

// The outer optional is empty when no profile has the id; the inner one is empty when the row
// exists but its created_at is not readable text or is not a valid timestamp.
StoreResult<std::optional<std::optional<Timestamp>>> MetadataStore::connection_profile_created_at(
    std::string_view id) const {
  std::optional<std::optional<Timestamp>> found;
  auto r = pool_->exec("SELECT created_at FROM connection_profiles WHERE id = ?", {id},
                       [&](const Row& row) {
                         // Marks the row as found before reading it, so an unreadable time still
                         // leaves a present outer optional with an empty inner one.
                         found.emplace();
                         if (auto text = row.text("created_at")) {
                           if (auto t = stored_timestamp(*text)) *found = *t;
                         }
                         return false;
                       });
  if (!r) return std::unexpected(std::move(r.error()));
  return found;
}

// On an existing id the update leaves created_at out, so the first saved creation time stays and
// only updated_at moves.
StoreResult<void> MetadataStore::upsert_connection_profile(const ConnectionProfile& p) const {
  const std::string engine = enum_to_string(p.engine());
  const std::string environment = enum_to_string(p.environment);
  const std::string json_text = json::to_json_text(p);
  const std::string created = format_store_timestamp(p.created_at);
  const std::string updated = format_store_timestamp(p.updated_at);
  // Booleans are stored as the integers 1 and 0; the JSON text holds the whole profile, while the
  // other columns repeat some of its fields.
  return pool_->exec(
      "INSERT INTO connection_profiles (id, name, engine, environment, color, read_only, "
      "ai_enabled, profile_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, engine = excluded.engine, "
      "environment = excluded.environment, color = excluded.color, "
      "read_only = excluded.read_only, ai_enabled = excluded.ai_enabled, "
      "profile_json = excluded.profile_json, updated_at = excluded.updated_at",
      {std::string_view(p.id), std::string_view(p.name), std::string_view(engine),
       std::string_view(environment), std::string_view(p.color), int64_t{p.read_only ? 1 : 0},
       int64_t{p.ai_enabled ? 1 : 0}, std::string_view(json_text), std::string_view(created),
       std::string_view(updated)});
}

// Deletes the profile first; its history rows are kept and only lose their link, because they
// still carry their own connection_name.
StoreResult<void> MetadataStore::delete_connection_profile(std::string_view id) const {
  if (auto r = pool_->exec("DELETE FROM connection_profiles WHERE id = ?", {id}); !r) return r;
  // Runs only if the delete succeeded, as a separate statement on a pooled connection.
  return pool_->exec("UPDATE query_history SET connection_id = NULL WHERE connection_id = ?", {id});
}

// ---- History -------------------------------------------------------------------------------

StoreResult<void> MetadataStore::insert_history_entry(const QueryHistoryEntry& e) const {
  const std::string engine = enum_to_string(e.engine);
  const std::string status = enum_to_string(e.status);
  const std::string executed = format_store_timestamp(e.executed_at);
  // Empty optionals are bound as SQL NULL, which the nullable history columns accept.
  auto opt_text = [](const std::optional<std::string>& s) -> Bind {
    if (s) return std::string_view(*s);
    return nullptr;
  };
  auto opt_int = [](const std::optional<int64_t>& v) -> Bind {
    if (v) return *v;
    return nullptr;
  };
  return pool_->exec(
      "INSERT INTO query_history (id, connection_id, connection_name, engine, statement, status, "
      "error_message, row_count, duration_ms, executed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {std::string_view(e.id), opt_text(e.connection_id), std::string_view(e.connection_name),
       std::string_view(engine), std::string_view(e.statement), std::string_view(status),
       opt_text(e.error_message), opt_int(e.row_count), opt_int(e.duration_ms),
       std::string_view(executed)});
}

// Returns at most `limit` entries, newest first by the stored executed_at text, from one
// connection or from all of them when no id is given.
StoreResult<std::vector<QueryHistoryEntry>> MetadataStore::list_history(
    const std::optional<std::string>& connection_id, uint32_t limit) const {
  std::vector<QueryHistoryEntry> out;
  std::optional<std::string> problem;
  auto on_row = [&](const Row& row) {
    auto e = row_to_history_entry(row);
    if (!e) {
      problem = std::move(e.error());
      return false;
    }
    out.push_back(std::move(*e));
    return true;
  };
  // Both branches share one callback, so the same row checks apply with or without a connection
  // filter.
  auto r = connection_id
               ? pool_->exec(
                     "SELECT * FROM query_history WHERE connection_id = ? "
                     "ORDER BY executed_at DESC LIMIT ?",
                     {std::string_view(*connection_id), int64_t{limit}}, on_row)
               : pool_->exec("SELECT * FROM query_history ORDER BY executed_at DESC LIMIT ?",
                             {int64_t{limit}}, on_row);
  // As in read_json_rows, an SQL failure is reported before a row that did not read.
  if (!r) return std::unexpected(std::move(r.error()));
  if (problem) return std::unexpected(store_error(std::move(*problem)));
  return out;
}

// Removes every history row; profiles and other tables are untouched.
StoreResult<void> MetadataStore::clear_history() const {
  return pool_->exec("DELETE FROM query_history", {});
}

// ---- Preferences ---------------------------------------------------------------------------

StoreResult<std::optional<std::string>> MetadataStore::get_preference(std::string_view key) const {
  // A missing key gives an empty optional; a value that is not TEXT gives an error.
  std::optional<std::string> value;
  std::optional<std::string> problem;
  auto r =
      pool_->exec("SELECT value FROM ui_preferences WHERE key = ?", {key}, [&](const Row& row) {
        auto v = row.text("value");
        if (v)
          value = std::move(*v);
        else
          problem = v.error();
        // Keys are the primary key, so the first row is the only one and reading stops there.
        return false;
      });
  if (!r) return std::unexpected(std::move(r.error()));
  if (problem) return std::unexpected(store_error(std::move(*problem)));
  return value;
}

// Inserts a new key or replaces the value of an existing one in one statement.
StoreResult<void> MetadataStore::set_preference(std::string_view key,
                                                std::string_view value) const {
  return pool_->exec(
      "INSERT INTO ui_preferences (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {key, value});
}

// ---- SSH hosts -----------------------------------------------------------------------------

StoreResult<std::vector<SshHost>> MetadataStore::list_ssh_hosts() const {
  return read_json_rows<SshHost>(*pool_,
                                 "SELECT host_json FROM ssh_hosts ORDER BY name COLLATE NOCASE", {},
                                 "host_json", read_ssh_host, "SSH host");
}

StoreResult<std::optional<SshHost>> MetadataStore::get_ssh_host(std::string_view id) const {
  return get_json_row<SshHost>(*pool_, "SELECT host_json FROM ssh_hosts WHERE id = ?", id,
                               "host_json", read_ssh_host, "SSH host");
}

// Like the profile upsert, an existing host keeps its first created_at and gets the new name, JSON
// and updated_at.
StoreResult<void> MetadataStore::upsert_ssh_host(const SshHost& h) const {
  const std::string json_text = json::to_json_text(h);
  const std::string created = format_store_timestamp(h.created_at);
  const std::string updated = format_store_timestamp(h.updated_at);
  return pool_->exec(
      "INSERT INTO ssh_hosts (id, name, host_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, host_json = excluded.host_json, "
      "updated_at = excluded.updated_at",
      {std::string_view(h.id), std::string_view(h.name), std::string_view(json_text),
       std::string_view(created), std::string_view(updated)});
}

// Deleting an id that does not exist still succeeds, since a DELETE matching no rows is not an
// error.
StoreResult<void> MetadataStore::delete_ssh_host(std::string_view id) const {
  return pool_->exec("DELETE FROM ssh_hosts WHERE id = ?", {id});
}

// ---- Preferences with their defaults -------------------------------------------------------

namespace prefs {
namespace {
// Accepts only an optional leading '+' followed by decimal digits: "+42" gives 42, while "", "-1",
// " 7" and "7x" give nothing.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Checking every character first keeps from_chars from stopping early at a character it does not
  // parse.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  // A number too large for T reports an error from from_chars: "4294967296" is too big for
  // uint32_t, so it gives nothing.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<uint32_t> parse_u32(std::string_view text) {
  return parse_unsigned<uint32_t>(text);
}
std::optional<uint64_t> parse_u64(std::string_view text) {
  return parse_unsigned<uint64_t>(text);
}

std::string theme_or_default(const std::optional<std::string>& stored) {
  // Any stored text comes back as it is, the empty one too: the window decides what it shows.
  return stored ? *stored : std::string(kDefaultTheme);
}
// Absent or unparsable text falls back to the default; "abc" gives the default, while "0" is
// accepted and returned as 0.
uint32_t row_limit_or_default(const std::optional<std::string>& stored) {
  if (!stored) return kDefaultRowLimitValue;
  return parse_u32(*stored).value_or(kDefaultRowLimitValue);
}
// Same rule as the row limit with 64-bit values: "+1500" gives 1500, and an out-of-range or
// non-numeric text gives the default.
uint64_t timeout_ms_or_default(const std::optional<std::string>& stored) {
  if (!stored) return kDefaultTimeoutMs;
  return parse_u64(*stored).value_or(kDefaultTimeoutMs);
}
// As with the theme, any stored text, the empty one too, is returned unchanged; only an absent
// value gives the default.
std::string ai_provider_or_default(const std::optional<std::string>& stored) {
  return stored ? *stored : std::string(kDefaultAiProvider);
}
}  // namespace prefs

}  // namespace quorvane::metadata
