// Saved SSH host commands: the host book (list, save, delete), the host dialog's check and
// its connection test. A host's password or passphrase lives only in the credential store.
#include <fmt/format.h>

#include <chrono>

#include "commands/commands.h"
#include "commands/diagnostics.h"
#include "connectors/result_types.h"
#include "core/redact.h"
#include "metadata/store.h"
#include "metadata/validation.h"
#include "ssh/session.h"

namespace quorvane::commands {

namespace {

using metadata::SshHost;

std::expected<SshHost, AppError> save_ssh_host(const CommandContext& ctx, SshHost host,
                                               const std::optional<std::string>& secret) {
  const auto& store = ctx.state->store();
  auto stored = store.get_ssh_host(host.id);
  if (!stored) return std::unexpected(stored.error());
  if (const auto& row = *stored) host.created_at = row->created_at;
  host.updated_at = ctx.now();

  // Validation sees the final timestamps; its problems are joined into one InvalidInput error, and
  // nothing has been written at this point.
  if (auto problems = metadata::validate_ssh_host(host); !problems.empty()) {
    return std::unexpected(AppError(ErrorCode::InvalidInput, join_problems(problems)));
  }
  // An absent secret leaves the credential store untouched, an empty one deletes the entry, and
  // any other text replaces it; this happens before the host row is written.
  if (secret) {
    const auto account = secrets::ssh_host_secret_account(host.id);
    auto r = secret->empty() ? ctx.secrets->delete_secret(account)
                             : ctx.secrets->set_secret(account, *secret);
    if (!r) return std::unexpected(AppError::from(r.error()));
  }
  // Reached only after the secret step succeeded; if the upsert fails, the credential change
  // stays.
  if (auto r = store.upsert_ssh_host(host); !r) return std::unexpected(r.error());
  return host;
}

// The credential entry goes first; if deleting it fails, the host row is left in place.
std::expected<void, AppError> delete_ssh_host(const CommandContext& ctx, const std::string& id) {
  if (auto r = ctx.secrets->delete_secret(secrets::ssh_host_secret_account(id)); !r) {
    return std::unexpected(AppError::from(r.error()));
  }
  return ctx.state->store().delete_ssh_host(id);
}

// Uses no store: the host comes from the request, so a host not yet saved can be tested. Its
// fields are copied into an enabled tunnel config, so the test goes through the same connect call
// as a tunnel.
connectors::ConnectionDiagnostics test_ssh_host(const SshHost& host,
                                                const std::optional<std::string>& secret) {
  if (auto problems = metadata::validate_ssh_host(host); !problems.empty()) {
    return unsuccessful(join_problems(problems));
  }
  metadata::SshTunnelConfig config;
  config.enabled = true;
  config.host = host.host;
  config.port = host.port;
  config.username = host.username;
  config.auth = host.auth;
  std::optional<ssh::Secret> wrapped;
  if (secret) wrapped.emplace(*secret);

  // The latency covers only the connect and is taken before the session is closed.
  const auto start = std::chrono::steady_clock::now();
  auto session = ssh::SshSession::connect(config, wrapped);
  if (!session) return unsuccessful(session.error().message());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Release the connection before answering: the test keeps nothing open.
  { auto closing = std::move(*session); }

  connectors::ConnectionDiagnostics d;
  d.success = true;
  // The message passes through redact_secrets before it goes back to the interface.
  d.message = redact_secrets(fmt::format("Connected to {}:{}", host.host, host.port));
  d.latency_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return d;
}

}  // namespace

void register_ssh_host_commands(CommandTable& table, const Context& ctx) {
  // Sync: validates without touching the store and replies with the problem list, empty when the
  // host is acceptable.
  table.add("validate_ssh_host_input", RunMode::Sync, [](const Json& args) {
    ArgReader a("validate_ssh_host_input", args);
    QV_ARG(host, a.required("host", metadata::read_ssh_host));
    return reply_strings(metadata::validate_ssh_host(host));
  });

  table.add("list_ssh_hosts", RunMode::Async, [ctx](const Json&) {
    auto list = ctx->state->store().list_ssh_hosts();
    if (!list) return reply_error(list.error());
    return reply_list(*list);
  });

  table.add("save_ssh_host", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("save_ssh_host", args);
    QV_ARG(host, a.required("host", metadata::read_ssh_host));
    // Optional: a missing key leaves secret empty, which means "no change" and differs from an
    // empty string, which deletes the stored secret.
    QV_ARG(secret, a.optional("secret", json::read_string));
    return reply_result(save_ssh_host(*ctx, std::move(host), secret));
  });

  table.add("delete_ssh_host", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("delete_ssh_host", args);
    QV_ARG(id, a.required("id", json::read_string));
    return reply_result(delete_ssh_host(*ctx, id));
  });

  table.add("test_ssh_host", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("test_ssh_host", args);
    QV_ARG(host, a.required("host", metadata::read_ssh_host));
    QV_ARG(secret, a.optional("secret", json::read_string));
    return reply_value(test_ssh_host(host, secret));
  });
}

}  // namespace quorvane::commands
