#include "commands/live_connection.h"

#include <fmt/format.h>

#include "commands/build_connector.h"
#include "commands/commands.h"
#include "connectors/handle/connector_handle.h"
#include "json/json_out.h"

namespace quorvane::commands {

std::string connector_settings(const metadata::ConnectionProfile& profile) {
  std::string text;
  json::JsonOut out(text);
  out.begin_object();
  out.key("readOnly");
  out.boolean(profile.read_only);
  out.key("environment");
  metadata::write_json(out, profile.environment);
  out.key("target");
  metadata::write_json(out, profile.target);
  out.key("sshTunnel");
  if (profile.ssh_tunnel) {
    metadata::write_json(out, *profile.ssh_tunnel);
  } else {
    out.null();
  }
  out.end_object();
  return text;
}

namespace {

// Whether the profile's connection may use a secret it found no entry for: a database
// password (SQLite has none) or the password or key passphrase of its enabled tunnel.
bool may_miss_a_secret(const metadata::ConnectionProfile& profile,
                       const std::optional<std::string>& password,
                       const std::optional<std::string>& ssh) {
  const auto& tunnel = profile.ssh_tunnel;
  const bool ssh_secret_used =
      tunnel && tunnel->enabled &&
      !std::holds_alternative<metadata::SshAuthMethod::Auto>(tunnel->auth.value);
  return (!password && profile.engine() != EngineKind::Sqlite) || (!ssh && ssh_secret_used);
}

}  // namespace

std::expected<OpenedConnection, AppError> open_connection(
    const CommandContext& ctx, const metadata::ConnectionProfile& profile) {
  const runtime::CancellationToken cancel = ctx.state->connect_token(profile.id);
  auto opened = guarded_connect<OpenedConnection>(
      ctx, cancel, [ctx = ctx, profile]() -> std::expected<OpenedConnection, AppError> {
        auto password = ctx.secrets->get_secret(secrets::connection_password_account(profile.id));
        if (!password) return std::unexpected(AppError::from(password.error()));
        auto ssh = ctx.secrets->get_secret(secrets::connection_ssh_passphrase_account(profile.id));
        if (!ssh) return std::unexpected(AppError::from(ssh.error()));
        auto ssh_secret = resolve_ssh_secret(*ctx.secrets, profile, *ssh);
        if (!ssh_secret) return std::unexpected(ssh_secret.error());
        // A profile may need no password; but when the store lost its items, a connect that
        // fails without one says that the saved one is gone, not only what the server said.
        std::optional<std::string> lost;
        if (may_miss_a_secret(profile, *password, *ssh_secret)) {
          auto why = ctx.secrets->lost_items();
          if (!why) return std::unexpected(AppError::from(why.error()));
          lost = std::move(*why);
        }
        const auto failed = [&](const AppError& e) {
          if (!lost) return e;
          return AppError(ErrorCode::Secrets,
                          fmt::format(fmt::runtime(kSecretGone), profile.name, *lost, e.message()));
        };

        auto built = ctx.build_connector(profile, *password, *ssh_secret);
        if (!built) return std::unexpected(failed(built.error()));
        auto diagnostics = built->connector->test_connection();
        if (!diagnostics) return std::unexpected(failed(AppError::from(diagnostics.error())));
        // An answered test that reports failure (a Redis PING that is not PONG) is no
        // connection.
        if (!diagnostics->success) {
          return std::unexpected(
              failed(AppError::outside(ErrorCode::Connection, diagnostics->message)));
        }
        return OpenedConnection{std::move(*built), std::move(*diagnostics)};
      });
  // A disconnect that came as the connect finished: what it opened is let go, not stored.
  if (opened && cancel.is_cancelled()) {
    auto& built = opened->built;
    ctx.state->dispose(std::move(built.connector));
    if (built.tunnel) ctx.state->dispose(std::move(built.tunnel->forward));
    return std::unexpected(AppError(ErrorCode::Cancelled, kConnectCancelled));
  }
  return opened;
}

std::optional<metadata::ConnectionProfile> saved_profile(const CommandContext& ctx,
                                                         std::string_view id) {
  auto profile = ctx.state->store().get_connection_profile(id);
  if (!profile || !*profile) return std::nullopt;
  return std::move(*profile);
}

namespace {

// Stores a connection opened to replace a lost one; false when the entry was removed or made
// live by someone else meanwhile (the new one is then released).
bool store_replacement(AppState& state, std::string_view id, BuiltConnector built,
                       std::string settings) {
  const SharedConnector connector = built.connector;
  if (!state.replace_lost(id, std::move(built.connector), std::move(settings))) return false;
  if (!built.tunnel) {
    state.remove_tunnel(id);
    return true;
  }
  const void* forward = built.tunnel->forward.get();
  state.store_tunnel(std::string(id), std::move(*built.tunnel));
  // A disconnect that came in between has taken the connector but not this tunnel.
  if (state.get_connector(id) != connector) state.remove_tunnel_if(id, forward);
  return true;
}

std::expected<LiveConnector, AppError> reopen(const CommandContext& ctx, std::string_view id,
                                              const metadata::ConnectionProfile& profile) {
  auto opened = open_connection(ctx, profile);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!store_replacement(*ctx.state, id, std::move(opened->built), connector_settings(profile))) {
    // Another command reopened it first, or the user disconnected: take what is there now.
    if (auto live = ctx.state->get_live(id)) return std::move(*live);
    return std::unexpected(not_connected_error(id));
  }
  if (auto live = ctx.state->get_live(id)) return std::move(*live);
  return std::unexpected(not_connected_error(id));
}

}  // namespace

std::expected<LiveConnector, AppError> use_connector(const CommandContext& ctx, std::string_view id,
                                                     const metadata::ConnectionProfile* profile) {
  AppState& state = *ctx.state;
  if (auto live = state.get_live(id)) {
    if (!profile) return std::move(*live);
    const bool stale = live->opened_with != connector_settings(*profile);
    const bool broken = !stale && state.tunnel_failure(id).has_value();
    if (!stale && !broken) return std::move(*live);
    state.mark_lost(id, live->connector, stale);
  } else if (!state.is_lost(id) || !profile) {
    return std::unexpected(not_connected_error(id));
  }
  return reopen(ctx, id, *profile);
}

AppError operation_failed(const CommandContext& ctx, std::string_view id, const LiveConnector& live,
                          const connectors::ConnectorError& e, std::string_view name) {
  using Kind = connectors::ConnectorError::Kind;
  // "Run it again" is sound advice only when nothing was done.
  if (e.cancelled_without_effect() && live.retired.is_cancelled()) {
    return AppError(ErrorCode::Cancelled, fmt::format(fmt::runtime(kRetiredNotice), name));
  }
  // A driver behind a broken tunnel sees only its connection closed; the tunnel knows why.
  std::optional<std::string> cause;
  if (e.lost()) {
    cause = ctx.state->tunnel_failure(id).value_or(e.text());
  } else if (e.kind() == Kind::Connection) {
    cause = ctx.state->tunnel_failure(id);
  }
  if (!cause) return AppError::from(e);
  ctx.state->mark_lost(id, live.connector);
  return AppError(ErrorCode::Connection,
                  fmt::format("The connection to {} was lost: {}", name,
                              bounded_error_text(*cause, kMaxOutsideErrorChars)));
}

void refresh_connection(const CommandContext& ctx, std::string_view id,
                        const metadata::ConnectionProfile& profile) {
  AppState& state = *ctx.state;
  auto live = state.get_live(id);
  if (!live || live->opened_with == connector_settings(profile)) return;
  if (!state.mark_lost(id, live->connector, true)) return;
  // The old route may no longer be the profile's: its forward goes with its connector.
  state.remove_tunnel(id);
  (void)reopen(ctx, id, profile);
}

}  // namespace quorvane::commands
