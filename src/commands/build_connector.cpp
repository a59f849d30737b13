#include "commands/build_connector.h"

#include "commands/engine_registry.h"
#include "connectors/connector_handle.h"

namespace quorvane::commands {

namespace {

bool tunnelled(const metadata::ConnectionProfile& profile) {
  return profile.ssh_tunnel && profile.ssh_tunnel->enabled;
}

}  // namespace

std::expected<BuiltConnector, AppError> build_connector(
    const metadata::ConnectionProfile& profile, const std::optional<std::string>& password,
    const std::optional<std::string>& /*ssh_secret*/, const runtime::BlockingContext& run_on) {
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
  const EngineEntry* engine = find_engine(profile.engine());
  if (!engine) {
    return std::unexpected(
        AppError::unsupported("this database engine is not available in this build"));
  }
  connectors::ConnectOptions options;
  options.password = password;
  options.read_only = profile.read_only;
  options.run_on = run_on;
  auto connected = engine->connect(profile.target, options);
  if (!connected) return std::unexpected(AppError::from(connected.error()));
  return BuiltConnector{
      std::make_shared<const connectors::ConnectorHandle>(std::move(*connected)), std::nullopt};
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
