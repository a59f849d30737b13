/*
 * Turns pasted connection text into a ParsedConnectionString. parse_connection_string trims and
 * bounds the text. If the whole text, after an optional "jdbc:", is a URL with a host, parse_uri
 * reads it. Otherwise the text is split into shell words, a leading client program name is
 * dropped, and walk_words reads URLs, key=value pairs, long and engine-specific short options, and
 * one plain word as the database. Later sources overwrite earlier fields, and the result is
 * refused when nothing was found or a secret appears outside the password.
 */
#include "metadata/connection_string.h"

#include <array>
#include <vector>

#include "core/redact.h"
#include "text/ascii.h"
#include "text/shell_words.h"
#include "text/unicode_text.h"

namespace quorvane::metadata {
namespace {

constexpr std::string_view kNothingFound =
    "Couldn't find a host, user, or database in that string.";
constexpr std::string_view kNotUnderstood = "Couldn't parse that connection string";

// ASCII case-insensitive membership in one of the key tables below.
template <size_t N>
bool iequals_any(std::string_view key, const std::array<std::string_view, N>& names) {
  for (auto n : names) {
    if (text::iequals_ascii(key, n)) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 2> kHostKeys = {"host", "hostname"};
constexpr std::array<std::string_view, 1> kPortKeys = {"port"};
constexpr std::array<std::string_view, 2> kUserKeys = {"user", "username"};
constexpr std::array<std::string_view, 2> kPasswordKeys = {"password", "pwd"};
constexpr std::array<std::string_view, 3> kDatabaseKeys = {"db", "dbname", "database"};
constexpr std::array<std::string_view, 4> kSslKeys = {"ssl", "sslmode", "ssl-mode", "ssl_mode"};

// Decides whether a long option with no "=" takes the next word as its value.
bool is_long_key(std::string_view key) {
  return iequals_any(key, kHostKeys) || iequals_any(key, kPortKeys) ||
         iequals_any(key, kUserKeys) || iequals_any(key, kPasswordKeys) ||
         iequals_any(key, kDatabaseKeys) || iequals_any(key, kSslKeys);
}

// An optional "+", then decimal digits only, at most 65535.
std::optional<uint16_t> read_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps the uint32_t far from overflow, since the largest value ever
    // multiplied is 65535. "+5432" gives 5432, "65536" fails at its last digit, and "" or "+" give
    // nullopt.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(port);
}

// A word wrapped in a matching pair of quotes loses them (once).
std::string_view unquote(std::string_view word) {
  // 'shop' and "shop" lose their quotes; a lone quote or a mismatched pair stays as it is.
  if (word.size() >= 2 && (word.front() == '\'' || word.front() == '"') &&
      word.back() == word.front()) {
    return word.substr(1, word.size() - 2);
  }
  return word;
}

// A JDBC URL is a database URL behind "jdbc:".
std::string_view without_jdbc(std::string_view word) {
  // The word must be longer than five characters, so "jdbc:" alone is left unchanged.
  if (word.size() > 5 && text::iequals_ascii(word.substr(0, 5), "jdbc:")) word.remove_prefix(5);
  return word;
}

std::optional<core::Url> url_with_host(std::string_view word) {
  word = without_jdbc(word);
  // Only a word with a scheme and slashes, or with a colon, is tried as a URL, and it counts only
  // if a host was parsed.
  if (!core::starts_with_scheme_and_slashes(word) && word.find(':') == std::string_view::npos) {
    return std::nullopt;
  }
  auto url = core::parse_url(word);
  if (!url || !url->host) return std::nullopt;
  return url;
}

// Only fields present in `from` overwrite, so a later source wins field by field and an absent
// field never clears an earlier one.
void merge(ParsedConnectionString& into, ParsedConnectionString&& from) {
  if (from.host) into.host = std::move(from.host);
  if (from.port) into.port = from.port;
  if (from.username) into.username = std::move(from.username);
  if (from.password) into.password = std::move(from.password);
  if (from.database) into.database = std::move(from.database);
  if (from.ssl_mode) into.ssl_mode = from.ssl_mode;
}

enum class UrlField { Host, Port, User, Password, Database };

// What a short option means for the engine; nullopt: ignored. `attached_only` is the MySQL
// -p, whose password must be glued to the option ("-psecret").
struct ShortOption {
  UrlField field;
  bool attached_only = false;
};

// -h is the host for every engine. psql takes -p port, -U user and -d database. MySQL takes -P
// port, -u user, -D database, and -p for an attached password. Other letters, and any letter but h
// for other engines, are ignored.
std::optional<ShortOption> short_option(EngineKind engine, char letter) {
  if (letter == 'h') return ShortOption{UrlField::Host};
  if (engine == EngineKind::Postgres) {
    switch (letter) {
      case 'p':
        return ShortOption{UrlField::Port};
      case 'U':
        return ShortOption{UrlField::User};
      case 'd':
        return ShortOption{UrlField::Database};
      default:
        return std::nullopt;
    }
  }
  if (engine == EngineKind::MySql) {
    switch (letter) {
      case 'p':
        return ShortOption{UrlField::Password, true};
      case 'P':
        return ShortOption{UrlField::Port};
      case 'u':
        return ShortOption{UrlField::User};
      case 'D':
        return ShortOption{UrlField::Database};
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

void set_field(ParsedConnectionString& r, UrlField field, std::string_view value) {
  switch (field) {
    case UrlField::Host:
      r.host = std::string(value);
      break;
    case UrlField::Port:
      // A port that does not read clears any earlier port rather than keeping it.
      r.port = read_port(value);
      break;
    case UrlField::User:
      r.username = std::string(value);
      break;
    case UrlField::Password:
      r.password = std::string(value);
      break;
    case UrlField::Database:
      r.database = std::string(value);
      break;
  }
}

// A database value may be a whole connection string, as libpq reads its dbname: a URL, or
// key=value pairs ("host=db dbname=shop"); the pairs' own dbname is a plain name.
void set_database(ParsedConnectionString& r, std::string_view value) {
  if (auto url = url_with_host(value)) {
    merge(r, parse_uri(*url));
    return;
  }
  // For "host=db dbname=shop" both words are pairs, giving host db and database shop. If any word
  // is not a pair, or the split fails, the whole value becomes the database name.
  if (value.find('=') != std::string_view::npos) {
    if (auto words = text::split_shell_words(value); words && !words->empty()) {
      std::vector<std::pair<std::string_view, std::string_view>> pairs;
      for (const auto& w : *words) {
        auto pair = as_conninfo_pair(w);
        if (!pair) break;
        pairs.push_back(*pair);
      }
      if (pairs.size() == words->size()) {
        // Uses apply_long_key rather than apply_key, so the inner dbname is stored as it is and
        // the reading goes only one level deep.
        for (const auto& [key, text] : pairs) apply_long_key(r, key, unquote(text));
        return;
      }
    }
  }
  r.database = std::string(value);
}

// apply_long_key, with a dbname value read as a connection string.
void apply_key(ParsedConnectionString& r, std::string_view key, std::string_view value) {
  if (text::iequals_ascii(key, "dbname")) return set_database(r, value);
  apply_long_key(r, key, value);
}

void walk_words(EngineKind engine, const std::vector<std::string>& raw_words,
                ParsedConnectionString& result) {
  std::vector<std::string_view> words;
  std::vector<std::optional<core::Url>> urls;
  words.reserve(raw_words.size());
  urls.reserve(raw_words.size());
  bool any_marker = false;
  // A first pass unquotes each word, parses any URL once, and notes whether anything looks like an
  // option, a pair or a URL.
  for (const auto& w : raw_words) {
    const std::string_view word = unquote(w);
    words.push_back(word);
    urls.push_back(url_with_host(word));
    if (word.starts_with("-") || as_conninfo_pair(word) || urls.back()) any_marker = true;
  }
  // Without such a marker, several bare words name nothing: "shop" alone is a database, while "foo
  // bar" sets no field. Only the first plain word is ever used.
  const bool plain_may_name_database = words.size() == 1 || any_marker;
  bool plain_set_database = false;

  // The value of an option given as the next word. A word beginning with "-" is the next
  // option, never a value: "--password -h db" must not take "-h" as the password.
  auto next_value = [&](size_t& i) -> std::optional<std::string_view> {
    // Advances i past the value so the loop does not read it again as a plain word.
    if (i + 1 >= words.size()) return std::nullopt;
    const std::string_view v = words[i + 1];
    if (v.starts_with("-")) return std::nullopt;
    ++i;
    return v;
  };

  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (const auto& url = urls[i]) {
      merge(result, parse_uri(*url));
      continue;
    }
    if (auto pair = as_conninfo_pair(word)) {
      apply_key(result, pair->first, unquote(pair->second));
      continue;
    }
    // "--port=5432" applies directly. "--dbname shop" takes the next word, but only for known
    // keys, so the word after "--verbose" is read on its own.
    if (word.size() >= 2 && word.starts_with("--")) {
      const std::string_view option = word.substr(2);
      if (const size_t eq = option.find('='); eq != std::string_view::npos) {
        apply_key(result, option.substr(0, eq), unquote(option.substr(eq + 1)));
      } else if (is_long_key(option)) {
        if (auto value = next_value(i)) apply_key(result, option, *value);
      }
      continue;
    }
    if (word.size() >= 2 && word.starts_with("-")) {
      const auto option = short_option(engine, word[1]);
      // An unknown letter is skipped, and the word after it is then read as a word of its own.
      if (!option) continue;
      const std::string_view attached = unquote(word.substr(2));
      // psql's -d takes a whole connection string, as its --dbname does.
      auto set = [&](std::string_view value) {
        if (engine == EngineKind::Postgres && option->field == UrlField::Database) {
          set_database(result, value);
        } else {
          set_field(result, option->field, value);
        }
      };
      // Attached text wins: "-hdb" gives host db. With MySQL, "-p shop" takes no password, leaving
      // shop to be read as a plain word.
      if (!attached.empty()) {
        set(attached);
      } else if (!option->attached_only) {
        if (auto value = next_value(i)) set(*value);
      }
      continue;
    }
    // A plain word. A URL that did not parse (several hosts, a bad port, an unencoded "#")
    // may carry a password: it never becomes the database name.
    if (core::starts_with_scheme_and_slashes(without_jdbc(word))) continue;
    if (plain_may_name_database && !plain_set_database) {
      result.database = std::string(word);
      plain_set_database = true;
    }
  }
}

}  // namespace

// Writes every field under a fixed key, with null for an absent field.
void write_json(json::JsonOut& out, const ParsedConnectionString& v) {
  out.begin_object();
  out.key("host");
  out.optional_string(v.host);
  out.key("port");
  v.port ? out.unsigned_integer(*v.port) : out.null();
  out.key("username");
  out.optional_string(v.username);
  out.key("password");
  out.optional_string(v.password);
  out.key("database");
  out.optional_string(v.database);
  out.key("sslMode");
  v.ssl_mode ? write_json(out, *v.ssl_mode) : out.null();
  out.end_object();
}

// Matched without regard to ASCII case. The verify forms count as Require, and any other text
// gives nullopt.
std::optional<SslMode> map_ssl_value(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kDisable = {"0", "false", "off", "disable",
                                                               "disabled"};
  static constexpr std::array<std::string_view, 4> kPrefer = {"allow", "allowed", "prefer",
                                                              "preferred"};
  static constexpr std::array<std::string_view, 11> kRequire = {
      "1",         "true",        "on",          "require",         "required",       "verify-ca",
      "verify_ca", "verify-full", "verify_full", "verify-identity", "verify_identity"};
  if (iequals_any(text, kDisable)) return SslMode::Disable;
  if (iequals_any(text, kPrefer)) return SslMode::Prefer;
  if (iequals_any(text, kRequire)) return SslMode::Require;
  return std::nullopt;
}

std::optional<std::pair<std::string_view, std::string_view>> as_conninfo_pair(
    std::string_view word) {
  const size_t eq = word.find('=');
  // A key must start with a letter or underscore and hold only letters, digits, "_" and "-". The
  // value is everything after the first "=", so "password=a=b" gives "a=b", and a URL with
  // "?sslmode=x" is not a pair because ':' cannot appear in a key.
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  const std::string_view key = word.substr(0, eq);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(key[0]) && key[0] != '_') return std::nullopt;
  for (char c : key) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return std::nullopt;
  }
  return std::pair{key, word.substr(eq + 1)};
}

// An empty key does nothing and unknown keys are ignored. A port or SSL value that does not read
// sets the field to nullopt, clearing an earlier one.
void apply_long_key(ParsedConnectionString& r, std::string_view key, std::string_view value) {
  if (key.empty()) return;
  if (iequals_any(key, kHostKeys)) {
    r.host = std::string(value);
  } else if (iequals_any(key, kPortKeys)) {
    r.port = read_port(value);
  } else if (iequals_any(key, kUserKeys)) {
    r.username = std::string(value);
  } else if (iequals_any(key, kPasswordKeys)) {
    r.password = std::string(value);
  } else if (iequals_any(key, kDatabaseKeys)) {
    r.database = std::string(value);
  } else if (iequals_any(key, kSslKeys)) {
    r.ssl_mode = map_ssl_value(value);
  }
}

ParsedConnectionString parse_uri(const core::Url& url) {
  ParsedConnectionString r;
  r.host = url.host;
  r.port = url.port;
  // An empty user part sets no username.
  if (!url.username.empty()) r.username = core::percent_decode(url.username);
  if (url.password) r.password = core::percent_decode(*url.password);
  // Leading slashes are dropped: "/shop" names shop, and a bare "/" names no database.
  std::string_view path = url.path;
  while (path.starts_with("/")) path.remove_prefix(1);
  if (!path.empty()) r.database = core::percent_decode(path);
  if (url.query) {
    for (const auto& [name, value] : core::form_decode(*url.query)) {
      // These names match case-sensitively, unlike the long keys, and only the first of them
      // counts.
      if (name == "ssl" || name == "sslmode" || name == "ssl-mode" || name == "ssl_mode") {
        r.ssl_mode = map_ssl_value(value);
        break;
      }
    }
  }
  return r;
}

std::expected<ParsedConnectionString, AppError> parse_connection_string(EngineKind engine,
                                                                        std::string_view input) {
  const std::string_view text = text::trim(input);
  if (text.empty()) {
    return std::unexpected(AppError(ErrorCode::InvalidInput, "Paste a connection string first."));
  }
  if (text.size() > kMaxConnectionStringBytes) {
    return std::unexpected(
        AppError(ErrorCode::InvalidInput, "That text is too long to be a connection string."));
  }

  ParsedConnectionString result;
  // When the whole text is a URL with a host, it is read as one. Otherwise shell splitting
  // decides, and a text that does not split leaves the result empty.
  if (auto url = url_with_host(without_jdbc(text))) {
    result = parse_uri(*url);
  } else if (auto words = text::split_shell_words(text)) {
    if (!words->empty()) {
      const std::string& first = words->front();
      // Only a first word naming one of these clients is dropped, so "psql -h db" reads like "-h
      // db".
      if (first == "psql" || first == "pgcli" || first == "mysql" || first == "mycli" ||
          first == "mariadb") {
        words->erase(words->begin());
      }
    }
    walk_words(engine, *words, result);
  }
  if (result.empty()) return std::unexpected(AppError(ErrorCode::InvalidInput, kNothingFound));
  // A password is only ever answered as the password: one left inside another field, or one
  // the text holds in a form not read above, refuses the whole text.
  auto holds = [](const std::optional<std::string>& f) { return f && redact_secrets(*f) != *f; };
  // The whole-text check applies only when no password was read.
  if (holds(result.host) || holds(result.username) || holds(result.database) ||
      (!result.password && holds_url_credentials_or_secret_pair(text))) {
    return std::unexpected(AppError(ErrorCode::InvalidInput, std::string(kNotUnderstood)));
  }
  return result;
}

}  // namespace quorvane::metadata
