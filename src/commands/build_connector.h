#pragma once
// Connector construction: the one place where a profile and its secrets become an open
// connector (and, once SSH tunnels exist, the tunnel it runs through). It keeps nothing: the
// calling command stores the result or lets it go.
//
// Blocking (the engines' connect steps wait for their first connection); call it from a task
// of the runtime. Touches no shared state; any number may run at once.

#include <expected>
#include <optional>
#include <string>

#include "commands/context.h"
#include "error.h"
#include "metadata/models.h"
#include "runtime/runtime.h"
#include "secrets.h"

namespace quorvane::commands {

inline constexpr std::string_view kSqliteTunnelRefused =
    "SSH tunneling isn't available for SQLite connections \xE2\x80\x94 it's a local file, not a "
    "network service.";

// Opens the engine connection of `profile`. Errors: the engine's connect failure through
// AppError::from (code connection with the driver's text); unsupported for a SQLite profile
// with an enabled tunnel and for an engine not built into this application. The connector
// runs its guarded driver calls on `run_on`, which must outlive it.
std::expected<BuiltConnector, AppError> build_connector(
    const metadata::ConnectionProfile& profile, const std::optional<std::string>& password,
    const std::optional<std::string>& ssh_secret, const runtime::BlockingContext& run_on = {});

// The SSH secret a connection uses: the supplied one (also when empty), else the saved SSH
// host's entry when the profile's tunnel names one (read whether or not the tunnel is
// enabled), else none. A credential-store failure is code secrets.
std::expected<std::optional<std::string>, AppError> resolve_ssh_secret(
    secrets::SecretStore& store, const metadata::ConnectionProfile& profile,
    const std::optional<std::string>& supplied);

}  // namespace quorvane::commands
