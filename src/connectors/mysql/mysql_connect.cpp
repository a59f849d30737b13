// Connecting, the connection test and the helpers shared by the other operations.

#include <charconv>
#include <chrono>
#include <tuple>

#include "connectors/mysql/mysql_connector.h"
#include "connectors/sql_runs.h"
#include "sql/sql_util.h"

namespace quorvane::connectors::mysql {

ConnectorResult<MySqlConnector> MySqlConnector::connect(const Target& target,
                                                        const ConnectOptions& options) {
  // The client library reads every field as a C string: a NUL would cut a user name or a
  // password short and log in as someone else. It reads an empty host as "localhost" and an
  // empty user as the operating system's login: neither may decide where the profile connects.
  const std::string password = options.password.value_or(""), db = target.database.value_or("");
  for (auto [what, text, non_empty] :
       {std::tuple{"host", std::string_view(target.host), true},
        std::tuple{"user name", std::string_view(target.username), true},
        std::tuple{"password", std::string_view(password), false},
        std::tuple{"database name", std::string_view(db), false}})
    if (auto bad = refuse_driver_text(what, text, non_empty)) return std::unexpected(*bad);
  std::string host = target.host;
  // An IPv6 address as connection strings write it, "[::1]"; the library wants it bare.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto params = std::make_shared<ConnectParams>();
  params->host = std::move(host);
  params->port = target.port;
  params->user = target.username;
  params->password = options.password.value_or("");
  params->database = target.database;
  params->ssl_mode = target.ssl_mode;
  params->read_only = options.read_only;
  params->confirm_writes = options.confirm_writes;
  std::shared_ptr<const ConnectParams> shared = params;

  // A connection that no longer answers is closed rather than handed out, and one the server
  // closed while it was idle is closed at once.
  auto pool =
      Pool::open([shared] { return open_connection(*shared); }, options.pool, idle_alive,
                 [](const MySqlConn& c) { return static_cast<int>(mysql_get_socket(c.get())); });
  if (!pool) return std::unexpected(ConnectorError::connection(std::move(pool.error())));
  return MySqlConnector(target.database, std::move(*pool), std::move(shared), options.run_on);
}

ConnectorResult<ConnectionDiagnostics> MySqlConnector::test_connection() const {
  const auto start = std::chrono::steady_clock::now();
  auto lease = pool_->acquire_text();
  if (!lease) return std::unexpected(ConnectorError::connection(std::move(lease.error())));
  auto table = query_table(**lease, "SELECT VERSION()");
  if (!table) {
    if (link_lost((*lease)->get())) {
      lease->discard_broken();
      return std::unexpected(ConnectorError::connection_lost(std::move(table.error())));
    }
    return std::unexpected(ConnectorError::connection(std::move(table.error())));
  }
  if (table->rows.size() != 1 || table->rows[0].empty()) {
    return std::unexpected(ConnectorError::connection("SELECT VERSION() returned no row"));
  }
  const auto& cell = table->rows[0][0];
  std::string version = cell && valid_utf8(*cell) ? *cell : std::string();
  ConnectionDiagnostics d;
  d.success = true;
  d.message = database_ ? "Connected to database '" + *database_ + "'"
                        : "Connected to server (no default database selected)";
  d.latency_ms = elapsed_ms(start);
  d.server_version = std::move(version);
  return d;
}

bool MySqlConnector::server_is_mariadb() const {
  auto lease = pool_->acquire();
  if (!lease) return false;
  const char* info = mysql_get_server_info((**lease).get());
  return info != nullptr && std::string_view(info).find("MariaDB") != std::string_view::npos;
}

ConnectorResult<TextTable> MySqlConnector::catalogue(std::string_view sql,
                                                     std::vector<std::string> params) const {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(lease.error());
  auto table = query_table(**lease, sql, params);
  if (!table) {
    if (link_lost((*lease)->get())) lease->discard_broken();
    return std::unexpected(statement_error((*lease)->get(), std::move(table.error())));
  }
  return std::move(*table);
}

std::optional<std::string> get_text(const TextTable& table, size_t row, std::string_view column) {
  const auto* value = table.find(row, column);
  if (value == nullptr || !value->has_value()) return std::nullopt;
  return utf8_lossy(**value);
}

std::optional<int64_t> read_count(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const char* b = text->data();
  const char* e = b + text->size();
  int64_t i = 0;
  if (auto [p, ec] = std::from_chars(b, e, i); ec == std::errc() && p == e) return i;
  uint64_t u = 0;
  if (auto [p, ec] = std::from_chars(b, e, u);
      ec == std::errc() && p == e && u <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace quorvane::connectors::mysql
