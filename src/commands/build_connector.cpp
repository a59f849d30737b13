/*
 * Turns a stored connection profile into an open connector, tunnelling through SSH when the
 * profile asks. build_connector collects the profile's secrets first. open_built then checks the
 * profile's URLs, picks the forward target and the engine, opens the tunnel, points the target at
 * its local port and connects. It bundles the tunnel with the connector for AppState to keep.
 * Every failure on the way comes back with the collected secrets masked. The URL helpers read and
 * rewrite host and port by the general URL rules, and resolve_ssh_secret picks the SSH secret a
 * connect uses.
 */
#include "commands/build_connector.h"

#include <fmt/format.h>

#include <algorithm>

#include "commands/engine_registry.h"
#include "connectors/handle/connector_handle.h"
#include "core/redact.h"
#include "core/url.h"
#include "metadata/validation.h"

namespace quorvane::commands {

namespace {

// The local end of every forward; targets are rewritten to this address and the tunnel's local
// port.
constexpr std::string_view kLocalHost = "127.0.0.1";

// A tunnel that is configured but not enabled leaves the connection direct.
bool tunnelled(const metadata::ConnectionProfile& profile) {
  return profile.ssh_tunnel && profile.ssh_tunnel->enabled;
}

// The SSH server resolves the forward's host itself; a bracketed IPv6 literal is no name.
std::string unbracketed(std::string host) {
  // For example "[::1]" becomes "::1"; anything not wrapped in both brackets is returned as is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

template <class T>
ssh::ForwardTarget relational_target(const T& t) {
  // Peer authentication forwards to the server's Unix socket instead of host and port, as the
  // named OS user when one is given.
  if (t.peer_auth) {
    if (t.peer_auth->os_user) {
      return {
          ssh::ForwardTarget::UnixSocketAsUser{t.peer_auth->socket_path, *t.peer_auth->os_user}};
    }
    return {ssh::ForwardTarget::UnixSocket{t.peer_auth->socket_path}};
  }
  return {ssh::ForwardTarget::Tcp{t.host, t.port}};
}

// Errors from reading the host and port pass through unchanged; the host loses any IPv6 brackets.
std::expected<ssh::ForwardTarget, AppError> url_target(std::string_view url,
                                                       std::string_view label) {
  auto endpoint = url_host_port_for_tunnel(url, label);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return ssh::ForwardTarget{ssh::ForwardTarget::Tcp{unbracketed(endpoint->host), endpoint->port}};
}

// The profile's target pointed at the local end of the forward.
std::expected<ConnectionTarget, AppError> through_tunnel(const ConnectionTarget& target,
                                                         uint16_t local_port) {
  ConnectionTarget local = target;
  auto to_local = [&](auto& t) -> std::expected<void, AppError> {
    using T = std::decay_t<decltype(t)>;
    // Relational targets have separate host and port fields, and the URL-based ones are rewritten
    // through rewrite_url_host_port. Any other kind, such as Sqlite, is left as it was.
    if constexpr (std::is_same_v<T, ConnectionTarget::Postgres> ||
                  std::is_same_v<T, ConnectionTarget::MySql>) {
      t.host = std::string(kLocalHost);
      t.port = local_port;
    } else if constexpr (std::is_same_v<T, ConnectionTarget::Redis> ||
                         std::is_same_v<T, ConnectionTarget::ClickHouse>) {
      auto url = rewrite_url_host_port(t.url, kLocalHost, local_port);
      if (!url) return std::unexpected(std::move(url.error()));
      t.url = std::move(*url);
    } else if constexpr (std::is_same_v<T, ConnectionTarget::MongoDb>) {
      auto uri = rewrite_url_host_port(t.uri, kLocalHost, local_port);
      if (!uri) return std::unexpected(std::move(uri.error()));
      t.uri = std::move(*uri);
    }
    return {};
  };
  // The first URL that cannot be rewritten fails the whole target.
  if (auto r = std::visit(to_local, local.value); !r) return std::unexpected(std::move(r.error()));
  return local;
}

}  // namespace

std::expected<ssh::ForwardTarget, AppError> tunnel_forward_target(
    const metadata::ConnectionProfile& profile) {
  return std::visit(
      [](const auto& t) -> std::expected<ssh::ForwardTarget, AppError> {
        using T = std::decay_t<decltype(t)>;
        // Each engine kind maps to one forward target; Sqlite is refused outright, and the
        // remaining kind in the else branch is read as a ClickHouse URL.
        if constexpr (std::is_same_v<T, ConnectionTarget::Postgres> ||
                      std::is_same_v<T, ConnectionTarget::MySql>) {
          return relational_target(t);
        } else if constexpr (std::is_same_v<T, ConnectionTarget::Sqlite>) {
          return std::unexpected(AppError::unsupported(kSqliteTunnelRefused));
        } else if constexpr (std::is_same_v<T, ConnectionTarget::Redis>) {
          return url_target(t.url, "Redis");
        } else if constexpr (std::is_same_v<T, ConnectionTarget::MongoDb>) {
          // A MongoDB URI is checked for a single host before its host and port are read.
          if (auto r = reject_unless_single_host_mongo_uri(t.uri); !r) {
            return std::unexpected(std::move(r.error()));
          }
          return url_target(t.uri, "MongoDB");
        } else {
          return url_target(t.url, "ClickHouse");
        }
      },
      profile.target.value);
}

std::expected<TunnelEndpoint, AppError> url_host_port_for_tunnel(std::string_view url,
                                                                 std::string_view label) {
  auto parsed = core::parse_url_or_error(url);
  if (!parsed) {
    return std::unexpected(
        AppError(ErrorCode::InvalidInput,
                 fmt::format("could not parse the {} URL: {}", label, parsed.error())));
  }
  const auto& parts = *parsed;
  if (!parts.host) {
    return std::unexpected(AppError(ErrorCode::InvalidInput,
                                    fmt::format("the {} URL has no host to tunnel to", label)));
  }
  if (!parts.port) {
    return std::unexpected(AppError(
        ErrorCode::InvalidInput,
        fmt::format("the {} URL needs an explicit port to tunnel \xE2\x80\x94 e.g. \"{}:PORT\"",
                    label, url)));
  }
  return TunnelEndpoint{*parts.host, *parts.port};
}

std::expected<std::string, AppError> rewrite_url_host_port(std::string_view url,
                                                           std::string_view host, uint16_t port) {
  auto parsed = core::parse_url_or_error(url);
  if (!parsed) {
    return std::unexpected(
        AppError(ErrorCode::InvalidInput, fmt::format("invalid URL: {}", parsed.error())));
  }
  // A URL without an authority ("redis:x") has nowhere to put a host.
  if (!parsed->host && !core::starts_with_scheme_and_slashes(url)) {
    return std::unexpected(AppError(ErrorCode::Internal,
                                    "could not rewrite the tunneled URL's host: cannot set host on "
                                    "cannot-be-a-base URL"));
  }
  // The new host obeys the scheme's host rules: parse it as the host of a URL of that scheme.
  auto probe = core::parse_url_or_error(parsed->scheme + "://" + std::string(host) + "/");
  if (probe && (!probe->host || probe->port || !probe->username.empty() || probe->password ||
                probe->path != "/" || probe->query || probe->fragment)) {
    probe = std::unexpected(std::string("invalid domain character"));
  }
  if (!probe) {
    return std::unexpected(
        AppError(ErrorCode::Internal,
                 fmt::format("could not rewrite the tunneled URL's host: {}", probe.error())));
  }
  // A file URL is refused before any change, as it takes no port.
  if (parsed->scheme == "file") {
    return std::unexpected(
        AppError(ErrorCode::Internal, "could not rewrite the tunneled URL's port"));
  }
  // The probe's parsed host is used, not the raw text, so the new host takes the form the scheme's
  // rules give it.
  parsed->host = probe->host;
  parsed->port = port;
  // Parsing the result again applies the URL rules to the new port (a scheme's default port
  // is not kept).
  auto again = core::parse_url(core::serialize_url(*parsed));
  if (!again)
    return std::unexpected(
        AppError(ErrorCode::Internal, "could not rewrite the tunneled URL's port"));
  return core::serialize_url(*again);
}

std::expected<void, AppError> reject_unless_single_host_mongo_uri(std::string_view uri) {
  // mongodb+srv is refused by prefix before any parsing.
  if (uri.starts_with("mongodb+srv://")) {
    return std::unexpected(AppError::unsupported(
        "SSH tunneling doesn't support mongodb+srv:// URIs \xE2\x80\x94 the DNS-SRV lookup can "
        "resolve to a changing set of hosts, which doesn't fit a single local-port forward. Use "
        "a single-host mongodb:// URI, or connect directly."));
  }
  // The hosts run from the end of the user information to the end of the authority, read by
  // the same rules as every other URL of a profile.
  size_t from = 0;
  // The host list starts after the user info's '@', or where locate_userinfo says the authority
  // starts, and ends at the first '/', '?' or '#'.
  if (const auto loc = core::locate_userinfo(uri)) from = loc->at ? *loc->at + 1 : loc->start;
  const std::string_view hosts =
      uri.substr(from, std::min(uri.find_first_of("/?#", from), uri.size()) - from);
  if (hosts.find(',') != std::string_view::npos) {
    return std::unexpected(AppError::unsupported(
        "SSH tunneling doesn't support a multi-host mongodb:// URI (a replica set listed directly "
        "as host1,host2,...) \xE2\x80\x94 there's no single host/port to forward to. Use a "
        "single-host URI, or connect directly."));
  }
  return {};
}

// Collects every text that could show a secret in an error: the password and the SSH secret. For
// URL-based engines it adds the user info, its part after the first colon, that part
// percent-decoded, and each piece and tail of it split at ':' or '@'. Empty texts and repeats are
// dropped.
std::vector<std::string> profile_secrets(const metadata::ConnectionProfile& profile,
                                         const std::optional<std::string>& password,
                                         const std::optional<std::string>& ssh_secret) {
  std::vector<std::string> out;
  auto add = [&](std::string text) {
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end())
      out.push_back(std::move(text));
  };
  if (password) add(*password);
  if (ssh_secret) add(*ssh_secret);
  const std::string* url = std::visit(
      [](const auto& t) -> const std::string* {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, ConnectionTarget::MongoDb>) {
          return &t.uri;
        } else if constexpr (std::is_same_v<T, ConnectionTarget::Redis> ||
                             std::is_same_v<T, ConnectionTarget::ClickHouse>) {
          return &t.url;
        } else {
          return nullptr;
        }
      },
      profile.target.value);
  if (!url) return out;
  const size_t start = url->find("://");
  // The last '@' ends the user info, so a raw '@' inside a password stays in it; an '@' that comes
  // before the end of "://" means there is none.
  const size_t at = url->rfind('@');
  if (start == std::string::npos || at == std::string::npos || at < start + 3) return out;
  const std::string_view userinfo = std::string_view(*url).substr(start + 3, at - start - 3);
  add(std::string(userinfo));
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return out;
  const std::string_view secret = userinfo.substr(colon + 1);
  add(std::string(secret));
  add(core::percent_decode(secret));
  // For secret "a:b" the loop adds "a" and "a:b", then "b" twice (kept once), then stops at 4 > 3.
  // Together with the whole user info "u:a:b", the URL yields four texts.
  for (size_t from = 0; from <= secret.size();) {
    size_t to = secret.find_first_of(":@", from);
    if (to == std::string_view::npos) to = secret.size();
    add(std::string(secret.substr(from, to - from)));
    add(std::string(secret.substr(from)));
    from = to + 1;
  }
  return out;
}

AppError masked_error(const AppError& e, const std::vector<std::string>& secrets) {
  // With nothing to mask the error is returned unchanged; otherwise the code and any hint are kept
  // and only the message is redacted.
  if (secrets.empty()) return e;
  std::vector<std::string_view> known(secrets.begin(), secrets.end());
  AppError masked(e.code(), redact_secrets(e.message(), known));
  if (const auto& hint = e.hint()) return std::move(masked).with_hint(*hint);
  return masked;
}

namespace {

// Does the work of build_connector with the secrets passed in. Only the driver's error is masked
// here; build_connector masks every other one.
std::expected<BuiltConnector, AppError> open_built(const metadata::ConnectionProfile& profile,
                                                   const std::optional<std::string>& password,
                                                   const std::optional<std::string>& ssh_secret,
                                                   const runtime::BlockingContext& run_on,
                                                   std::vector<std::string> secrets) {
  // A saved profile is held to the rule it was saved under, and a tested one to the same.
  if (auto problem = metadata::url_reading_problem(profile.target); !problem.empty())
    return std::unexpected(AppError(ErrorCode::InvalidInput, problem));
  std::optional<ssh::ForwardTarget> forward;
  // The forward target is worked out before the engine lookup and before any SSH connection, so a
  // profile that cannot be tunnelled fails without opening anything.
  if (tunnelled(profile)) {
    auto target = tunnel_forward_target(profile);
    if (!target) return std::unexpected(std::move(target.error()));
    forward = std::move(*target);
  }
  // The engine is looked up by the profile's kind; a kind with no registered entry is refused as
  // unsupported.
  const EngineEntry* engine = find_engine(profile.engine());
  if (!engine) {
    return std::unexpected(
        AppError::unsupported("this database engine is not available in this build"));
  }

  std::shared_ptr<ssh::SshTunnelHandle> tunnel;
  ConnectionTarget target = profile.target;
  if (forward) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): only a tunnelled profile has a forward
    auto opened = ssh::open_tunnel(*profile.ssh_tunnel, ssh_secret, std::move(*forward));
    if (!opened) return std::unexpected(std::move(opened.error()));
    tunnel = std::move(*opened);
    // From here on every failure return drops `tunnel`, which stops the forward.
    auto local = through_tunnel(profile.target, tunnel->local_port());
    if (!local) return std::unexpected(std::move(local.error()));
    target = std::move(*local);
  }

  connectors::ConnectOptions options;
  options.password = password;
  options.read_only = profile.read_only;
  options.confirm_writes = profile.confirms_writes();
  options.run_on = run_on;
  // The connector gets the password separately, the possibly rewritten target, and the profile's
  // read-only and write-confirmation settings.
  auto connected = engine->connect(target, options);
  if (!connected) {
    // The driver only saw its connection closed; a forward that could not reach its end on
    // the SSH host knows why.
    if (auto failure = tunnel ? tunnel->failure() : std::nullopt) {
      return std::unexpected(std::move(*failure));
    }
    // Masked before the text is cut to its bound: a cut must not leave half a secret.
    std::vector<std::string_view> known(secrets.begin(), secrets.end());
    const auto& error = connected.error();
    return std::unexpected(AppError::from(error.with_text(redact_secrets(error.text(), known))));
  }
  connected->mask_secrets(std::move(secrets));
  BuiltConnector built{std::make_shared<const connectors::ConnectorHandle>(std::move(*connected)),
                       std::nullopt};
  if (tunnel) {
    // The token is copied before `tunnel` is moved into the StoredTunnel.
    runtime::CancellationToken token = tunnel->token();
    // While its SSH connection is down the forward carries nothing: why (it ended, or could
    // not be opened again, a changed host key among the reasons) is the cause of what broke.
    auto failure =
        [weak = std::weak_ptr<const ssh::SshTunnelHandle>(tunnel)]() -> std::optional<std::string> {
      auto t = weak.lock();
      if (!t || t->alive()) return std::nullopt;
      auto why = t->failure();
      return why ? why->message() : std::string("the SSH connection of the tunnel ended");
    };
    built.tunnel = StoredTunnel{std::move(token), std::move(tunnel), std::move(failure)};
  }
  return built;
}

}  // namespace

std::expected<BuiltConnector, AppError> build_connector(
    const metadata::ConnectionProfile& profile, const std::optional<std::string>& password,
    const std::optional<std::string>& ssh_secret, const runtime::BlockingContext& run_on) {
  // One secret list serves both the connect error inside open_built and the final masking of every
  // error, tunnel and URL errors included.
  std::vector<std::string> secrets = profile_secrets(profile, password, ssh_secret);
  auto built = open_built(profile, password, ssh_secret, run_on, secrets);
  if (!built) return std::unexpected(masked_error(built.error(), secrets));
  return built;
}

std::expected<std::optional<std::string>, AppError> resolve_ssh_secret(
    secrets::SecretStore& store, const metadata::ConnectionProfile& profile,
    const std::optional<std::string>& supplied) {
  // A supplied secret wins even when empty. Without one, only a tunnel naming a saved host reads
  // the store, and a missing stored secret gives nullopt.
  if (supplied) return supplied;
  if (!profile.ssh_tunnel || !profile.ssh_tunnel->saved_host_id)
    return std::optional<std::string>{};
  auto secret =
      store.get_secret(secrets::ssh_host_secret_account(*profile.ssh_tunnel->saved_host_id));
  if (!secret) return std::unexpected(AppError::from(secret.error()));
  return std::move(*secret);
}

}  // namespace quorvane::commands
