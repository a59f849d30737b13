#pragma once
// Checks of a connection profile or SSH host before it is saved or tested, and the removal of
// credentials from the URL of a Redis, MongoDB or ClickHouse target before it is saved.
// Touches neither the store nor the network. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/models.h"

namespace quorvane::metadata {

// Every problem of `profile` as a guidance sentence for the user, in check order (name,
// colour, target, SSH tunnel); empty when the profile is valid. Never changes the profile.
// Beyond blank fields and prefixes it refuses a NUL byte in a path or URL, a URL whose user
// information is ambiguous, an invalid peer-authentication OS user name and a control
// character in the login name of an enabled tunnel.
std::vector<std::string> validate_profile(const ConnectionProfile& profile);

// Every problem of `host` (name, host, port, user name, key file), in that order; empty when
// valid.
std::vector<std::string> validate_ssh_host(const SshHost& host);

// The guidance sentence for an SSH login name that holds a control character: sent to the
// server, it would forge lines of its log.
inline constexpr std::string_view kSshUsernameControlCharacters =
    "The SSH username can't contain control characters (line breaks, tabs and the like).";

// Whether `text` holds an ASCII control character (below U+0020, or DEL).
bool has_control_character(std::string_view text);

// The OS user names the peer-authentication relay accepts: ^[A-Za-z_][A-Za-z0-9_.-]{0,31}\$?$,
// so that none reads as an option of su or sudo. The problem text otherwise:
// "'{}' isn't a valid OS user name.".
bool is_valid_os_user_name(std::string_view user);
std::string invalid_os_user_text(std::string_view user);

// The problem of a Redis, MongoDB or ClickHouse URL whose user information holds an
// unencoded "/", "?", "#" or "@" in a way that leaves it ambiguous (see core::locate_userinfo),
// empty when there is none. `label` names the engine.
std::string ambiguous_userinfo_problem(std::string_view url, std::string_view label);

// The one rule for reading the URL of a Redis, MongoDB or ClickHouse target, applied alike
// when a profile is saved, tested or connected: the problem of a URL that cannot be read one
// way only (ambiguous_userinfo_problem), or that the URL rules read with no host (what a raw
// "@" in a password leaves when the authority ends inside it), both telling to percent-encode
// the password; empty for other targets and for a URL that is read one way with a host.
std::string url_reading_problem(const ConnectionTarget& target);

struct StrippedUri {
  std::string uri;                      // the text without its user information
  std::optional<std::string> username;  // as written, not percent-decoded
  std::optional<std::string> password;  // as written; empty text for "user:@host"
  bool operator==(const StrippedUri&) const = default;
};

// Removes the user information from a text that begins with a scheme and "://", where the URL
// parser finds it (core::locate_userinfo): at the last "@" before the first "/", "?" or "#"
// after "://", so a password holding "@" leaves whole; line breaks at the end of such a text are
// dropped, and line breaks elsewhere change nothing. The user name is the part before the first
// ":", the password the part after it (and may hold ":"), both as written. Any other text, and
// one whose user information is ambiguous, comes back unchanged with neither user nor password.
StrippedUri strip_uri_credentials(std::string_view uri);

struct CredentialSplit {
  ConnectionProfile profile;            // the profile with its URL credentials removed
  std::optional<std::string> password;  // for the credential store, if one was found
};

// What the saving command does to an incoming profile before validating it. The password
// handed back is percent-decoded (form-decoded from a query), as the engines use the stored
// secret: it is the password itself, not its URL spelling.
// Redis: the URL loses its credentials; a target without a user name (absent, not blank)
//   takes the one found, percent-decoded.
// MongoDB: only the password leaves the URI; the user name stays in it (an "@" in it encoded).
// ClickHouse: the URL loses its credentials; a blank user name is replaced by the one found,
//   percent-decoded.
// All three lose every "password" query parameter; the user-information password wins when
// both are given. A URL whose user information is ambiguous is left as it is (validation then
// refuses it), so nothing of it is guessed.
// PostgreSQL, MySQL and SQLite targets are returned as they are, with no password.
CredentialSplit split_url_credentials(ConnectionProfile profile);

}  // namespace quorvane::metadata
