#pragma once
// Connector construction: the one place where a profile and its secrets become an open
// connector and, when the profile's tunnel is on, the SSH tunnel it runs through. It keeps
// nothing: the calling command stores the result or lets it go.
//
// Blocking (the engines' connect steps wait for their first connection); call it from a task
// of the runtime. Touches no shared state; any number may run at once.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/context.h"
#include "core/app_error.h"
#include "metadata/models.h"
#include "runtime/runtime.h"
#include "secrets/secrets.h"
#include "ssh/tunnel.h"

namespace quorvane::commands {

inline constexpr std::string_view kSqliteTunnelRefused =
    "SSH tunneling isn't available for SQLite connections \xE2\x80\x94 it's a local file, not a "
    "network service.";

// Opens the engine connection of `profile`; with an enabled tunnel first the SSH forward, and
// the engine then connects to 127.0.0.1 and the forward's port. Errors: those of
// tunnel_forward_target and open_tunnel unchanged (before the engine is tried), of
// rewrite_url_host_port, and the engine's connect failure through AppError::from (code
// connection with the driver's text); unsupported for an engine not built into this
// application. A tunnel opened for a connection that then fails is released before the error
// returns. Every error text has lost the texts of profile_secrets, and so have the errors of
// the connector's operations (ConnectorHandle::mask_secrets). The connector runs its guarded driver
// calls on `run_on`, which must outlive it.
std::expected<BuiltConnector, AppError> build_connector(
    const metadata::ConnectionProfile& profile, const std::optional<std::string>& password,
    const std::optional<std::string>& ssh_secret, const runtime::BlockingContext& run_on = {});

// The exact texts no error of `profile`'s connection may show: the password, the SSH secret
// and the user information of a Redis, MongoDB or ClickHouse URL. Of the URL every reading is
// taken, since a driver may split it otherwise than the URL rules do: the text between "://"
// and the last "@" as written, its password part (after the first ":") as written and
// percent-decoded, and each piece of that password between raw ":" and "@".
std::vector<std::string> profile_secrets(const metadata::ConnectionProfile& profile,
                                         const std::optional<std::string>& password,
                                         const std::optional<std::string>& ssh_secret);

// `e` with every text of `secrets` masked (redact_secrets), its hint kept.
AppError masked_error(const AppError& e, const std::vector<std::string>& secrets);

// What the forward of a tunnelled profile reaches on the SSH host: the TCP host and port of
// PostgreSQL and MySQL, or their Unix socket (as the peer-auth OS user when one is named);
// the host and port of a Redis, MongoDB or ClickHouse URL. Errors: unsupported
// kSqliteTunnelRefused for SQLite; those of reject_unless_single_host_mongo_uri and
// url_host_port_for_tunnel. An IPv6 host is handed on without its brackets.
std::expected<ssh::ForwardTarget, AppError> tunnel_forward_target(
    const metadata::ConnectionProfile& profile);

struct TunnelEndpoint {
  std::string host;  // as the URL parser serialises it: an IPv6 address keeps its brackets
  uint16_t port = 0;
};

// The host and explicit port a URL-style target must be forwarded to; `label` names the
// engine in messages. Errors (invalid_input): "could not parse the {} URL: {}", "the {} URL
// has no host to tunnel to", and the explicit-port message (also for a port the scheme has
// as its default, which the URL rules drop).
std::expected<TunnelEndpoint, AppError> url_host_port_for_tunnel(std::string_view url,
                                                                 std::string_view label);

// `url` with only host and port replaced (scheme, user information, path, query and fragment
// kept). Errors: invalid_input "invalid URL: {}"; internal "could not rewrite the tunneled
// URL's host: {}" and "could not rewrite the tunneled URL's port".
std::expected<std::string, AppError> rewrite_url_host_port(std::string_view url,
                                                           std::string_view host, uint16_t port);

// Refuses (unsupported) a "mongodb+srv://" URI and one listing several hosts: a single local
// forward cannot serve either. Anything else passes, malformed or not.
std::expected<void, AppError> reject_unless_single_host_mongo_uri(std::string_view uri);

// The SSH secret a connection uses: the supplied one (also when empty), else the saved SSH
// host's entry when the profile's tunnel names one (read whether or not the tunnel is
// enabled), else none. A credential-store failure is code secrets.
std::expected<std::optional<std::string>, AppError> resolve_ssh_secret(
    secrets::SecretStore& store, const metadata::ConnectionProfile& profile,
    const std::optional<std::string>& supplied);

}  // namespace quorvane::commands
