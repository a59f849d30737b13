#include "connectors/mysql/mysql_conn.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <fmt/format.h>

#include <poll.h>

#include <mutex>

#include "sql/sql_util.h"
#include "text/unicode_text.h"

namespace quorvane::connectors::mysql {
namespace {

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const {
    if (s) mysql_stmt_close(s);
  }
};

std::string error_text(MYSQL* m) {
  return mysql_error(m);
}

// A server that is there but full; a refused or unreachable one is final and answers at once.
bool retryable(unsigned err) {
  switch (err) {
    case ER_CON_COUNT_ERROR:  // too many connections
    case ER_TOO_MANY_USER_CONNECTIONS:
      return true;
    default:
      return false;
  }
}

// Reads and drops the result the connection is positioned on.
bool consume_current(MYSQL* m, uint64_t* affected) {
  if (MYSQL_RES* res = mysql_use_result(m)) {
    while (mysql_fetch_row(res) != nullptr) {
    }
    const bool ok = mysql_errno(m) == 0;
    mysql_free_result(res);
    return ok;
  }
  if (mysql_field_count(m) != 0) return false;
  if (affected) {
    const my_ulonglong a = mysql_affected_rows(m);
    // All ones means "no count" (an error or a result set), never a real count.
    *affected = a == static_cast<my_ulonglong>(-1) ? 0 : a;
  }
  return true;
}

bool plain_query(MYSQL* m, std::string_view sql);

}  // namespace

bool drain_results(MYSQL* m, uint64_t* affected) {
  while (true) {
    const int rc = mysql_next_result(m);
    if (rc == -1) return true;
    if (rc > 0) return false;
    if (!consume_current(m, affected)) return false;
  }
}

namespace {
bool plain_query(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return false;
  return consume_current(m, nullptr) && drain_results(m);
}
}  // namespace

OpenResult<MySqlConn> open_connection(const ConnectParams& p) {
  library_init();
  MYSQL* raw = mysql_init(nullptr);
  if (raw == nullptr) return OpenResult<MySqlConn>::fail("out of memory");
  MySqlConn conn(raw);

  // With the library's defaults "localhost" means the local socket and the port is ignored:
  // a profile for localhost:3307 would reach another server.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(raw, MYSQL_OPT_PROTOCOL, &protocol);
  // A hostile server could otherwise ask for any of the user's files.
  unsigned local_infile = 0;
  mysql_optionsv(raw, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  // A silent reconnect would drop the session set-up and the read-only setting.
  my_bool no = 0, yes = 1;
  mysql_optionsv(raw, MYSQL_OPT_RECONNECT, &no);
  unsigned connect_timeout = 30;
  mysql_optionsv(raw, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(raw, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  switch (p.ssl_mode) {
    case SslMode::Disable:
      break;
    case SslMode::Prefer:
      // Encrypt when offered, fall back to plain otherwise; never verify.
      mysql_optionsv(raw, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
      mysql_ssl_set(raw, nullptr, nullptr, nullptr, nullptr, nullptr);
      break;
    case SslMode::Require:
      // Encrypt without verifying the certificate; checked below, as the client falls back
      // to plain text when the server offers no TLS and verification is off.
      mysql_optionsv(raw, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
      mysql_optionsv(raw, MYSQL_OPT_SSL_ENFORCE, &yes);
      break;
  }

  const char* db = p.database ? p.database->c_str() : nullptr;
  // No CLIENT_MULTI_STATEMENTS: one call runs one statement, so text a filter carries after a
  // semicolon can never run.
  if (mysql_real_connect(raw, p.host.c_str(), p.user.c_str(), p.password.c_str(), db, p.port,
                         nullptr, CLIENT_MULTI_RESULTS) == nullptr) {
    return OpenResult<MySqlConn>::fail(error_text(raw), retryable(mysql_errno(raw)));
  }
  if (p.ssl_mode == SslMode::Require && mysql_get_ssl_cipher(raw) == nullptr) {
    return OpenResult<MySqlConn>::fail("TLS is required, but the server does not support it");
  }

  // sql_mode keeps the server's modes but none that change how text is lexed (ANSI_QUOTES,
  // NO_BACKSLASH_ESCAPES and the combination modes implying ANSI_QUOTES): statements are split
  // and risk-checked by the lexer of sql/lexer.h, which reads them the default way.
  std::string mode = "CONCAT(',',@@sql_mode,',PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION,')";
  for (const char* lexing : {"ANSI_QUOTES", "NO_BACKSLASH_ESCAPES", "ANSI", "ORACLE", "POSTGRESQL",
                             "MSSQL", "DB2", "MAXDB"})
    mode = fmt::format("REPLACE({},',{},',',')", mode, lexing);
  const std::string setup = fmt::format(
      "SET sql_mode=(SELECT TRIM(BOTH ',' FROM {})),time_zone='+00:00',NAMES utf8mb4 COLLATE {};",
      mode, kCollation);
  if (!plain_query(raw, setup)) return OpenResult<MySqlConn>::fail(error_text(raw), true);
  // Lets a run see whether it changed the session (database, variables, temporary tables), so
  // such a connection is closed instead of reaching the next user of the pool.
  conn.tracks_state = plain_query(raw, "SET SESSION session_track_state_change=ON");
  if ((p.read_only || p.confirm_writes) && !plain_query(raw, "SET SESSION TRANSACTION READ ONLY")) {
    return OpenResult<MySqlConn>::fail(error_text(raw), true);
  }
  return OpenResult<MySqlConn>::ok(std::move(conn));
}

bool kill_query(MySqlConn& conn, unsigned long thread_id) {
  const std::string sql = fmt::format("KILL QUERY {}", thread_id);
  return plain_query(conn.get(), sql) || !link_lost(conn.get());
}

bool link_lost(MYSQL* m) {
  switch (mysql_errno(m)) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case ER_SERVER_SHUTDOWN:
    case ER_CONNECTION_KILLED:
      return true;
    default:
      return false;
  }
}

ConnectorError statement_error(MYSQL* m, std::string text) {
  if (link_lost(m)) return ConnectorError::connection_lost(std::move(text));
  // ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION
  if (mysql_errno(m) == 1792) return map_driver_err(std::move(text)).as_write_refused();
  return map_driver_err(std::move(text));
}

bool idle_alive(MySqlConn& conn) {
  pollfd p{static_cast<int>(mysql_get_socket(conn.get())), POLLIN, 0};
  if (p.fd < 0 || ::poll(&p, 1, 0) != 0) return false;
  return mysql_ping(conn.get()) == 0;
}

unsigned server_status(MYSQL* m) {
  unsigned status = 0;
  mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_STATUS, &status);
  return status;
}

const std::optional<std::string>* TextTable::find(size_t row, std::string_view column) const {
  if (row >= rows.size()) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == column) return i < rows[row].size() ? &rows[row][i] : nullptr;
  }
  return nullptr;
}

namespace {

std::expected<TextTable, std::string> query_plain(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return std::unexpected(error_text(m));
  TextTable t;
  MYSQL_RES* res = mysql_store_result(m);
  if (res != nullptr) {
    const unsigned n = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned i = 0; i < n; ++i) t.names.emplace_back(fields[i].name, fields[i].name_length);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      const unsigned long* lengths = mysql_fetch_lengths(res);
      auto& out = t.rows.emplace_back();
      out.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        if (row[i] == nullptr)
          out.emplace_back(std::nullopt);
        else
          out.emplace_back(std::string(row[i], lengths[i]));
      }
    }
    mysql_free_result(res);
  } else if (mysql_field_count(m) != 0) {
    return std::unexpected(error_text(m));
  }
  if (!drain_results(m)) return std::unexpected(error_text(m));
  return t;
}

std::expected<TextTable, std::string> query_prepared(MYSQL* m, std::string_view sql,
                                                     std::span<const std::string> params) {
  std::unique_ptr<MYSQL_STMT, StmtCloser> stmt(mysql_stmt_init(m));
  if (!stmt) return std::unexpected(error_text(m));
  MYSQL_STMT* s = stmt.get();
  auto fail = [s] { return std::unexpected(std::string(mysql_stmt_error(s))); };
  if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) return fail();

  std::vector<MYSQL_BIND> in(params.size());
  std::vector<unsigned long> in_len(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    in[i] = MYSQL_BIND{};
    in[i].buffer_type = MYSQL_TYPE_STRING;
    in[i].buffer = const_cast<char*>(params[i].data());
    in[i].buffer_length = params[i].size();
    in_len[i] = params[i].size();
    in[i].length = &in_len[i];
  }
  if (mysql_stmt_bind_param(s, in.data()) != 0) return fail();
  if (mysql_stmt_execute(s) != 0) return fail();

  TextTable t;
  if (MYSQL_RES* meta = mysql_stmt_result_metadata(s)) {
    const unsigned n = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < n; ++i) t.names.emplace_back(fields[i].name, fields[i].name_length);
    mysql_free_result(meta);

    // Every column is fetched as text: first the lengths (zero-sized buffers), then each
    // value into a buffer of its own size.
    std::vector<MYSQL_BIND> out(n);
    std::vector<unsigned long> len(n);
    std::vector<my_bool> is_null(n), truncated(n);
    for (unsigned i = 0; i < n; ++i) {
      out[i] = MYSQL_BIND{};
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].length = &len[i];
      out[i].is_null = &is_null[i];
      out[i].error = &truncated[i];
    }
    if (mysql_stmt_bind_result(s, out.data()) != 0) return fail();
    while (true) {
      const int rc = mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return fail();
      auto& row = t.rows.emplace_back();
      row.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        if (is_null[i]) {
          row.emplace_back(std::nullopt);
          continue;
        }
        std::string value(len[i], '\0');
        if (len[i] > 0) {
          MYSQL_BIND one{};
          unsigned long got = 0;
          one.buffer_type = MYSQL_TYPE_STRING;
          one.buffer = value.data();
          one.buffer_length = value.size();
          one.length = &got;
          if (mysql_stmt_fetch_column(s, &one, i, 0) != 0) return fail();
          value.resize(std::min<unsigned long>(got, value.size()));
        }
        row.emplace_back(std::move(value));
      }
    }
  }
  while (mysql_stmt_more_results(s)) {
    const int rc = mysql_stmt_next_result(s);
    if (rc > 0) return fail();
    if (rc < 0) break;
    mysql_stmt_free_result(s);
  }
  return t;
}

}  // namespace

std::expected<TextTable, std::string> query_table(MySqlConn& conn, std::string_view sql,
                                                  std::span<const std::string> params) {
  if (params.empty()) return query_plain(conn.get(), sql);
  return query_prepared(conn.get(), sql, params);
}

std::expected<uint64_t, std::string> run_for_effect(MySqlConn& conn, std::string_view sql) {
  MYSQL* m = conn.get();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return std::unexpected(error_text(m));
  uint64_t affected = 0;
  if (!consume_current(m, &affected) || !drain_results(m, &affected)) {
    return std::unexpected(error_text(m));
  }
  return affected;
}

bool valid_utf8(std::string_view text) {
  return text::is_valid_utf8(text);
}

std::string utf8_lossy(std::string_view text) {
  return text::to_valid_utf8(text);
}

}  // namespace quorvane::connectors::mysql
