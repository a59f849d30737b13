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
std::vector<std::string> validate_profile(const ConnectionProfile& profile);

// Every problem of `host` (name, host, port, key file), in that order; empty when valid.
std::vector<std::string> validate_ssh_host(const SshHost& host);

struct StrippedUri {
  std::string uri;                      // the text without its user information
  std::optional<std::string> username;  // as written, not percent-decoded
  std::optional<std::string> password;  // as written; empty text for "user:@host"
  bool operator==(const StrippedUri&) const = default;
};

// Removes the user information from a text that begins with a scheme and "://". The user
// information ends at the last "@" before the first "/", "?" or "#" after "://", so a password
// holding "@" leaves whole; line breaks at the end of such a text are dropped, and line breaks
// elsewhere change nothing. The user name is the part before the first ":", the password the part
// after it (and may hold ":"). Any other text comes back unchanged with neither user nor password.
StrippedUri strip_uri_credentials(std::string_view uri);

struct CredentialSplit {
  ConnectionProfile profile;            // the profile with its URL credentials removed
  std::optional<std::string> password;  // for the credential store, if one was found
};

// What the saving command does to an incoming profile before validating it:
// Redis: the URL loses its credentials; a target without a user name (absent, not blank)
//   takes the one found.
// MongoDB: only the password leaves the URI; the user name stays in it.
// ClickHouse: the URL loses its credentials and any "password" query parameter (form-decoded
//   for the store); a blank user name is replaced by the one found. The user-information
//   password wins when both are given.
// PostgreSQL, MySQL and SQLite targets are returned as they are, with no password.
CredentialSplit split_url_credentials(ConnectionProfile profile);

}  // namespace quorvane::metadata
