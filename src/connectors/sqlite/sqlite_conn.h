#pragma once
// One native SQLite connection of the pool, and how a guarded run stops the statement running on
// it from another thread.
//
// A SqliteConn is used by one thread at a time (the pool's lease). Its `stop` flag is
// the only member touched by other threads: once set (by the stopper a run arms its RunControl
// with) every later statement step, busy wait and commit on the connection fails, so a
// cancelled or timed-out write never commits afterwards; such a connection is discarded, never
// returned to the pool.

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "connectors/connector_error.h"
#include "connectors/pool.h"
#include "connectors/sql_runs.h"
#include "runtime/cancellation_token.h"

namespace quorvane::connectors::sqlite {

// How new connections are opened (settings the connector does not take from the profile).
struct OpenSettings {
  std::string path;
  bool read_only = false;
  // How long a statement waits for another process's lock before "database is locked".
  int busy_timeout_ms = 5000;
  // Writable, but "PRAGMA query_only" until a confirmed run lifts it (ConnectOptions).
  bool confirm_writes = false;
};

class SqliteConn {
 public:
  SqliteConn(SqliteConn&&) noexcept;
  SqliteConn& operator=(SqliteConn&&) noexcept;
  ~SqliteConn();

  // Opens the file (never as a URI; created when missing only on writable profiles; read-only
  // with the driver's own flag on read-only profiles), turns
  // foreign keys on and reads the header so that a file that is not a database fails here.
  // On read-only profiles it then runs "PRAGMA query_only = ON" and installs the authorizer
  // that refuses every pragma that sets a value or acts (read_only_pragma_allowed), and ATTACH
  // (through which VACUUM INTO would write a copy of the file elsewhere). Errors of the file itself
  // are final; a failure of the read-only hook is marked retryable (the pool's retry rule).
  static OpenResult<SqliteConn> open(const OpenSettings& settings);

  sqlite3* db() const { return state_->db; }
  bool stopped() const { return state_->stop.load(std::memory_order_relaxed); }
  // Makes the running and every later statement on this connection fail. The stopper may be
  // called from any thread, also after the connection was closed by its owner: it keeps the
  // native handle alive until it is gone.
  RunControl::Stop stopper() const;

  // The pool's check before an idle connection is handed out again.
  bool ping();

  // Heap-allocated so that its address (the hooks' argument) survives moves; shared with the
  // stoppers handed out.
  struct State {
    sqlite3* db = nullptr;
    std::atomic<bool> stop{false};
    int busy_timeout_ms = 0;
    ~State() { sqlite3_close_v2(db); }
  };

 private:
  explicit SqliteConn(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

using Pool = ConnectionPool<SqliteConn>;

// The read-only authorizer's rule for "PRAGMA name [= value]" (value null when none is given):
// true for reading pragmas (no value, or one that names a table or index to read, as
// table_info(t)); false for every pragma that sets a value and for those that write without one
// (optimize, wal_checkpoint, incremental_vacuum).
bool read_only_pragma_allowed(const char* name, const char* value);

// What a read-only connection answers for a file that an interrupted write left needing
// recovery (a hot journal to roll back, a write-ahead log whose index cannot be rebuilt
// read-only): only a writer may repair it.
inline constexpr const char* kNeedsRecovery =
    "the file needs recovery by a writer: an interrupted write left a journal behind, which a "
    "read-only profile does not roll back; connect once with a writable profile";

// The client's text of the last error on `db` (kNeedsRecovery for a file needing recovery).
std::string last_error(sqlite3* db);

// Owner of one prepared statement.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* s) : stmt_(s) {}
  Statement(Statement&& o) noexcept : stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept {
    std::swap(stmt_, o.stmt_);
    return *this;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }
  // An empty statement: the text held only white space or comments.
  bool empty() const { return stmt_ == nullptr; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

inline constexpr const char* kLeftoverText =
    "only one statement is allowed: text is left over after the first statement";

// Prepares the first statement of `sql`. Text after it that is more than white space,
// semicolons and comments is refused with kLeftoverText (Query), never ignored or run.
ConnectorResult<Statement> prepare_single(sqlite3* db, std::string_view sql);

}  // namespace quorvane::connectors::sqlite
