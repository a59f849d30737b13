#include "connectors/sqlite/sqlite_conn.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quorvane::connectors::sqlite {

namespace {

// Waits for another process's lock in short steps, giving up at once when the run is stopped
// (sqlite3_interrupt does not end a busy wait).
int busy_wait(void* arg, int count) {
  auto* s = static_cast<SqliteConn::State*>(arg);
  static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50};
  constexpr int kLast = sizeof(kSteps) / sizeof(kSteps[0]) - 1;
  int waited = 0;
  for (int i = 0; i < count; ++i) waited += kSteps[std::min(i, kLast)];
  if (s->stop.load() || waited >= s->busy_timeout_ms) return 0;
  const int step = std::min(kSteps[std::min(count, kLast)], s->busy_timeout_ms - waited);
  std::this_thread::sleep_for(std::chrono::milliseconds(step));
  return s->stop.load() ? 0 : 1;
}

// Non-zero ends the running statement with "interrupted". Covers a stop that lands between
// two statements, where sqlite3_interrupt alone would find nothing to interrupt.
int progress(void* arg) {
  return static_cast<SqliteConn::State*>(arg)->stop.load() ? 1 : 0;
}

// Non-zero turns the commit into a rollback: a stopped run never commits afterwards.
int commit_guard(void* arg) {
  return static_cast<SqliteConn::State*>(arg)->stop.load() ? 1 : 0;
}

// Pragmas whose argument names what to read (a table, an index, a check limit).
constexpr const char* kReadingPragmas[] = {
    "table_info", "table_xinfo",      "table_list",        "index_info",      "index_xinfo",
    "index_list", "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check"};
// Pragmas that write without being given a value.
constexpr const char* kActingPragmas[] = {"optimize", "wal_checkpoint", "incremental_vacuum"};

bool one_of(const char* name, const auto& list) {
  for (const char* p : list)
    if (sqlite3_stricmp(name, p) == 0) return true;
  return false;
}

}  // namespace

bool read_only_pragma_allowed(const char* name, const char* value) {
  if (!name) return false;
  if (one_of(name, kActingPragmas)) return false;
  // Every other pragma given a value sets it: query_only (the protection itself), journal_mode
  // (which rewrites the file header even in query-only mode), user_version, writable_schema...
  return value == nullptr || one_of(name, kReadingPragmas);
}

namespace {

// On read-only connections "PRAGMA query_only" is the protection itself, and a pragma can write
// past it: only reading pragmas pass. The pragma table functions (pragma_table_info(…)) reach
// here too, as the pragma they run. ATTACH is refused as well: VACUUM INTO, which writes a copy
// of the database to any path despite query_only, runs by attaching its target.
int read_only_authorizer(void*, int action, const char* a1, const char* a2, const char*,
                         const char*) {
  if (action == SQLITE_PRAGMA && !read_only_pragma_allowed(a1, a2)) return SQLITE_DENY;
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
  return SQLITE_OK;
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

SqliteConn::SqliteConn(SqliteConn&&) noexcept = default;
SqliteConn& SqliteConn::operator=(SqliteConn&&) noexcept = default;
SqliteConn::~SqliteConn() = default;

std::string last_error(sqlite3* db) {
  if (!db) return "out of memory";
  switch (sqlite3_extended_errcode(db)) {
    case SQLITE_READONLY_ROLLBACK:
    case SQLITE_READONLY_RECOVERY:
    case SQLITE_READONLY_CANTINIT:
      return kNeedsRecovery;
    default:
      return sqlite3_errmsg(db);
  }
}

OpenResult<SqliteConn> SqliteConn::open(const OpenSettings& settings) {
  auto state = std::make_shared<State>();
  state->busy_timeout_ms = settings.busy_timeout_ms;
  // The path is a plain file name: no URI handling, no expansion. A read-only profile opens the
  // file read-only, so that reading never checkpoints a left-over write-ahead log into it nor
  // rolls back a hot journal: such a file fails with kNeedsRecovery instead.
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= settings.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(settings.path.c_str(), &state->db, flags, nullptr);
  if (rc != SQLITE_OK) return OpenResult<SqliteConn>::fail(last_error(state->db));
  sqlite3* db = state->db;
  sqlite3_busy_handler(db, busy_wait, state.get());
  sqlite3_progress_handler(db, 1000, progress, state.get());
  sqlite3_commit_hook(db, commit_guard, state.get());
  // The header read: a file that is not a database (or a directory, or no access) fails now.
  if (!exec(db, "PRAGMA foreign_keys = ON") || !exec(db, "PRAGMA schema_version"))
    return OpenResult<SqliteConn>::fail(last_error(db));
  if (settings.read_only || settings.confirm_writes) {
    if (!exec(db, "PRAGMA query_only = ON"))
      return OpenResult<SqliteConn>::fail(last_error(db), /*retry=*/true);
  }
  if (settings.read_only) sqlite3_set_authorizer(db, read_only_authorizer, nullptr);
  return OpenResult<SqliteConn>::ok(SqliteConn(std::move(state)));
}

RunControl::Stop SqliteConn::stopper() const {
  return [state = state_] {
    state->stop.store(true);
    sqlite3_interrupt(state->db);
  };
}

bool SqliteConn::ping() {
  if (stopped()) return false;
  Statement s;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db(), "SELECT 1", -1, &raw, nullptr) != SQLITE_OK) return false;
  s = Statement(raw);
  return sqlite3_step(raw) == SQLITE_ROW;
}

ConnectorResult<Statement> prepare_single(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
    return std::unexpected(map_driver_err(last_error(db)));
  Statement first(raw);
  // Whatever follows must compile to nothing (blanks, ";" and comments only).
  const char* end = sql.data() + sql.size();
  while (tail && tail < end) {
    sqlite3_stmt* next = nullptr;
    const char* rest = nullptr;
    const int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next, &rest);
    Statement extra(next);
    if (rc != SQLITE_OK || next || rest == tail)
      return std::unexpected(map_driver_err(kLeftoverText));
    tail = rest;
  }
  return first;
}

}  // namespace quorvane::connectors::sqlite
