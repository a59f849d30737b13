// The discover_services command: probes a host's five default database ports, directly or
// through one SSH login, and answers what answered.
#include "commands/discovery.h"

#include "commands/commands.h"
#include "discovery/probe.h"

namespace quorvane::commands {

json::ReadResult<DiscoverySshTarget> read_discovery_ssh_target(const Json& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct DiscoverySshTarget"));
  DiscoverySshTarget t;
  auto host = json::read_required(v, "host", json::read_string);
  if (!host) return std::unexpected(std::move(host.error()));
  t.host = std::move(*host);
  auto port = json::read_required(v, "port", json::read_u16);
  if (!port) return std::unexpected(std::move(port.error()));
  t.port = *port;
  auto username = json::read_optional(v, "username", json::read_string);
  if (!username) return std::unexpected(std::move(username.error()));
  t.username = std::move(*username);
  auto auth = json::read_required(v, "auth", metadata::read_ssh_auth_method);
  if (!auth) return std::unexpected(std::move(auth.error()));
  t.auth = std::move(*auth);
  return t;
}

metadata::SshTunnelConfig discovery_tunnel_config(const DiscoverySshTarget& target) {
  metadata::SshTunnelConfig c;
  c.enabled = true;
  c.host = target.host;
  c.port = target.port;
  c.username = target.username;
  c.auth = target.auth;
  return c;
}

discovery::SharedSshChannelOpener ssh_channel_opener(ssh::SshSession session) {
  return std::make_shared<const discovery::SshChannelOpener>(
      [session = std::move(session)](const std::string& host,
                                     uint16_t port) -> std::expected<net::UniqueFd, std::string> {
        auto channel = session.open_tcpip(host, port);
        if (!channel) return std::unexpected(channel.error().message());
        return net::UniqueFd(channel->release());
      });
}

std::expected<discovery::SharedSshChannelOpener, AppError> open_ssh_probe_session(
    const metadata::SshTunnelConfig& config, const std::optional<std::string>& secret) {
  std::optional<ssh::Secret> login_secret;
  if (secret) login_secret.emplace(*secret);
  auto session = ssh::SshSession::connect(config, login_secret);
  if (!session) return std::unexpected(std::move(session.error()));
  return ssh_channel_opener(std::move(*session));
}

void register_discovery_commands(CommandTable& table, const Context& ctx) {
  table.add("discover_services", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("discover_services", args);
    QV_ARG(target_host, a.required("targetHost", json::read_string));
    QV_ARG(ssh, a.optional("ssh", read_discovery_ssh_target));
    QV_ARG(ssh_secret, a.optional("sshSecret", json::read_string));
    // The login comes first, so that its failure is answered even for a host that cannot be
    // probed (a blank one answers an empty list only once the login worked).
    discovery::SharedSshChannelOpener channels;
    if (ssh) {
      auto session = open_ssh_probe_session(discovery_tunnel_config(*ssh), ssh_secret);
      if (!session) return reply_error(session.error());
      channels = std::move(*session);
    }
    if (!discovery::host_is_probeable(target_host)) {
      return reply_list(std::vector<discovery::DiscoveredService>{});
    }
    runtime::Runtime* rt = ctx->runtime;
    auto found = discovery::discover(target_host, channels, [rt](std::function<void()> job) {
      return rt->blocking().post(std::move(job));
    });
    // The probes share the session through `channels`; it ends with the last of them.
    channels.reset();
    return reply_list(found);
  });
}

}  // namespace quorvane::commands
