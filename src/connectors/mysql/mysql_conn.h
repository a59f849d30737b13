#pragma once
// One MariaDB Connector/C connection and the small blocking helpers the MySQL engine runs on
// it. A MySqlConn is used by one thread at a time (the pool's lease guarantees it); the helpers
// return the client's own error text on failure.

#include <mysql.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector_error.h"
#include "connectors/pool.h"
#include "core/connection_target.h"

namespace quorvane::connectors::mysql {

// The one utf8mb4 collation every connection is opened with: both MySQL and MariaDB know it
// (MySQL's 0900 collations and MariaDB's uca1400 ones are each unknown to the other), and it is
// what the client's "utf8mb4" handshake number (45) stands for.
inline constexpr const char* kCollation = "utf8mb4_general_ci";

// What every connection of one connector is opened with. Copied into each opener.
struct ConnectParams {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;  // empty when none was received
  std::optional<std::string> database;
  SslMode ssl_mode = SslMode::Prefer;
  bool read_only = false;
  bool confirm_writes = false;  // read-only by default all the same (ConnectOptions)
};

struct MysqlCloser {
  void operator()(MYSQL* m) const {
    if (m) mysql_close(m);
  }
};

class MySqlConn {
 public:
  explicit MySqlConn(MYSQL* m) : handle_(m) {}
  MYSQL* get() const { return handle_.get(); }
  // The server's id of this session, for KILL QUERY from another connection.
  unsigned long thread_id() const { return mysql_thread_id(handle_.get()); }
  // Whether the server reports session-state changes on this connection
  // (session_track_state_change); without it every run for effect counts as a change.
  bool tracks_state = false;

 private:
  std::unique_ptr<MYSQL, MysqlCloser> handle_;
};

// Opens, logs in and sets up one connection: TCP only, LOCAL INFILE off, utf8mb4, the TLS mode
// as given (require encrypts without verifying and fails when the server offers no TLS), the
// session set-up statement, state tracking, then the read-only statement on read-only or
// confirm-writes parameters.
// Too many connections and a failing set-up are retryable; everything else (refused or
// unreachable, bad password, unknown database, TLS missing) is final.
OpenResult<MySqlConn> open_connection(const ConnectParams& params);

// Sends KILL QUERY for `thread_id` over `conn`; errors are ignored (the statement may have ended
// meanwhile). False when the link of `conn` is gone.
bool kill_query(MySqlConn& conn, unsigned long thread_id);

// Whether the last error on `m` says the link is gone (the server closed or lost it, shut
// down or killed the session): such a connection is never used again.
bool link_lost(MYSQL* m);
// The error of a failed statement on `conn` with the client's text: connection_lost when the
// link is gone, else the Query error of map_driver_err, marked write_refused when the read-only
// session refused a write (error 1792).
ConnectorError statement_error(MYSQL* m, std::string text);

// Whether an idle connection is still up: its socket shows nothing (a MySQL server sends
// nothing unasked to an idle session but its goodbye) and it answers a ping.
bool idle_alive(MySqlConn& conn);

// The server status flags after the last result of the last statement.
unsigned server_status(MYSQL* m);

// A small fully read result whose values stay as the raw bytes the server sent.
struct TextTable {
  std::vector<std::string> names;
  std::vector<std::vector<std::optional<std::string>>> rows;

  // The value of `column` in row `row` (absent when NULL or no such column).
  const std::optional<std::string>* find(size_t row, std::string_view column) const;
};

// Runs one statement, binding `params` as text parameters when there are any (a prepared
// statement) or as plain text otherwise, and reads every row. Every further result is drained.
std::expected<TextTable, std::string> query_table(MySqlConn& conn, std::string_view sql,
                                                  std::span<const std::string> params = {});

// Runs one statement that takes no parameters, for its effect only: every result is read and
// dropped. The value is the affected-row count of the last result that carried one (0 when the
// server gave none).
std::expected<uint64_t, std::string> run_for_effect(MySqlConn& conn, std::string_view sql);

// Reads all remaining results of the current statement (a CALL sends one per SELECT inside it
// plus a final status); false with the error left on the connection when one of them fails.
bool drain_results(MYSQL* m, uint64_t* affected = nullptr);

// `text` decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
bool valid_utf8(std::string_view text);

}  // namespace quorvane::connectors::mysql
