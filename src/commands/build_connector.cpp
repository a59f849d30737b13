#include "commands/build_connector.h"

#include <type_traits>

#include "connectors/connector_handle.h"
#include "connectors/mysql/mysql_connector.h"
#include "connectors/postgres/postgres_connector.h"
#include "connectors/redis/redis_connector.h"
#include "connectors/sqlite/sqlite_connector.h"

namespace quorvane::commands {

namespace {

using connectors::ConnectorHandle;
using connectors::ConnectorResult;

// Wraps a freshly connected engine connector in the handle. An engine whose connector the
// handle does not hold yet is refused rather than dropped silently.
template <class C>
std::expected<BuiltConnector, AppError> wrap(ConnectorResult<C> connected) {
  if (!connected) return std::unexpected(AppError::from(connected.error()));
  if constexpr (std::is_constructible_v<ConnectorHandle::Variant, C&&>) {
    return BuiltConnector{std::make_shared<const ConnectorHandle>(std::move(*connected)),
                          std::nullopt};
  } else {
    return std::unexpected(
        AppError::unsupported("this database engine is not available in this build"));
  }
}

bool tunnelled(const metadata::ConnectionProfile& profile) {
  return profile.ssh_tunnel && profile.ssh_tunnel->enabled;
}

}  // namespace

std::expected<BuiltConnector, AppError> build_connector(
    const metadata::ConnectionProfile& profile, const std::optional<std::string>& password,
    const std::optional<std::string>& /*ssh_secret*/) {
  using metadata::ConnectionTarget;
  const auto& target = profile.target.value;
  if (tunnelled(profile)) {
    if (std::holds_alternative<ConnectionTarget::Sqlite>(target)) {
      return std::unexpected(AppError::unsupported(kSqliteTunnelRefused));
    }
    // Connecting straight to the target instead would reach a host the user meant to reach
    // only through the tunnel.
    return std::unexpected(AppError::unsupported(
        "SSH tunnels are not available in this build: turn the tunnel off in the connection's "
        "settings to connect directly."));
  }
  const bool read_only = profile.read_only;
  if (const auto* t = std::get_if<ConnectionTarget::Sqlite>(&target)) {
    return wrap(connectors::SqliteConnector::connect(t->path, read_only));
  }
  if (const auto* t = std::get_if<ConnectionTarget::Postgres>(&target)) {
    return wrap(connectors::postgres::PostgresConnector::connect(
        t->host, t->port, t->username, password.value_or(std::string()), t->database, t->ssl_mode,
        read_only));
  }
  if (const auto* t = std::get_if<ConnectionTarget::MySql>(&target)) {
    return wrap(connectors::mysql::MySqlConnector::connect(
        t->host, t->port, t->username, password.value_or(std::string()), t->database, t->ssl_mode,
        read_only));
  }
  if (const auto* t = std::get_if<ConnectionTarget::Redis>(&target)) {
    return wrap(
        connectors::redis::RedisConnector::connect(t->url, t->username, password, read_only));
  }
  return std::unexpected(
      AppError::unsupported("this database engine is not available in this build"));
}

std::expected<std::optional<std::string>, AppError> resolve_ssh_secret(
    secrets::SecretStore& store, const metadata::ConnectionProfile& profile,
    const std::optional<std::string>& supplied) {
  if (supplied) return supplied;
  if (!profile.ssh_tunnel || !profile.ssh_tunnel->saved_host_id) return std::optional<std::string>{};
  auto secret = store.get_secret(secrets::ssh_host_secret_account(*profile.ssh_tunnel->saved_host_id));
  if (!secret) return std::unexpected(AppError::from(secret.error()));
  return std::move(*secret);
}

}  // namespace quorvane::commands
