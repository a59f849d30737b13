#include "metadata/validation.h"

#include <fmt/format.h>

#include <type_traits>

#include "metadata/url.h"
#include "metadata/white_space.h"

namespace quorvane::metadata {
namespace {

constexpr size_t kMaxNameLength = 100;

bool is_hex_color(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return false;
  for (char c : color.substr(1)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool tunnel_enabled(const ConnectionProfile& p) {
  return p.ssh_tunnel && p.ssh_tunnel->enabled;
}

bool is_blank_key_path(const SshAuthMethod& auth) {
  const auto* key = std::get_if<SshAuthMethod::PrivateKey>(&auth.value);
  return key && is_blank(key->path);
}

template <class SqlTarget>
void check_sql_target(const SqlTarget& t, bool check_database, bool has_tunnel,
                      std::vector<std::string>& problems) {
  if (is_blank(t.host)) problems.emplace_back("Host cannot be empty.");
  if (t.port == 0) problems.emplace_back("Port must be between 1 and 65535.");
  if (is_blank(t.username)) problems.emplace_back("Username cannot be empty.");
  if (check_database && t.database && is_blank(*t.database)) {
    problems.emplace_back(
        "Database name cannot be blank \u2014 leave it unset to browse every database.");
  }
  if (!t.peer_auth) return;
  if (is_blank(t.peer_auth->socket_path)) {
    problems.emplace_back("Choose a Unix socket path, or turn off peer authentication.");
  }
  if (t.peer_auth->os_user && is_blank(*t.peer_auth->os_user)) {
    problems.emplace_back(
        "The OS user to switch to cannot be blank \u2014 leave it unset to use the SSH login's "
        "own user instead.");
  }
  if (!has_tunnel) {
    problems.emplace_back(
        "Peer authentication via Unix socket requires the SSH tunnel above to be enabled \u2014 "
        "a remote socket path is only reachable through it.");
  }
}

void check_url(std::string_view url, std::string_view empty_text,
               std::initializer_list<std::string_view> prefixes, std::string_view prefix_text,
               std::vector<std::string>& problems) {
  if (is_blank(url)) {
    problems.emplace_back(empty_text);
    return;
  }
  for (auto prefix : prefixes) {
    if (url.starts_with(prefix)) return;
  }
  problems.emplace_back(prefix_text);
}

void check_target(const ConnectionProfile& p, std::vector<std::string>& problems) {
  const bool has_tunnel = tunnel_enabled(p);
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, ConnectionTarget::Postgres>) {
          check_sql_target(t, true, has_tunnel, problems);
        } else if constexpr (std::is_same_v<T, ConnectionTarget::MySql>) {
          check_sql_target(t, false, has_tunnel, problems);
        } else if constexpr (std::is_same_v<T, ConnectionTarget::Sqlite>) {
          if (is_blank(t.path)) {
            problems.emplace_back("Choose a SQLite file path.");
          } else if (t.path.front() != '/') {
            // A relative name would be found in whatever folder the application runs from.
            problems.emplace_back(
                "The SQLite file path must be absolute, such as /home/me/app.db.");
          }
        } else if constexpr (std::is_same_v<T, ConnectionTarget::Redis>) {
          check_url(t.url, "Redis URL cannot be empty.", {"redis://", "rediss://"},
                    "Redis URL must start with redis:// or rediss://.", problems);
        } else if constexpr (std::is_same_v<T, ConnectionTarget::MongoDb>) {
          check_url(t.uri, "MongoDB URI cannot be empty.", {"mongodb://", "mongodb+srv://"},
                    "MongoDB URI must start with mongodb:// or mongodb+srv://.", problems);
        } else {
          check_url(t.url, "ClickHouse URL cannot be empty.", {"http://", "https://"},
                    "ClickHouse URL must start with http:// or https://.", problems);
        }
      },
      p.target.value);
}

// Removes every "password" parameter from the query of `uri`; returns the first one's value,
// form-decoded.
std::optional<std::string> take_password_parameter(std::string& uri) {
  const size_t query_start = uri.find_first_of("?#");
  if (query_start == std::string::npos || uri[query_start] != '?') return std::nullopt;
  size_t query_end = uri.find('#', query_start);
  if (query_end == std::string::npos) query_end = uri.size();
  const std::string_view query =
      std::string_view(uri).substr(query_start + 1, query_end - query_start - 1);
  std::optional<std::string> password;
  std::string kept;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    const auto decoded = form_decode(piece);
    if (!decoded.empty() && decoded.front().first == "password") {
      if (!password) password = decoded.front().second;
    } else if (!piece.empty()) {
      if (!kept.empty()) kept.push_back('&');
      kept.append(piece);
    }
    start = amp + 1;
  }
  if (!password) return std::nullopt;
  std::string rebuilt = uri.substr(0, query_start);
  if (!kept.empty()) rebuilt += "?" + kept;
  rebuilt += uri.substr(query_end);
  uri = std::move(rebuilt);
  return password;
}

}  // namespace

std::vector<std::string> validate_profile(const ConnectionProfile& profile) {
  std::vector<std::string> problems;
  if (is_blank(profile.name)) {
    problems.emplace_back("Connection name cannot be empty.");
  } else if (count_scalar_values(profile.name) > kMaxNameLength) {
    problems.emplace_back("Connection name must be 100 characters or fewer.");
  }
  if (!is_hex_color(profile.color)) {
    problems.push_back(
        fmt::format("'{}' is not a valid hex color (expected e.g. #4f8a8b).", profile.color));
  }
  check_target(profile, problems);
  if (tunnel_enabled(profile)) {
    const SshTunnelConfig& tunnel = *profile.ssh_tunnel;
    if (is_blank(tunnel.host)) problems.emplace_back("SSH tunnel host cannot be empty.");
    if (tunnel.port == 0) problems.emplace_back("SSH tunnel port must be between 1 and 65535.");
    if (is_blank_key_path(tunnel.auth)) problems.emplace_back("Choose an SSH private key file.");
  }
  return problems;
}

std::vector<std::string> validate_ssh_host(const SshHost& host) {
  std::vector<std::string> problems;
  if (is_blank(host.name)) problems.emplace_back("Name cannot be empty.");
  if (is_blank(host.host)) problems.emplace_back("Host cannot be empty.");
  if (host.port == 0) problems.emplace_back("Port must be between 1 and 65535.");
  if (is_blank_key_path(host.auth)) problems.emplace_back("Choose an SSH private key file.");
  return problems;
}

StrippedUri strip_uri_credentials(std::string_view uri) {
  StrippedUri out{std::string(uri), std::nullopt, std::nullopt};
  if (!starts_with_scheme_and_slashes(uri)) return out;
  // A pasted URL often ends in a line break; it belongs to neither the URL nor its password.
  while (uri.ends_with('\n') || uri.ends_with('\r')) uri.remove_suffix(1);
  out.uri = std::string(uri);
  const size_t start = uri.find("://") + 3;
  size_t authority_end = uri.find_first_of("/?#", start);
  if (authority_end == std::string_view::npos) authority_end = uri.size();
  const std::string_view authority = uri.substr(start, authority_end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return out;

  const std::string_view userinfo = authority.substr(0, at);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    out.username = std::string(userinfo);
  } else {
    if (colon > 0) out.username = std::string(userinfo.substr(0, colon));
    out.password = std::string(userinfo.substr(colon + 1));
  }
  out.uri = std::string(uri.substr(0, start));
  out.uri.append(uri.substr(start + at + 1));
  return out;
}

CredentialSplit split_url_credentials(ConnectionProfile profile) {
  std::optional<std::string> password;
  std::visit(
      [&](auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, ConnectionTarget::Redis>) {
          StrippedUri s = strip_uri_credentials(t.url);
          t.url = std::move(s.uri);
          if (!t.username && s.username) t.username = std::move(s.username);
          password = std::move(s.password);
        } else if constexpr (std::is_same_v<T, ConnectionTarget::MongoDb>) {
          StrippedUri s = strip_uri_credentials(t.uri);
          if (s.username) {
            const size_t slashes = s.uri.find("://");
            s.uri.replace(slashes, 3, "://" + *s.username + "@");
          }
          t.uri = std::move(s.uri);
          password = std::move(s.password);
        } else if constexpr (std::is_same_v<T, ConnectionTarget::ClickHouse>) {
          StrippedUri s = strip_uri_credentials(t.url);
          std::optional<std::string> query_password = take_password_parameter(s.uri);
          t.url = std::move(s.uri);
          if (is_blank(t.username) && s.username) t.username = std::move(*s.username);
          password = s.password ? std::move(s.password) : std::move(query_password);
        }
      },
      profile.target.value);
  return CredentialSplit{std::move(profile), std::move(password)};
}

}  // namespace quorvane::metadata
