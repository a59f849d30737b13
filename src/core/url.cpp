/*
 * Parses URLs into a Url of scheme, user information, host, port, path, query and fragment,
 * following the web's URL rules, and writes them back as text. parse_url_or_error cleans the input
 * and reads the scheme. It then hands the authority to parse_authority, which splits the user
 * information at the last "@" and the port at ":", and chooses an IPv6, domain or opaque host
 * parser from the kind of scheme. locate_userinfo finds the same authority bounds without parsing
 * and marks the texts where an "@" after the authority makes the split uncertain. serialize_with
 * rebuilds the text, with the credentials masked if asked, and with_host_port swaps the host by
 * parsing a probe URL.
 */
#include "core/url.h"

#include <arpa/inet.h>

#include <array>

#include "json/json_out.h"
#include "text/ascii.h"
#include "text/percent.h"

namespace quorvane::core {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Length of the scheme at the start of `text` (up to, not including, ":"), or 0.
size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  size_t i = 1;
  while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  // A scheme only counts when a ":" follows it. For "http//x" the loop stops at "/" and 0 is
  // returned.
  return (i < text.size() && text[i] == ':') ? i : 0;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The special schemes are the ones that have a default port, plus "file". They get slash folding,
// domain host parsing and a path that is never empty.
bool is_special(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// A NUL would end the C string that inet_pton reads, so text after it would be ignored unchecked.
// The output is the canonical form from inet_ntop, for example "0:0::1" becomes "[::1]".
std::optional<std::string> parse_ipv6(std::string_view inner) {
  std::string text(inner);
  in6_addr addr{};
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET6, text.c_str(), &addr) != 1) {
    return std::nullopt;
  }
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (!inet_ntop(AF_INET6, &addr, buf.data(), buf.size())) return std::nullopt;
  return "[" + std::string(buf.data()) + "]";
}

// The host of a special scheme: percent-decoded, lower-cased, no forbidden characters.
std::optional<std::string> parse_domain(std::string_view raw) {
  // Decoding comes before the check, so an encoded forbidden character such as "%2F" is still
  // refused once it becomes "/".
  std::string host = text::percent_decode(raw);
  for (char& c : host) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
    c = text::ascii_lower(c);
  }
  if (host.empty()) return std::nullopt;
  return host;
}

// The host of any other scheme: kept as written, controls and non-ASCII bytes percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view raw) {
  std::string host;
  host.reserve(raw.size());
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_forbidden_host_char(c)) return std::nullopt;
    // Controls and bytes above 0x7e are written as uppercase percent escapes, so byte 0xE9 becomes
    // "%E9".
    if (c < 0x20 || c > 0x7e) {
      host.push_back('%');
      text::append_hex_byte(host, c, text::HexCase::Upper);
    } else {
      host.push_back(ch);
    }
  }
  return host;
}

// Why a URL does not parse, in the wording of the web's URL rules.
constexpr const char* kNoScheme = "relative URL without a base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadPort = "invalid port number";
constexpr const char* kBadIpv6 = "invalid IPv6 address";
constexpr const char* kBadDomainChar = "invalid domain character";

// Fills user information, host and port of `url` from the authority text; on failure the
// reason.
const char* parse_authority(std::string_view authority, bool special, Url& url) {
  // The split is at the last "@", so an "@" in the password stays in it. For "u:p@w@h" the user is
  // "u", the password is "p@w" and the host is "h".
  const size_t at = authority.rfind('@');
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const size_t colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    // A password is set whenever a ":" is present, even an empty one, so "u:@h" gives a present
    // but empty password.
    if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return kEmptyHost;  // credentials without a host
  }

  std::string_view host_text = host_port;
  std::string_view port_text;
  bool has_port = false;
  if (!host_port.empty() && host_port[0] == '[') {
    const size_t close = host_port.find(']');
    if (close == std::string_view::npos) return kBadIpv6;
    host_text = host_port.substr(0, close + 1);
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return kBadPort;
      port_text = after.substr(1);
      has_port = true;
    }
  } else if (const size_t colon = host_port.find(':'); colon != std::string_view::npos) {
    host_text = host_port.substr(0, colon);
    port_text = host_port.substr(colon + 1);
    has_port = true;
  }

  // "host:" with nothing after the colon is accepted and leaves the port unset.
  if (has_port && !port_text.empty()) {
    uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return kBadPort;
      port = port * 10 + static_cast<uint32_t>(c - '0');
      // The check after every digit keeps the value below 65535 * 10 + 9, so a long run of digits
      // cannot wrap the uint32_t.
      if (port > 65535) return kBadPort;
    }
    if (host_text.empty()) return kEmptyHost;  // a port without a host
    url.port = static_cast<uint16_t>(port);
  }

  if (host_text.empty()) {
    if (special && url.scheme != "file") return kEmptyHost;
    return nullptr;  // an empty host: the URL has no host
  }
  std::optional<std::string> host;
  if (host_text[0] == '[') {
    if (host_text.back() != ']') return kBadIpv6;
    host = parse_ipv6(host_text.substr(1, host_text.size() - 2));
    if (!host) return kBadIpv6;
  } else if (special) {
    host = parse_domain(host_text);
  } else {
    host = parse_opaque_host(host_text);
  }
  if (!host) return kBadDomainChar;
  url.host = std::move(*host);
  if (url.port && url.port == default_port(url.scheme)) url.port.reset();
  return nullptr;
}

bool is_c0_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// Where the authority that starts `rest` ends: at the first "/", "?" or "#" ("\\" too for
// the special schemes).
size_t authority_length(std::string_view rest, bool special) {
  // The authority ends at the first "/", "?" or "#", and also at "\\" for special schemes.
  size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
         !(special && rest[end] == '\\')) {
    ++end;
  }
  return end;
}

// A query or fragment piece holding "@" that is no name=value pair ("ss@host:6379/0"): the
// tail of user information cut short by an unencoded "?" or "#".
bool has_stray_at(std::string_view query) {
  // Pieces are split at "&" and "#". Using "<=" lets an empty last piece be looked at too.
  // "a=1&b@c" returns true because "b@c" has no "=" before its "@", while "x=a@b" returns false.
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find_first_of("&#", start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    const size_t at = piece.find('@');
    if (at != std::string_view::npos && piece.substr(0, at).find('=') == std::string_view::npos) {
      return true;
    }
    start = amp + 1;
  }
  return false;
}

}  // namespace

// Positions are offsets into `text`. `at` is the last "@" inside the authority, if there is one.
std::optional<UserinfoLocation> locate_userinfo(std::string_view text) {
  const size_t scheme_len = scheme_length(text);
  if (scheme_len == 0 || !text.substr(scheme_len).starts_with("://")) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, scheme_len)) scheme.push_back(text::ascii_lower(c));
  const bool special = is_special(scheme);
  UserinfoLocation loc;
  loc.start = scheme_len + 3;
  // The special schemes take any number of slashes before the authority.
  while (special && scheme != "file" && loc.start < text.size() &&
         (text[loc.start] == '/' || text[loc.start] == '\\')) {
    ++loc.start;
  }
  const std::string_view rest = text.substr(loc.start);
  const size_t end = authority_length(rest, special);
  // Uses the same last-"@" rule as parse_authority, so the masked span matches what the parser
  // would treat as user information.
  if (const size_t at = rest.substr(0, end).rfind('@'); at != std::string_view::npos) {
    loc.at = loc.start + at;
  }
  const std::string_view after = rest.substr(end);
  const size_t query = after.find_first_of("?#");
  const std::string_view path = after.substr(0, query);
  loc.ambiguous = path.find('@') != std::string_view::npos ||
                  (query != std::string_view::npos && has_stray_at(after.substr(query + 1)));
  // When ambiguous is set, an "@" exists somewhere after start, so this rfind always finds it.
  if (loc.ambiguous) loc.last_at = loc.start + rest.rfind('@');
  return loc;
}

bool starts_with_scheme_and_slashes(std::string_view text) {
  const size_t n = scheme_length(text);
  return n > 0 && text.substr(n).starts_with("://");
}

std::optional<Url> parse_url(std::string_view text) {
  auto parsed = parse_url_or_error(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::expected<Url, std::string> parse_url_or_error(std::string_view text) {
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  const std::string_view in = input;

  const size_t scheme_len = scheme_length(in);
  if (scheme_len == 0) return std::unexpected(kNoScheme);
  Url url;
  url.scheme.reserve(scheme_len);
  for (char c : in.substr(0, scheme_len)) url.scheme.push_back(text::ascii_lower(c));
  const bool special = is_special(url.scheme);
  std::string_view rest = in.substr(scheme_len + 1);

  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  // A special scheme other than "file" takes any number of slashes, or none at all. Other schemes
  // need exactly "//" to have an authority.
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    const size_t end = authority_length(rest, special);
    if (const char* error = parse_authority(rest.substr(0, end), special, url)) {
      return std::unexpected(error);
    }
    rest.remove_prefix(end);
  }

  // The fragment is split off first, so a "?" inside it stays in the fragment and does not start a
  // query.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
  // Backslashes count as slashes for special schemes, so they are folded in the stored path.
  if (special) {
    for (char& c : url.path) {
      if (c == '\\') c = '/';
    }
  }
  return url;
}

std::string percent_decode(std::string_view text) {
  return json::to_valid_utf8(text::percent_decode(text));
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // "+" becomes a space before decoding, so an encoded "%2B" still comes out as "+". A piece with
  // no "=" becomes a name with an empty value, and empty pieces ("a&&b") are skipped.
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    return percent_decode(plus);
  };
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode(piece), std::string());
      } else {
        pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
      }
    }
    start = amp + 1;
  }
  return pairs;
}

namespace {

std::string serialize_with(const Url& url, bool mask) {
  std::string out = url.scheme + ":";
  if (url.host || is_special(url.scheme)) {
    out += "//";
    const bool has_password = url.password && !url.password->empty();
    if (mask && has_password) {
      out += "***:***@";
    } else if (!url.username.empty() || has_password) {
      out += url.username;
      if (has_password) out += ":" + *url.password;
      out += "@";
    }
    if (url.host) out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  // A special URL always has a path; the parser leaves "http://h" with an empty one.
  out += (url.path.empty() && is_special(url.scheme)) ? "/" : url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace

std::string serialize_url(const Url& url) {
  return serialize_with(url, false);
}

std::string serialize_url_masked(const Url& url) {
  return serialize_with(url, true);
}

std::expected<Url, UrlRewriteError> with_host_port(Url url, std::string_view host, uint16_t port) {
  // Without a host there is no authority to rewrite into, and a "file" URL has no port.
  if (!url.host || url.scheme == "file")
    return std::unexpected(
        UrlRewriteError{UrlRewriteError::Part::Port, std::string(kUrlPortRewriteFailed)});
  // The host goes through the same parser as a whole URL, so it obeys the scheme's host rules.
  auto probe = parse_url(url.scheme + "://" + std::string(host) + "/");
  // Anything that makes the probe differ from a bare host is refused, such as "h:5", "u@h" or
  // "h/x", so the caller's text sets the host and nothing else.
  if (!probe || !probe->host || probe->port || !probe->username.empty() || probe->password ||
      probe->path != "/" || probe->query || probe->fragment) {
    std::string text(kUrlHostRewriteFailed);
    // The "{}" placeholder in the message is filled with the reason.
    text.replace(text.find("{}"), 2, "invalid host");
    return std::unexpected(UrlRewriteError{UrlRewriteError::Part::Host, std::move(text)});
  }
  url.host = probe->host;
  auto dflt = default_port(url.scheme);
  // A port equal to the scheme default is left unset, as in parse_authority, so https with 443
  // serialises with no port.
  url.port = (dflt && *dflt == port) ? std::nullopt : std::optional<uint16_t>(port);
  return url;
}

}  // namespace quorvane::core
