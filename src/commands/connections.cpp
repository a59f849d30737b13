// Connection profile commands and the small commands about open connections, the connection
// dialog's check, defaults and parsing.
#include <fmt/format.h>

#include "commands/build_connector.h"
#include "commands/commands.h"
#include "commands/diagnostics.h"
#include "commands/live_connection.h"
#include "connectors/handle/connector_handle.h"
#include "core/redact.h"
#include "metadata/connection_string.h"
#include "metadata/store.h"
#include "metadata/validation.h"

namespace quorvane::commands {

using metadata::ConnectionProfile;
using metadata::Environment;

namespace {

constexpr std::string_view kNotConnectedHint =
    "Connect to this database from the sidebar, then try again.";

// A test's own message can carry a URL with its password ("Connected to {url}").
connectors::ConnectionDiagnostics redacted(connectors::ConnectionDiagnostics d) {
  d.message = redact_secrets(d.message);
  return d;
}

// ---- Environment defaults ------------------------------------------------------------------

struct EnvironmentDefaults {
  std::string_view color;
  bool read_only = false;
};

EnvironmentDefaults environment_defaults(Environment e) {
  switch (e) {
    case Environment::Local:
      return {"#6b7280", false};
    case Environment::Development:
      return {"#3b82f6", false};
    case Environment::Staging:
      return {"#f59e0b", false};
    case Environment::Production:
      return {"#ef4444", true};
  }
  return {"#6b7280", false};
}

void write_json(json::JsonOut& out, const EnvironmentDefaults& d) {
  out.begin_object();
  out.key("color");
  out.string(d.color);
  out.key("readOnly");
  out.boolean(d.read_only);
  out.end_object();
}

// ---- Secrets -------------------------------------------------------------------------------

struct SecretInput {
  std::optional<std::string> password;
  std::optional<std::string> ssh_passphrase;
};

json::ReadResult<std::optional<std::string>> read_optional_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = json::read_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>{std::move(*s)};
}

json::ReadResult<SecretInput> read_secret_input(const Json& v) {
  SecretInput in;
  if (v.is_array()) {
    if (v.size() != 2) {
      return std::unexpected(
          json::invalid_length(v.size(), "struct ConnectionSecretInput with 2 elements"));
    }
    auto p = read_optional_text(v[0]);
    if (!p) return std::unexpected(p.error());
    auto s = read_optional_text(v[1]);
    if (!s) return std::unexpected(s.error());
    return SecretInput{std::move(*p), std::move(*s)};
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct ConnectionSecretInput"));
  if (auto it = v.find("password"); it != v.end()) {
    auto p = read_optional_text(*it);
    if (!p) return std::unexpected(p.error());
    in.password = std::move(*p);
  }
  if (auto it = v.find("sshPassphrase"); it != v.end()) {
    auto s = read_optional_text(*it);
    if (!s) return std::unexpected(s.error());
    in.ssh_passphrase = std::move(*s);
  }
  return in;
}

// One credential entry changed by a save, with what it held before.
struct ChangedSecret {
  std::string account;
  std::optional<std::string> before;
};

// Puts back the entries a failed save changed, newest first; best effort (a failure here
// must not hide the error that stopped the save).
void restore_secrets(secrets::SecretStore& store, const std::vector<ChangedSecret>& changed) {
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    if (const auto& before = it->before) {
      (void)store.set_secret(it->account, *before);
    } else {
      (void)store.delete_secret(it->account);
    }
  }
}

// Writes (or, for an empty value, deletes) one entry and records what it held before.
std::expected<void, AppError> change_secret(secrets::SecretStore& store, std::string account,
                                            const std::string& value,
                                            std::vector<ChangedSecret>& changed) {
  auto before = store.get_secret(account);
  if (!before) return std::unexpected(AppError::from(before.error()));
  auto r = value.empty() ? store.delete_secret(account) : store.set_secret(account, value);
  if (!r) return std::unexpected(AppError::from(r.error()));
  changed.push_back({std::move(account), std::move(*before)});
  return {};
}

// ---- Profile commands ----------------------------------------------------------------------

std::expected<ConnectionProfile, AppError> save_connection(
    const CommandContext& ctx, ConnectionProfile incoming,
    const std::optional<SecretInput>& secret) {
  auto split = metadata::split_url_credentials(std::move(incoming));
  ConnectionProfile profile = std::move(split.profile);
  const auto& store = ctx.state->store();

  // Only the creation time is kept from the stored row, so a row that no longer reads as a
  // profile is replaced rather than blocking every save of its id.
  auto stored = store.connection_profile_created_at(profile.id);
  if (!stored) return std::unexpected(stored.error());
  if (const auto& row = *stored; row && *row) profile.created_at = **row;
  profile.updated_at = ctx.now();

  if (auto problems = metadata::validate_profile(profile); !problems.empty()) {
    return std::unexpected(AppError(ErrorCode::InvalidInput, join_problems(problems)));
  }

  auto& secrets = *ctx.secrets;
  std::vector<ChangedSecret> changed;
  auto fail = [&](AppError e) -> std::expected<ConnectionProfile, AppError> {
    restore_secrets(secrets, changed);
    return std::unexpected(std::move(e));
  };

  std::optional<std::string> password =
      secret && secret->password ? secret->password : split.password;
  if (password) {
    auto r = change_secret(secrets, secrets::connection_password_account(profile.id), *password,
                           changed);
    if (!r) return fail(r.error());
  }
  if (secret && secret->ssh_passphrase) {
    auto r = change_secret(secrets, secrets::connection_ssh_passphrase_account(profile.id),
                           *secret->ssh_passphrase, changed);
    if (!r) return fail(r.error());
  }
  if (auto r = store.upsert_connection_profile(profile); !r) return fail(r.error());
  // A session opened under the old settings must not serve the new ones (a writable session
  // of a profile now read-only): it is replaced before the save answers.
  refresh_connection(ctx, profile.id, profile);
  return profile;
}

std::expected<void, AppError> delete_connection(const CommandContext& ctx, const std::string& id) {
  ctx.state->remove_connector(id);
  ctx.state->remove_tunnel(id);
  if (auto r = ctx.secrets->delete_secret(secrets::connection_password_account(id)); !r) {
    return std::unexpected(AppError::from(r.error()));
  }
  if (auto r = ctx.secrets->delete_secret(secrets::connection_ssh_passphrase_account(id)); !r) {
    return std::unexpected(AppError::from(r.error()));
  }
  return ctx.state->store().delete_connection_profile(id);
}

std::expected<connectors::ConnectionDiagnostics, AppError> test_connection(
    const CommandContext& ctx, const ConnectionProfile& profile,
    const std::optional<SecretInput>& secret) {
  if (auto problems = metadata::validate_profile(profile); !problems.empty()) {
    return unsuccessful(join_problems(problems));
  }
  // A test creates nothing: a SQLite file that is not there yet is reported, not made. (A
  // tunnelled one is refused by build_connector.)
  const auto* file = std::get_if<ConnectionTarget::Sqlite>(&profile.target.value);
  if (file && !(profile.ssh_tunnel && profile.ssh_tunnel->enabled)) {
    if (auto missing = connectors::sqlite::missing_file_text(file->path, profile.read_only))
      return unsuccessful(*missing);
  }
  std::optional<std::string> password = secret ? secret->password : std::nullopt;
  std::optional<std::string> ssh = secret ? secret->ssh_passphrase : std::nullopt;
  auto ssh_secret = resolve_ssh_secret(*ctx.secrets, profile, ssh);
  if (!ssh_secret) return std::unexpected(ssh_secret.error());

  // Bounded like a connect; a test belongs to no saved connection, so no disconnect ends it.
  auto tested = guarded_connect<connectors::ConnectionDiagnostics>(
      ctx, runtime::CancellationToken(),
      [ctx = ctx, profile, password,
       ssh = *ssh_secret]() -> std::expected<connectors::ConnectionDiagnostics, AppError> {
        auto built = ctx.build_connector(profile, password, ssh);
        if (!built) return std::unexpected(std::move(built.error()));
        // The connector's errors have lost the profile's secrets already (build_connector).
        auto diagnostics = built->connector->test_connection();
        if (!diagnostics) return std::unexpected(AppError::from(diagnostics.error()));
        return std::move(*diagnostics);
      });
  if (!tested) return unsuccessful(tested.error().message());
  return redacted(std::move(*tested));
}

std::expected<connectors::ConnectionDiagnostics, AppError> connect_connection(
    const CommandContext& ctx, const std::string& id) {
  const auto& store = ctx.state->store();
  auto stored = store.get_connection_profile(id);
  if (!stored) return std::unexpected(stored.error());
  const auto& profile = *stored;
  if (!profile) {
    return std::unexpected(
        AppError(ErrorCode::NotFound, fmt::format("no saved connection with id {}", id)));
  }
  auto opened = open_connection(ctx, *profile);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The profile may have been deleted while the connection opened: an entry stored under its
  // id now would be one that nothing can close.
  auto still = store.get_connection_profile(id);
  if (!still) return std::unexpected(still.error());
  if (!*still) {
    return std::unexpected(
        AppError(ErrorCode::NotFound, fmt::format("no saved connection with id {}", id)));
  }
  // A reconnect without a tunnel must not leave the earlier one forwarding: nothing would
  // use or close it.
  auto& built = opened->built;
  if (built.tunnel) {
    ctx.state->store_tunnel(id, std::move(*built.tunnel));
  } else {
    ctx.state->remove_tunnel(id);
  }
  ctx.state->store_connector(id, std::move(built.connector), connector_settings(*profile));
  return redacted(std::move(opened->diagnostics));
}

}  // namespace

AppError not_connected_error(std::string_view id) {
  return AppError(ErrorCode::Connection, fmt::format("'{}' is not connected", id))
      .with_hint(kNotConnectedHint);
}

void register_connection_commands(CommandTable& table, const Context& ctx) {
  table.add("list_connections", RunMode::Async, [ctx](const Json&) {
    auto list = ctx->state->store().list_connection_profiles();
    if (!list) return reply_error(list.error());
    return reply_list(*list);
  });

  table.add("validate_connection", RunMode::Sync, [](const Json& args) {
    ArgReader a("validate_connection", args);
    QV_ARG(profile, a.required("profile", metadata::read_connection_profile));
    return reply_strings(metadata::validate_profile(profile));
  });

  table.add("save_connection", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("save_connection", args);
    QV_ARG(profile, a.required("profile", metadata::read_connection_profile));
    QV_ARG(secret, a.optional("secret", read_secret_input));
    return reply_result(save_connection(*ctx, std::move(profile), secret));
  });

  table.add("delete_connection", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("delete_connection", args);
    QV_ARG(id, a.required("id", json::read_string));
    return reply_result(delete_connection(*ctx, id));
  });

  table.add("test_connection", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("test_connection", args);
    QV_ARG(profile, a.required("profile", metadata::read_connection_profile));
    QV_ARG(secret, a.optional("secret", read_secret_input));
    return reply_result(test_connection(*ctx, profile, secret));
  });

  table.add("connect_connection", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("connect_connection", args);
    QV_ARG(id, a.required("id", json::read_string));
    return reply_result(connect_connection(*ctx, id));
  });

  table.add("disconnect_connection", RunMode::Sync, [ctx](const Json& args) {
    ArgReader a("disconnect_connection", args);
    QV_ARG(id, a.required("id", json::read_string));
    ctx->state->remove_connector(id);
    ctx->state->remove_tunnel(id);
    return reply_null();
  });

  table.add("connection_is_connected", RunMode::Sync, [ctx](const Json& args) {
    ArgReader a("connection_is_connected", args);
    QV_ARG(id, a.required("id", json::read_string));
    auto connector = ctx->state->get_connector(id);
    if (!connector) return reply_bool(false);
    // A tunnel whose SSH connection broke carries nothing: the connection is lost, and the
    // next command that needs it opens a new one.
    if (ctx->state->tunnel_failure(id)) {
      ctx->state->mark_lost(id, connector);
      ctx->state->dispose(std::move(connector));
      return reply_bool(false);
    }
    // This is the main thread: should a disconnect have raced us, ours is the last reference.
    ctx->state->dispose(std::move(connector));
    return reply_bool(true);
  });

  table.add("list_connected_ids", RunMode::Sync,
            [ctx](const Json&) { return reply_strings(ctx->state->connected_ids()); });

  table.add("default_environment_settings", RunMode::Sync, [](const Json& args) {
    ArgReader a("default_environment_settings", args);
    QV_ARG(environment, a.required("environment", metadata::read_environment));
    return reply_value(environment_defaults(environment));
  });

  table.add("parse_connection_string", RunMode::Sync, [](const Json& args) {
    ArgReader a("parse_connection_string", args);
    QV_ARG(engine, a.required("engine", read_engine_kind));
    QV_ARG(input, a.required("input", json::read_string));
    return reply_result(metadata::parse_connection_string(engine, input));
  });
}

}  // namespace quorvane::commands
