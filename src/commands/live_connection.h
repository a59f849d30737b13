#pragma once
// The open connection a command works on, kept true to its profile and its link.
//
// A connector serves the profile settings it was opened with (read-only flag, environment,
// target, tunnel): once the saved profile says otherwise it is retired, its runs stopped, and
// a new one is opened from the profile. A connector whose link broke (an operation answered
// ConnectorError::connection_lost, or its SSH tunnel reports a failure) is marked lost in
// AppState; the next command that needs the connection opens a new one, its tunnel included.
// A disconnect removes the entry, so nothing reconnects on its own after one.
//
// Blocking (opening reads the credential store and connects): call from a command's task.

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/context.h"
#include "connectors/connector_error.h"
#include "connectors/result_types.h"
#include "connectors/run_guarded.h"
#include "core/app_error.h"
#include "metadata/models.h"

namespace quorvane::commands {

// The profile settings an open connector depends on, as comparable text.
std::string connector_settings(const metadata::ConnectionProfile& profile);

struct OpenedConnection {
  BuiltConnector built;
  connectors::ConnectionDiagnostics diagnostics;
};

// How long one connect with its test may take in all, whatever the engine and the options of
// its URL: above the drivers' own limits, so that their texts are the ones usually seen.
inline constexpr std::chrono::milliseconds kConnectLimit{60'000};
inline constexpr std::string_view kConnectCancelled = "could not connect: operation was cancelled";

// Runs `open` (a connect and its test) on the runtime's blocking pool and answers its outcome;
// when `cancel` comes first, code cancelled kConnectCancelled, and after kConnectLimit code
// connection "could not connect: operation timed out after {}ms". An abandoned `open` goes on
// until its driver gives up, and what it opened is then released there: it must own all it
// uses. Blocks; not on the main thread.
template <class T>
std::expected<T, AppError> guarded_connect(const CommandContext& ctx,
                                           const runtime::CancellationToken& cancel,
                                           std::function<std::expected<T, AppError>()> open) {
  if (!ctx.runtime) return open();
  auto outcome = run_guarded<std::expected<T, AppError>>(
      ctx.runtime->blocking_context(), cancel, static_cast<uint64_t>(kConnectLimit.count()),
      [open = std::move(open)]() -> connectors::ConnectorResult<std::expected<T, AppError>> {
        return open();
      },
      nullptr);
  if (outcome) return std::move(*outcome);
  using Kind = connectors::ConnectorError::Kind;
  switch (outcome.error().kind()) {
    case Kind::Cancelled:
      return std::unexpected(AppError(ErrorCode::Cancelled, kConnectCancelled));
    case Kind::Timeout:
      return std::unexpected(AppError::from(connectors::ConnectorError::connection(
          fmt::format("operation timed out after {}ms", outcome.error().timeout_ms()))));
    default:
      return std::unexpected(AppError::from(outcome.error()));
  }
}

// The answer of a connect that failed without a secret the credential store lost:
// {} = the profile's name, the store's lost_items() text, the connect's own error.
inline constexpr std::string_view kSecretGone =
    "any password saved for '{}' is gone: {}. Without it the connection failed ({}). Save the "
    "connection with its password again.";

// Opens a profile's connection with its stored secrets (the saved SSH host's secret when it
// names one) and runs the engine's connection test. Errors: the credential store's (secrets),
// build_connector's, the test's (AppError::from), and code connection with the test's message
// when it answered but failed; the last three as code secrets kSecretGone when the password or
// tunnel passphrase was not found and the store says its items were lost (lost_items); all of
// it under guarded_connect with the profile's connect
// token (AppState::connect_token), so a disconnect of the profile ends it, also when it had
// just finished. Nothing is stored in AppState.
std::expected<OpenedConnection, AppError> open_connection(
    const CommandContext& ctx, const metadata::ConnectionProfile& profile);

// The connector for connection `id`. `profile` is its saved profile when it could be read
// (nullptr: the connector is used as it is). A live connector opened with other settings than
// `profile` is retired and a lost one replaced, both by open_connection(`profile`). Errors: the
// not-connected error when there is no entry (also when a disconnect came first), and
// open_connection's.
std::expected<LiveConnector, AppError> use_connector(const CommandContext& ctx, std::string_view id,
                                                     const metadata::ConnectionProfile* profile);

// The saved profile of `id`, or nullptr when it is gone or does not read: the commands that
// did not read it before still work on the connector then.
std::optional<metadata::ConnectionProfile> saved_profile(const CommandContext& ctx,
                                                         std::string_view id);

// The answer for operation error `e` of `live` on connection `id` (named `name` in texts): a
// broken link, or a connection error while the tunnel reports a failure, marks the connection
// lost and answers code connection "The connection to {name} was lost: {cause}"; a run stopped
// without effect because a changed profile retired its connector answers code cancelled with
// kRetiredNotice; anything else is AppError::from(e).
AppError operation_failed(const CommandContext& ctx, std::string_view id, const LiveConnector& live,
                          const connectors::ConnectorError& e, std::string_view name);

// Retires the connector of `id` when it was opened with other settings than `profile` and
// opens the new one at once; a failure to open leaves the connection lost (the next command
// tries again). Nothing when `id` has no live connector.
void refresh_connection(const CommandContext& ctx, std::string_view id,
                        const metadata::ConnectionProfile& profile);

// {} = the connection's name.
inline constexpr std::string_view kRetiredNotice =
    "'{}' was changed while this ran, so it was stopped. Run it again to use the new settings.";

}  // namespace quorvane::commands
