#pragma once
// The discovery command's SSH login argument and the one place an SSH session for probes is
// opened.

#include <expected>
#include <optional>
#include <string>

#include "core/app_error.h"
#include "discovery/open.h"
#include "json/json_read.h"
#include "metadata/models.h"
#include "ssh/session.h"

namespace quorvane::commands {

// The SSH login through which a host is probed. JSON keys host, port, username (text or null),
// auth; other keys are ignored.
struct DiscoverySshTarget {
  std::string host;
  uint16_t port = 0;
  std::optional<std::string> username;
  metadata::SshAuthMethod auth;
};

json::ReadResult<DiscoverySshTarget> read_discovery_ssh_target(const Json& v);

// The tunnel settings a discovery login connects with: enabled, no saved host.
metadata::SshTunnelConfig discovery_tunnel_config(const DiscoverySshTarget& target);

// Probes open their channels as direct TCP/IP channels of `session`; the opener holds a copy,
// so the session lasts while the opener or a bridged channel does.
discovery::SharedSshChannelOpener ssh_channel_opener(ssh::SshSession session);

// Logs in to the SSH server and answers how probes open their channels on that session, or the
// login's own error. `secret` is passed exactly as received (an empty text is a secret).
// Blocking.
std::expected<discovery::SharedSshChannelOpener, AppError> open_ssh_probe_session(
    const metadata::SshTunnelConfig& config, const std::optional<std::string>& secret);

}  // namespace quorvane::commands
