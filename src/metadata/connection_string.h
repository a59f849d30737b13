#pragma once
// Reading the profile fields out of a pasted connection string: a URL, a key=value string
// ("host=db port=5432 dbname=shop") or the command line of a database shell with its options
// ("psql -h db -U app shop"). Never connects and never stores anything.
//
// The result may hold a password. Nothing here logs, and callers must not log the result or
// the input text. Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.h"
#include "core/engine_kind.h"
#include "core/url.h"
#include "json/json_out.h"
#include "metadata/models.h"

namespace quorvane::metadata {

// The recognised fields; any of them may be absent, and a present text may be empty.
struct ParsedConnectionString {
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> database;
  std::optional<SslMode> ssl_mode;

  bool empty() const { return !host && !port && !username && !password && !database && !ssl_mode; }
  bool operator==(const ParsedConnectionString&) const = default;
};

// {"host":…,"port":…,"username":…,"password":…,"database":…,"sslMode":…}, absent as null.
void write_json(json::JsonOut& out, const ParsedConnectionString& v);

// The longest input looked at; a longer text is refused rather than echoed back field by field.
inline constexpr size_t kMaxConnectionStringBytes = 64 * 1024;

// The fields of `input` for a profile of `engine`. Fails with code invalid_input:
// "Paste a connection string first." when the text is blank,
// "That text is too long to be a connection string." beyond kMaxConnectionStringBytes,
// "Couldn't find a host, user, or database in that string." when nothing was recognised
// (also when the command line's quotes do not balance), and "Couldn't parse that connection
// string" when a password would land in another field or the text holds one (URL credentials,
// a password pair) that was not read as the password.
// A leading "jdbc:" is dropped; a dbname value (--dbname, dbname=, psql's -d) that is a URL or
// key=value pairs is read as a connection string of its own.
std::expected<ParsedConnectionString, AppError> parse_connection_string(EngineKind engine,
                                                                        std::string_view input);

// The fields of a URL that has a host: host, explicit port, percent-decoded user name (when
// not empty) and password (when the URL has one, even empty), the path without its leading
// "/" as the database (when anything is left), and the TLS mode of the first query
// parameter named ssl, sslmode, ssl-mode or ssl_mode.
ParsedConnectionString parse_uri(const core::Url& url);

// Key and value of a word of the form key=value: the key before the first "=", starting with
// an ASCII letter or "_" and holding only ASCII letters, digits, "_" and "-"; the value is
// everything after that "=". nullopt otherwise.
std::optional<std::pair<std::string_view, std::string_view>> as_conninfo_pair(
    std::string_view word);

// Sets the field that `key` names (host/hostname, port, user/username, password/pwd,
// db/dbname/database, ssl/sslmode/ssl-mode/ssl_mode; ASCII case ignored). A port that does
// not read as 0-65535 and an unknown TLS value make that field absent. Other keys: nothing.
void apply_long_key(ParsedConnectionString& result, std::string_view key, std::string_view value);

// The TLS mode a libpq, MySQL or URL TLS value stands for (ASCII case ignored), or nullopt.
std::optional<SslMode> map_ssl_value(std::string_view text);

}  // namespace quorvane::metadata
