#pragma once
// A small parser of absolute URLs after the web's URL rules, enough to read the parts of a
// pasted database URL: scheme, user information, host, port, path and query. It does not
// resolve relative references, apply IDNA or renumber IPv4 shorthand. The one reading of URLs
// for the credential split, validation and the masking of URLs in texts. Pure; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::core {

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
  std::string path;                     // as written ("\" read as "/" for special schemes)
  std::optional<std::string> query;     // without "?"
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

// Percent-decodes `text`; a "%" not followed by two hexadecimal digits stays as it is.
// Bytes that do not form valid UTF-8 are replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded pairs of a query: split at "&", name and value at the
// first "=", "+" read as a blank, then percent-decoded. Empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

// The URL text of `url`: scheme, "//" and the authority when there is a host (always for the
// special schemes), then path, query and fragment. User name and password are written as they
// are held (percent-encoded); an empty password is left out with its ":". Parsing the result
// gives `url` back.
std::string serialize_url(const Url& url);

// `url` with user name and password replaced by "***" when it holds a password; as it is
// otherwise. For texts shown to the user.
std::string serialize_url_masked(const Url& url);

// Why a host and port change failed; `text` is the one shown to the user.
struct UrlRewriteError {
  enum class Part { Host, Port };
  Part part;
  std::string text;
};
inline constexpr std::string_view kUrlHostRewriteFailed =
    "could not rewrite the tunneled URL's host: {}";
inline constexpr std::string_view kUrlPortRewriteFailed =
    "could not rewrite the tunneled URL's port";

// `url` with its host and port replaced; everything else is kept. Fails (Host, with
// kUrlHostRewriteFailed filled with the host) when `host` is no valid host for the scheme, and
// (Port, kUrlPortRewriteFailed) when the URL cannot carry a port (no authority, or "file").
std::expected<Url, UrlRewriteError> with_host_port(Url url, std::string_view host, uint16_t port);

// Where the user information of a text that begins with a scheme and "://" ends. As the URL
// rules read it, the authority runs to the first "/", "?" or "#" and the user information to
// the authority's last "@", so an "@" in a password is no problem. An unencoded "/", "?" or "#"
// in a password is: the URL rules then end the authority inside the password, and an "@" that
// follows in the path (or in a query piece that is no name=value pair) shows that the text
// cannot be read one way only.
struct UserinfoLocation {
  size_t start = 0;          // just after "://"
  std::optional<size_t> at;  // the "@" that ends the user information, as the rules read
  bool ambiguous = false;    // an "@" further on may end it instead
  size_t last_at = 0;        // when ambiguous: the last "@" of the text
};
// nullopt when `text` does not begin with a scheme and "://".
std::optional<UserinfoLocation> locate_userinfo(std::string_view text);

// True when `text` begins with a URL scheme followed by "://".
bool starts_with_scheme_and_slashes(std::string_view text);

}  // namespace quorvane::core
