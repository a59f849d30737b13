#include "connectors/postgres/postgres_conn.h"

#include <poll.h>

#include <array>
#include <string_view>

#include "connectors/postgres/postgres_values.h"
#include "connectors/sql_runs.h"

namespace quorvane::connectors::postgres {

namespace {

// libpq prints server notices to stderr by default; the engine shows none of them.
void drop_notice(void*, const PGresult*) {}

std::string one_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r'))
    s.remove_suffix(1);
  std::string out = valid_utf8(s);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

const char* sslmode_text(PgSslMode m) {
  switch (m) {
    case PgSslMode::Disable:
      return "disable";
    case PgSslMode::Prefer:
      return "prefer";
    case PgSslMode::Require:
      return "require";
  }
  return "prefer";
}

// Failures worth another attempt within the acquire time-out: a server that is there but busy,
// too many connections (53300) or cannot connect now (57P03). A refused, unreachable or unknown
// host is final and answers at once with its cause. libpq gives no SQLSTATE for a failed
// login, so its texts are matched.
bool retryable_connect_error(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kMarks = {
      "sorry, too many clients already",      "the database system is starting up",
      "the database system is shutting down", "the database system is in recovery mode",
      "the database system is not",  // "... not yet accepting connections" / "not accepting"
  };
  for (auto m : kMarks)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

// One pair of brackets around an IPv6 address, as connection strings write it.
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

PgConn::PgConn(PGconn* conn) : conn_(conn) {
  if (PGcancel* c = PQgetCancel(conn)) cancel_ = std::shared_ptr<PGcancel>(c, PQfreeCancel);
}

bool idle_alive(PgConn& c) {
  PGconn* conn = c.get();
  if (PQstatus(conn) != CONNECTION_OK) return false;
  pollfd p{PQsocket(conn), POLLIN, 0};
  if (p.fd < 0) return false;
  if (::poll(&p, 1, 0) == 0) return true;
  if (PQconsumeInput(conn) == 0) return false;
  while (PGnotify* n = PQnotifies(conn)) PQfreemem(n);
  return PQstatus(conn) == CONNECTION_OK;
}

std::string conn_error_text(PGconn* conn) {
  return one_line(PQerrorMessage(conn));
}

std::string result_error_text(const PGresult* res, PGconn* conn) {
  if (res) {
    if (const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY))
      return one_line(primary);
    const char* msg = PQresultErrorMessage(res);
    if (msg && *msg) return one_line(msg);
  }
  return conn_error_text(conn);
}

OpenResult<PgConn> open_pg_conn(const PgSettings& s, const std::string& database) {
  const std::string host = bare_host(s.host);
  const std::string port = std::to_string(s.port);
  // Every value its own pair: nothing typed into a name can add or override an option.
  const char* keys[] = {"host",
                        "port",
                        "user",
                        "password",
                        "dbname",
                        "sslmode",
                        "client_encoding",
                        "options",
                        "connect_timeout",
                        nullptr};
  const char* values[] = {host.c_str(), port.c_str(), s.username.c_str(), s.password.c_str(),
                          database.c_str(), sslmode_text(s.ssl_mode), "UTF8",
                          // standard_conforming_strings is pinned: with it off (a server's,
                          // database's or role's default) '\'' would be read as an escaped
                          // quote, unlike the lexer that split and judged the statement.
                          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one option text
                          "-c DateStyle=ISO -c IntervalStyle=postgres -c extra_float_digits=3 "
                          "-c standard_conforming_strings=on",
                          "30", nullptr};
  PgConn conn(PQconnectdbParams(keys, values, /*expand_dbname=*/0));
  if (!conn.get()) return OpenResult<PgConn>::fail("out of memory opening a connection");
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    std::string text = conn_error_text(conn.get());
    const bool retry = retryable_connect_error(text);
    return OpenResult<PgConn>::fail(std::move(text), retry);
  }
  PQsetNoticeReceiver(conn.get(), drop_notice, nullptr);
  // A SQL_ASCII database holds bytes in no known encoding, and the server refuses to hand out
  // ones that are not UTF-8 to a UTF8 client: take them raw and repair them on reading.
  if (const char* enc = PQparameterStatus(conn.get(), "server_encoding");
      enc && std::string_view(enc) == "SQL_ASCII") {
    auto r = exec_params(conn.get(), "SET client_encoding = 'SQL_ASCII'");
    if (!r) return OpenResult<PgConn>::fail(r.error().text());
  }
  if (s.read_only || s.confirm_writes) {
    auto r = exec_params(conn.get(), "SET default_transaction_read_only = ON");
    if (!r) return OpenResult<PgConn>::fail(r.error().text(), /*retry=*/true);
  }
  auto baseline = settings_fingerprint(conn.get());
  if (!baseline) return OpenResult<PgConn>::fail(conn_error_text(conn.get()), true);
  conn.baseline_settings = std::move(*baseline);
  return OpenResult<PgConn>::ok(std::move(conn));
}

ConnectorResult<PgResult> exec_params(PGconn* conn, const std::string& sql,
                                      const std::vector<std::string>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  // Typed as text, so that untyped uses such as format('%I.%I', $1, $2) resolve.
  const std::vector<Oid> types(params.size(), 25);
  PgResult res(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()),
                            types.empty() ? nullptr : types.data(),
                            values.empty() ? nullptr : values.data(), nullptr, nullptr, 0));
  const auto status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return res;
  // COPY cannot happen here (fixed catalogue statements), but never leave copy mode behind.
  if (status == PGRES_COPY_IN) {
    PQputCopyEnd(conn, "copy to or from the client is not supported");
    while (PGresult* r = PQgetResult(conn)) PQclear(r);
  }
  if (PQstatus(conn) == CONNECTION_BAD)
    return std::unexpected(ConnectorError::connection_lost(result_error_text(res.get(), conn)));
  ConnectorError e = map_driver_err(result_error_text(res.get(), conn));
  return std::unexpected(refused_write(res.get()) ? e.as_write_refused() : std::move(e));
}

bool refused_write(const PGresult* res) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  return state && std::string_view(state) == "25006";
}

ConnectorResult<PgResult> pool_query(PgPool& pool, const std::string& sql,
                                     const std::vector<std::string>& params) {
  if (auto bad = refuse_path_text(params)) return std::unexpected(std::move(*bad));
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error());
  auto r = exec_params((*lease)->get(), sql, params);
  release_checked(*lease, false);
  return r;
}

bool release_checked(PgPool::Lease& lease, bool check_settings) {
  PGconn* c = lease->get();
  if (PQstatus(c) != CONNECTION_OK) {
    lease.discard_broken();
    return false;
  }
  const auto tx = PQtransactionStatus(c);
  if (tx != PQTRANS_IDLE) {
    lease.discard();
    return tx == PQTRANS_INTRANS;
  }
  if (check_settings) {
    auto now = settings_fingerprint(c);
    if (!now || *now != lease->baseline_settings) lease.discard();
  }
  return false;
}

bool session_read_only(PGconn* conn) {
  // Qualified, so that no function of the user's search_path can answer in their place.
  auto r = exec_params(conn,
                       "SELECT pg_catalog.current_setting('transaction_read_only'), "
                       "pg_catalog.current_setting('default_transaction_read_only')");
  if (!r || PQntuples(r->get()) != 1 || PQnfields(r->get()) != 2) return false;
  return std::string_view(PQgetvalue(r->get(), 0, 0)) == "on" &&
         std::string_view(PQgetvalue(r->get(), 0, 1)) == "on";
}

std::optional<std::string> get_text(const PGresult* res, int row, const char* column) {
  const int col = PQfnumber(res, column);
  if (col < 0 || row >= PQntuples(res) || PQgetisnull(res, row, col)) return std::nullopt;
  return valid_utf8(std::string_view(PQgetvalue(res, row, col), PQgetlength(res, row, col)));
}

std::optional<std::string> settings_fingerprint(PGconn* conn) {
  auto r = exec_params(conn,
                       "SELECT coalesce(string_agg(name || '=' || setting, ',' ORDER BY name), '') "
                       "|| ';' || (SELECT count(*) FROM pg_catalog.pg_class "
                       "WHERE relnamespace = pg_catalog.pg_my_temp_schema()) "
                       "|| ';' || (SELECT count(*) FROM pg_catalog.pg_prepared_statements) "
                       "|| ';' || current_user || ';' || session_user "
                       "FROM pg_catalog.pg_settings WHERE source = 'session'");
  if (!r || PQntuples(r->get()) != 1) return std::nullopt;
  return std::string(PQgetvalue(r->get(), 0, 0), PQgetlength(r->get(), 0, 0));
}

}  // namespace quorvane::connectors::postgres
