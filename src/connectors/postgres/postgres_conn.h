#pragma once
// One libpq connection as the pool holds it, how it is opened, and the small helpers every
// PostgreSQL statement of the engine goes through.
//
// A PgConn is used by one thread at a time (the pool's lease); only its cancel handle may be
// used from another thread (PQcancel is safe to call concurrently with the connection's use).

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "connectors/connector_error.h"
#include "connectors/pool.h"
#include "connectors/request_types.h"
#include "core/connection_target.h"

namespace quorvane::connectors::postgres {

// The TLS preference goes to libpq's sslmode with libpq's own meaning: require encrypts without
// verifying the certificate, prefer may fall back to plain text.
using PgSslMode = SslMode;

// Everything needed to open a connection but the database; fixed for a connector's life.
struct PgSettings {
  std::string host;
  uint16_t port = 5432;
  std::string username;
  std::string password;  // empty when the profile has none
  PgSslMode ssl_mode = PgSslMode::Prefer;
  bool read_only = false;
  bool confirm_writes = false;  // read-only by default all the same (ConnectOptions)
};

struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

class PgConn {
 public:
  PgConn() = default;
  explicit PgConn(PGconn* conn);
  PgConn(PgConn&&) noexcept = default;
  PgConn& operator=(PgConn&&) noexcept = default;

  PGconn* get() const { return conn_.get(); }
  // Shared so an interrupt can outlive the lease that handed it out.
  const std::shared_ptr<PGcancel>& cancel() const { return cancel_; }

  // Session settings of this connection right after it was set up (see settings_fingerprint).
  std::string baseline_settings;
  // Catalogue names of non-built-in type OIDs met on this connection (OIDs are per database).
  std::unordered_map<unsigned int, std::string> type_names;

 private:
  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, Finish> conn_;
  std::shared_ptr<PGcancel> cancel_;
};

using PgPool = ConnectionPool<PgConn>;

// Opens one connection to `database`: every option a separate keyword/value pair with
// expand_dbname off (a database name is never read as a connection string), the session
// pinned to UTF8 / ISO dates / postgres intervals / exact floats, and on read-only or
// confirm-writes settings "SET default_transaction_read_only = ON" before first use. Busy servers
// and a failed hook are retryable; a refused or unreachable server, a failed login or TLS refusal
// are final.
OpenResult<PgConn> open_pg_conn(const PgSettings& settings, const std::string& database);

// Whether an idle connection is still up, without a round trip: a connection whose socket is
// readable while idle has either a notice for us (consumed here) or the server's goodbye. The
// pool's check before a connection is handed out, and the reaper's when the socket stirs.
bool idle_alive(PgConn& conn);

// The text of the last error on a connection or in a result: the server's primary message
// when there is one, else libpq's message; one line, valid UTF-8.
std::string conn_error_text(PGconn* conn);
std::string result_error_text(const PGresult* res, PGconn* conn);

// Whether a failed result is the server's refusal of a write in a read-only transaction
// (SQLSTATE 25006).
bool refused_write(const PGresult* res);

// Runs one statement with the extended protocol (several commands in one text are refused by
// the server), text parameters and text results, reading the whole result. Params must hold
// no NUL (checked by callers). A link that broke on the way is connection_lost with the cause;
// a write the read-only session refused is marked write_refused.
ConnectorResult<PgResult> exec_params(PGconn* conn, const std::string& sql,
                                      const std::vector<std::string>& params = {});

// One fixed statement on a connection taken from the pool for this run only. A parameter
// holding NUL is InvalidInput; a broken connection is closed rather than returned.
ConnectorResult<PgResult> pool_query(PgPool& pool, const std::string& sql,
                                     const std::vector<std::string>& params = {});

// Hands a used connection back, or closes it when it carries state that must not reach the
// next user: a transaction (open or aborted), a broken link (marked so on the pool), or - when
// `check_settings` -
// session settings that differ from how it was set up. True when an open transaction was
// rolled back by closing it.
bool release_checked(PgPool::Lease& lease, bool check_settings);

// Whether the session is still read-only: both the transaction in progress (or, outside one,
// the next) and the session default. False as well when the check itself fails (a broken or
// aborted connection), since read-only can then not be confirmed.
bool session_read_only(PGconn* conn);

// A value by column name (nullopt when NULL or the column is missing), valid UTF-8.
std::optional<std::string> get_text(const PGresult* res, int row, const char* column);

// A fingerprint of the settings this session changed from their defaults (source
// "session"), its temporary objects and prepared statements, and the roles it acts as (SET ROLE
// and SET SESSION AUTHORIZATION are not among those settings); compared with the baseline to spot
// state that must not leak through the pool. Names are qualified: a temporary view of the same
// name would otherwise answer in their place.
std::optional<std::string> settings_fingerprint(PGconn* conn);

}  // namespace quorvane::connectors::postgres
