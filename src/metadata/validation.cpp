/*
 * Checks a connection profile or SSH host and collects every problem as a guidance sentence, in
 * check order, in a vector the helpers append to; it also takes credentials out of Redis, MongoDB
 * and ClickHouse URLs. check_url and url_reading_problem both go through reading_problem, so
 * saving, testing and connecting read a URL the same way. split_url_credentials first runs
 * strip_uri_credentials on the target's URL, then take_password_parameter on what is left. No
 * state is shared between calls.
 */
#include "metadata/validation.h"

#include <fmt/format.h>

#include <type_traits>

#include "core/url.h"
#include "text/white_space.h"

namespace quorvane::metadata {
namespace {

// Counted in Unicode scalar values by count_scalar_values, not bytes: a name of 100 two-byte
// letters (200 bytes) passes.
constexpr size_t kMaxNameLength = 100;

// Exactly "#" and six hex digits of either case: "#4F8a8b" passes, while "#fff" (4 bytes) and
// "4f8a8b0" (no "#") fail.
bool is_hex_color(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return false;
  for (char c : color.substr(1)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The profile's SSH tunnel when it is switched on, else null.
const SshTunnelConfig* enabled_tunnel(const ConnectionProfile& p) {
  // A tunnel that is present but disabled counts as none, so its fields go unchecked and peer
  // authentication is refused.
  return p.ssh_tunnel && p.ssh_tunnel->enabled ? &*p.ssh_tunnel : nullptr;
}

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Only private-key authentication carries a path; any other method adds no problem.
void check_key_path(const SshAuthMethod& auth, std::vector<std::string>& problems) {
  const auto* key = std::get_if<SshAuthMethod::PrivateKey>(&auth.value);
  if (!key) return;
  if (text::is_blank(key->path)) {
    problems.emplace_back("Choose an SSH private key file.");
  } else if (has_nul(key->path)) {
    problems.emplace_back("A NUL byte isn't valid in an SSH key path.");
  }
}

void check_ssh_username(const std::optional<std::string>& username,
                        std::vector<std::string>& problems) {
  // An absent login name passes, and so does a blank one; only control characters are refused
  // here.
  if (username && has_control_character(*username)) {
    problems.emplace_back(kSshUsernameControlCharacters);
  }
}

// ASCII letters and "_" only, so a name can never begin with "-" and read as an option.
bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Shared by PostgreSQL (check_database true) and MySQL (false). The checks are independent, so one
// target can add several sentences.
template <class SqlTarget>
void check_sql_target(const SqlTarget& t, bool check_database, bool has_tunnel,
                      std::vector<std::string>& problems) {
  if (text::is_blank(t.host)) problems.emplace_back("Host cannot be empty.");
  if (t.port == 0) problems.emplace_back("Port must be between 1 and 65535.");
  if (text::is_blank(t.username)) problems.emplace_back("Username cannot be empty.");
  // An unset database is allowed; only one that is set but blank is refused.
  if (check_database && t.database && text::is_blank(*t.database)) {
    problems.emplace_back(
        "Database name cannot be blank \u2014 leave it unset to browse every database.");
  }
  // Without peer authentication the socket, OS user and tunnel rules do not apply.
  if (!t.peer_auth) return;
  if (text::is_blank(t.peer_auth->socket_path)) {
    problems.emplace_back("Choose a Unix socket path, or turn off peer authentication.");
  } else if (has_nul(t.peer_auth->socket_path)) {
    problems.emplace_back("A NUL byte isn't valid in a Unix socket path.");
  }
  // A blank OS user gets its own sentence instead of the invalid-name text, never both.
  if (t.peer_auth->os_user && text::is_blank(*t.peer_auth->os_user)) {
    problems.emplace_back(
        "The OS user to switch to cannot be blank \u2014 leave it unset to use the SSH login's "
        "own user instead.");
  } else if (t.peer_auth->os_user && !is_valid_os_user_name(*t.peer_auth->os_user)) {
    problems.push_back(invalid_os_user_text(*t.peer_auth->os_user));
  }
  if (!has_tunnel) {
    problems.emplace_back(
        "Peer authentication via Unix socket requires the SSH tunnel above to be enabled \u2014 "
        "a remote socket path is only reachable through it.");
  }
}

std::string reading_problem(std::string_view url, std::string_view label) {
  if (auto ambiguous = ambiguous_userinfo_problem(url, label); !ambiguous.empty()) return ambiguous;
  const auto loc = core::locate_userinfo(url);
  if (!loc) return {};
  const size_t host_start = loc->at ? *loc->at + 1 : loc->start;
  const bool nothing_after_userinfo = url.substr(host_start).find_first_not_of("/?#\\") != 0;
  // Any other text the URL rules refuse is left to the engine's own client, which says why.
  auto parsed = core::parse_url_or_error(url);
  // A parse failure leaves this false, so only a successful parse with an empty or missing host
  // counts here.
  const bool parsed_without_host = parsed && parsed->host.value_or("").empty();
  if (!nothing_after_userinfo && !parsed_without_host) return {};
  return fmt::format(
      "The {} URL has no host: write a \"/\", \"?\", \"#\" or \"@\" in its user name or "
      "password percent-encoded (%2F, %3F, %23, %40).",
      label);
}

void check_url(std::string_view url, std::string_view label, std::string_view empty_text,
               std::initializer_list<std::string_view> prefixes, std::string_view prefix_text,
               std::vector<std::string>& problems) {
  if (text::is_blank(url)) {
    problems.emplace_back(empty_text);
    return;
  }
  bool prefixed = false;
  for (auto prefix : prefixes) prefixed = prefixed || url.starts_with(prefix);
  if (!prefixed) {
    problems.emplace_back(prefix_text);
  } else if (has_nul(url)) {
    problems.push_back(fmt::format("A NUL byte isn't valid in the {} URL.", label));
  } else if (auto problem = reading_problem(url, label); !problem.empty()) {
    problems.push_back(std::move(problem));
  }
}

// The last branch takes every alternative not named before it and checks its url field under the
// ClickHouse label and prefixes.
void check_target(const ConnectionProfile& p, std::vector<std::string>& problems) {
  const bool has_tunnel = enabled_tunnel(p) != nullptr;
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, ConnectionTarget::Postgres>) {
          check_sql_target(t, true, has_tunnel, problems);
        } else if constexpr (std::is_same_v<T, ConnectionTarget::MySql>) {
          check_sql_target(t, false, has_tunnel, problems);
        } else if constexpr (std::is_same_v<T, ConnectionTarget::Sqlite>) {
          // The checks are chained, so only the first failing one is reported; "app.db" and
          // "C:\\app.db" both fail the absolute-path rule.
          if (text::is_blank(t.path)) {
            problems.emplace_back("Choose a SQLite file path.");
          } else if (has_nul(t.path)) {
            problems.emplace_back("A NUL byte isn't valid in a SQLite file path.");
          } else if (t.path.front() != '/') {
            // A relative name would be found in whatever folder the application runs from.
            problems.emplace_back(
                "The SQLite file path must be absolute, such as /home/me/app.db.");
          }
        } else if constexpr (std::is_same_v<T, ConnectionTarget::Redis>) {
          check_url(t.url, "Redis", "Redis URL cannot be empty.", {"redis://", "rediss://"},
                    "Redis URL must start with redis:// or rediss://.", problems);
        } else if constexpr (std::is_same_v<T, ConnectionTarget::MongoDb>) {
          check_url(t.uri, "MongoDB", "MongoDB URI cannot be empty.",
                    {"mongodb://", "mongodb+srv://"},
                    "MongoDB URI must start with mongodb:// or mongodb+srv://.", problems);
        } else {
          check_url(t.url, "ClickHouse", "ClickHouse URL cannot be empty.", {"http://", "https://"},
                    "ClickHouse URL must start with http:// or https://.", problems);
        }
      },
      p.target.value);
}

// Removes every "password" parameter from the query of `uri`; returns the first one's value,
// form-decoded.
std::optional<std::string> take_password_parameter(std::string& uri) {
  // A query exists only when "?" comes before any "#": "h#a?password=1" has none and is left as it
  // is.
  const size_t query_start = uri.find_first_of("?#");
  if (query_start == std::string::npos || uri[query_start] != '?') return std::nullopt;
  size_t query_end = uri.find('#', query_start);
  if (query_end == std::string::npos) query_end = uri.size();
  const std::string_view query =
      std::string_view(uri).substr(query_start + 1, query_end - query_start - 1);
  std::optional<std::string> password;
  std::string kept;
  size_t start = 0;
  // "<=" lets an empty query or a trailing "&" yield one last, empty piece. Empty pieces are never
  // kept, so "a=1&&b=2" becomes "a=1&b=2", but only when a password is found.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    const auto decoded = core::form_decode(piece);
    if (!decoded.empty() && decoded.front().first == "password") {
      // The first value wins and the later ones are still dropped:
      // "h/0?db=1&password=p1&password=p2" returns "p1" and leaves "h/0?db=1".
      if (!password) password = decoded.front().second;
    } else if (!piece.empty()) {
      if (!kept.empty()) kept.push_back('&');
      kept.append(piece);
    }
    start = amp + 1;
  }
  // Without a password the URL is not rebuilt at all, so its empty pieces stay.
  if (!password) return std::nullopt;
  std::string rebuilt = uri.substr(0, query_start);
  // A query left empty loses its "?" as well: "h?password=p#f" becomes "h#f".
  if (!kept.empty()) rebuilt += "?" + kept;
  rebuilt += uri.substr(query_end);
  uri = std::move(rebuilt);
  return password;
}

}  // namespace

std::vector<std::string> validate_profile(const ConnectionProfile& profile) {
  std::vector<std::string> problems;
  // Blank and too long are alternatives, so a blank name never also gets the length sentence.
  if (text::is_blank(profile.name)) {
    problems.emplace_back("Connection name cannot be empty.");
  } else if (text::count_scalar_values(profile.name) > kMaxNameLength) {
    problems.emplace_back("Connection name must be 100 characters or fewer.");
  }
  if (!is_hex_color(profile.color)) {
    problems.push_back(
        fmt::format("'{}' is not a valid hex color (expected e.g. #4f8a8b).", profile.color));
  }
  check_target(profile, problems);
  // The tunnel's fields are checked only when it is enabled.
  if (const SshTunnelConfig* tunnel = enabled_tunnel(profile)) {
    if (text::is_blank(tunnel->host)) problems.emplace_back("SSH tunnel host cannot be empty.");
    if (tunnel->port == 0) problems.emplace_back("SSH tunnel port must be between 1 and 65535.");
    check_ssh_username(tunnel->username, problems);
    check_key_path(tunnel->auth, problems);
  }
  return problems;
}

// No length limit applies to the name here, unlike a profile's name.
std::vector<std::string> validate_ssh_host(const SshHost& host) {
  std::vector<std::string> problems;
  if (text::is_blank(host.name)) problems.emplace_back("Name cannot be empty.");
  if (text::is_blank(host.host)) problems.emplace_back("Host cannot be empty.");
  if (host.port == 0) problems.emplace_back("Port must be between 1 and 65535.");
  check_ssh_username(host.username, problems);
  check_key_path(host.auth, problems);
  return problems;
}

bool has_control_character(std::string_view text) {
  // Bytes at or above 0x80 never match, so multi-byte UTF-8 passes; a tab (0x09) is refused.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool is_valid_os_user_name(std::string_view user) {
  std::string_view body = user;
  // One trailing "$" is dropped before the checks, and the 32-character limit applies without it:
  // "ab$" passes, "ab$$" fails at the inner "$", "$" alone fails as empty.
  if (body.ends_with('$')) body.remove_suffix(1);
  bool ok = !body.empty() && body.size() <= 32 && is_name_start(body[0]);
  for (size_t i = 1; ok && i < body.size(); ++i) ok = is_name_char(body[i]);
  return ok;
}

std::string invalid_os_user_text(std::string_view user) {
  return fmt::format("'{}' isn't a valid OS user name.", user);
}

// The same rule check_url applies, without its blank, prefix and NUL checks. The PostgreSQL, MySQL
// and SQLite targets take the empty branch.
std::string url_reading_problem(const ConnectionTarget& target) {
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, ConnectionTarget::Redis>) {
          return reading_problem(t.url, "Redis");
        } else if constexpr (std::is_same_v<T, ConnectionTarget::MongoDb>) {
          return reading_problem(t.uri, "MongoDB");
        } else if constexpr (std::is_same_v<T, ConnectionTarget::ClickHouse>) {
          return reading_problem(t.url, "ClickHouse");
        } else {
          return {};
        }
      },
      target.value);
}

std::string ambiguous_userinfo_problem(std::string_view url, std::string_view label) {
  auto loc = core::locate_userinfo(url);
  // Empty both when no user information is found and when it reads one way only.
  if (!loc || !loc->ambiguous) return {};
  return fmt::format(
      "The {} URL can't be read one way only: write a \"/\", \"?\", \"#\" or \"@\" in its user "
      "name or password percent-encoded (%2F, %3F, %23, %40).",
      label);
}

StrippedUri strip_uri_credentials(std::string_view uri) {
  // Starting from the input means each early return gives back the text unchanged. Once past the
  // scheme check, returns give back the text without its trailing line breaks.
  StrippedUri out{std::string(uri), std::nullopt, std::nullopt};
  if (!core::starts_with_scheme_and_slashes(uri)) return out;
  // A pasted URL often ends in a line break; it belongs to neither the URL nor its password.
  while (uri.ends_with('\n') || uri.ends_with('\r')) uri.remove_suffix(1);
  out.uri = std::string(uri);
  auto loc = core::locate_userinfo(uri);
  // A missing "@", or one right after "://" (empty user information), leaves the text with no
  // credentials taken.
  if (!loc || loc->ambiguous || !loc->at || *loc->at == loc->start) return out;

  const std::string_view userinfo = uri.substr(loc->start, *loc->at - loc->start);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    out.username = std::string(userinfo);
  } else {
    if (colon > 0) out.username = std::string(userinfo.substr(0, colon));
    out.password = std::string(userinfo.substr(colon + 1));
  }
  out.uri = std::string(uri.substr(0, loc->start));
  out.uri.append(uri.substr(*loc->at + 1));
  return out;
}

CredentialSplit split_url_credentials(ConnectionProfile profile) {
  std::optional<std::string> password;
  // Only one visit branch calls split, so `password` is set at most once. It stays nullopt for the
  // other targets.
  auto split = [&](std::string& url) -> std::optional<std::string> {
    StrippedUri s = strip_uri_credentials(url);
    // The query parameter is removed even when the user-information password wins, so no copy of
    // it remains in the URL.
    std::optional<std::string> query_password = take_password_parameter(s.uri);
    url = std::move(s.uri);
    if (s.password) {
      password = core::percent_decode(*s.password);
    } else {
      password = std::move(query_password);
    }
    return s.username;
  };
  std::visit(
      [&](auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, ConnectionTarget::Redis>) {
          auto user = split(t.url);
          // A user name that is present, even blank, is kept over the one found.
          if (!t.username && user) t.username = core::percent_decode(*user);
        } else if constexpr (std::is_same_v<T, ConnectionTarget::MongoDb>) {
          auto user = split(t.uri);
          if (user) {
            // Put back as one user name: a raw "@" in it would end the user information early.
            std::string encoded;
            // The name is still as written, so an existing "%40" stays. Only a raw "@" is encoded:
            // "a@b" becomes "a%40b".
            for (char c : *user) encoded += c == '@' ? std::string("%40") : std::string(1, c);
            const size_t slashes = t.uri.find("://");
            // A non-null user means strip_uri_credentials found a scheme and "://" and removed the
            // user information right after it. Inserting there puts the name back at the start of
            // the authority.
            t.uri.replace(slashes, 3, "://" + encoded + "@");
          }
        } else if constexpr (std::is_same_v<T, ConnectionTarget::ClickHouse>) {
          auto user = split(t.url);
          // Unlike Redis, a blank user name is replaced as well.
          if (text::is_blank(t.username) && user) t.username = core::percent_decode(*user);
        }
      },
      profile.target.value);
  return CredentialSplit{std::move(profile), std::move(password)};
}

}  // namespace quorvane::metadata
