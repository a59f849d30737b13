#pragma once
// A small parser of absolute URLs after the web's URL rules, enough to read the parts of a
// pasted database URL: scheme, user information, host, port, path and query. It does not
// resolve relative references, apply IDNA or renumber IPv4 shorthand. Pure; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::metadata {

struct Url {
  std::string scheme;                   // lower-cased, without ":"
  std::string username;                 // as written (still percent-encoded); may be empty
  std::optional<std::string> password;  // as written; present when the user information had ":"
  // Absent for a URL without an authority ("mailto:x") and for an empty host ("file:///x").
  // Special schemes (http, https, ws, wss, ftp, file) have their host lower-cased; an IPv6
  // address keeps its brackets and is written in its canonical form.
  std::optional<std::string> host;
  // The explicit port; dropped when it is the default of http, https, ws, wss or ftp.
  std::optional<uint16_t> port;
  std::string path;                   // as written ("\" read as "/" for special schemes)
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;  // without "#"
};

// Parses `text` as an absolute URL. Leading and trailing controls and blanks are ignored and
// tabs and line breaks inside are dropped, as browsers do. nullopt when it is not one: no
// scheme, a bad port (not digits, or above 65535), a forbidden character in the host (this
// catches a list of hosts "h1:1,h2:2" and a "#" cutting the user information short),
// user information without a host, or a malformed IPv6 address.
std::optional<Url> parse_url(std::string_view text);
// The same, with the reason of a failure ("relative URL without a base", "empty host",
// "invalid port number", "invalid IPv6 address", "invalid domain character").
std::expected<Url, std::string> parse_url_or_error(std::string_view text);

// The URL text of `url`: scheme, "//" and the authority when there is a host (always for the
// special schemes), then the path ("/" when a special scheme's is empty), query and fragment.
// User name and password are written as held (percent-encoded); an empty password is left
// out with its ":".
std::string serialize_url(const Url& url);

// Percent-decodes `text`; a "%" not followed by two hexadecimal digits stays as it is.
// Bytes that do not form valid UTF-8 are replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded pairs of a query: split at "&", name and value at the
// first "=", "+" read as a blank, then percent-decoded. Empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

// True when `text` begins with a URL scheme followed by "://".
bool starts_with_scheme_and_slashes(std::string_view text);

}  // namespace quorvane::metadata
