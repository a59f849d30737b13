#pragma once
// The persisted model: connection profiles, saved SSH hosts, query-history entries, and their
// one JSON encoding (the same JSON crosses the command bridge and is kept by the store).
//
// No type here carries a secret: passwords and passphrases live in the credential store,
// keyed by the profile's or host's id.
//
// Readers (read_*): keys in any order, unknown keys ignored, a missing or null optional key is
// absent, no defaults, a missing required key fails with "missing field `x`"; a record may also
// be given as an array of its field values in declared order (a tagged value with the tag
// first). The first problem met is the error text. Writers (write_json) write every key in
// declared order, an absent optional as null.
//
// Plain values: copy and move freely; nothing here is shared or locked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/connection_target.h"
#include "json/json.h"
#include "json/json_fields.h"
#include "json/json_out.h"
#include "json/json_read.h"

namespace quorvane::metadata {

// ---- Timestamps ----------------------------------------------------------------------------

// A UTC instant between 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z, held as whole
// seconds since the Unix epoch plus nanoseconds, so the whole range fits without overflow.
class Timestamp {
 public:
  Timestamp() = default;
  // nullopt when the instant falls outside years 0000-9999 or nanos > 999'999'999.
  static std::optional<Timestamp> from_unix(int64_t seconds, uint32_t nanos = 0);
  // The current time of the system clock.
  static Timestamp now();

  int64_t unix_seconds() const { return seconds_; }
  uint32_t nanoseconds() const { return nanos_; }

  auto operator<=>(const Timestamp&) const = default;
  bool operator==(const Timestamp&) const = default;

 private:
  Timestamp(int64_t s, uint32_t n) : seconds_(s), nanos_(n) {}
  int64_t seconds_ = 0;
  uint32_t nanos_ = 0;
};

// Reads RFC 3339 text with any offset ("Z", "z", "+02:00", "-05:30") and converts to UTC.
// The date and time may be separated by "T", "t" or a blank; a fraction of any length is
// accepted (digits past the ninth are dropped). Errors: "input contains invalid characters",
// "premature end of input", "trailing input", "input is out of range" (a field beyond its
// range, or an instant outside years 0000-9999 once converted to UTC).
json::ReadResult<Timestamp> parse_rfc3339(std::string_view text);

// "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.120Z": the fraction only when not zero, with
// 3, 6 or 9 digits, the fewest that show it exactly.
std::string format_rfc3339(const Timestamp& t);
// The same with the offset written "+00:00" (the store's own timestamp columns).
std::string format_store_timestamp(const Timestamp& t);

// Writes format_rfc3339 as a JSON string.
void write_json(json::JsonOut& out, const Timestamp& t);
// A JSON string read with parse_rfc3339.
json::ReadResult<Timestamp> read_timestamp(const Json& v);

// ---- Enumerations --------------------------------------------------------------------------

enum class Environment { Local, Development, Staging, Production };
enum class HistoryStatus { Success, Error, Cancelled };

// "disable", "prefer", "require".
std::string_view ssl_mode_text(SslMode m);
// "local", "development", "staging", "production".
std::string_view environment_text(Environment e);
// "success", "error", "cancelled".
std::string_view history_status_text(HistoryStatus s);

// Exact, lower-case texts only; anything else gives the unknown-variant or invalid-type text.
json::ReadResult<SslMode> read_ssl_mode(const Json& v);
json::ReadResult<Environment> read_environment(const Json& v);
json::ReadResult<HistoryStatus> read_history_status(const Json& v);

void write_json(json::JsonOut& out, SslMode m);
void write_json(json::JsonOut& out, Environment e);
void write_json(json::JsonOut& out, HistoryStatus s);
void write_json(json::JsonOut& out, EngineKind k);

// ---- Records -------------------------------------------------------------------------------

// How an SSH session authenticates; JSON tagged by "kind".
struct SshAuthMethod {
  struct Auto {  // the agent's identities, then the default key files
    bool operator==(const Auto&) const = default;
  };
  struct Password {  // the secret is the password
    bool operator==(const Password&) const = default;
  };
  struct PrivateKey {  // the secret is the key's passphrase
    std::string path;
    bool operator==(const PrivateKey&) const = default;
  };
  using Variant = std::variant<Auto, Password, PrivateKey>;

  Variant value;

  bool operator==(const SshAuthMethod&) const = default;
};

struct SshTunnelConfig {
  bool enabled = false;  // a disabled tunnel stays stored but is not used
  std::string host;
  uint16_t port = 0;
  std::optional<std::string> username;  // absent: the SSH layer's default user
  SshAuthMethod auth;
  std::optional<std::string> saved_host_id;  // the SshHost these settings came from
  bool operator==(const SshTunnelConfig&) const = default;
};

struct ConnectionProfile {
  std::string id;
  std::string name;
  Environment environment = Environment::Local;
  std::string color;
  bool read_only = false;
  bool ai_enabled = false;
  ConnectionTarget target;
  std::optional<SshTunnelConfig> ssh_tunnel;
  Timestamp created_at;
  Timestamp updated_at;

  EngineKind engine() const { return target.engine(); }
  // A writable staging or production profile: its writes run only once the user confirms them.
  bool confirms_writes() const {
    return !read_only &&
           (environment == Environment::Staging || environment == Environment::Production);
  }
  bool operator==(const ConnectionProfile&) const = default;
};

struct SshHost {
  std::string id;
  std::string name;
  std::string host;
  uint16_t port = 0;
  std::optional<std::string> username;
  SshAuthMethod auth;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const SshHost&) const = default;
};

// One executed statement. Written to JSON only; built from a stored row.
struct QueryHistoryEntry {
  std::string id;
  std::optional<std::string> connection_id;  // absent once the profile was deleted
  std::string connection_name;
  EngineKind engine = EngineKind::Postgres;
  std::string statement;
  HistoryStatus status = HistoryStatus::Success;
  std::optional<std::string> error_message;
  std::optional<int64_t> row_count;
  std::optional<int64_t> duration_ms;
  Timestamp executed_at;
  bool operator==(const QueryHistoryEntry&) const = default;
};

json::ReadResult<UnixSocketPeerAuth> read_unix_socket_peer_auth(const Json& v);
json::ReadResult<ConnectionTarget> read_connection_target(const Json& v);
json::ReadResult<SshAuthMethod> read_ssh_auth_method(const Json& v);
json::ReadResult<SshTunnelConfig> read_ssh_tunnel_config(const Json& v);
json::ReadResult<ConnectionProfile> read_connection_profile(const Json& v);
json::ReadResult<SshHost> read_ssh_host(const Json& v);

void write_json(json::JsonOut& out, const UnixSocketPeerAuth& v);
void write_json(json::JsonOut& out, const ConnectionTarget& v);
void write_json(json::JsonOut& out, const SshAuthMethod& v);
void write_json(json::JsonOut& out, const SshTunnelConfig& v);
void write_json(json::JsonOut& out, const ConnectionProfile& v);
void write_json(json::JsonOut& out, const SshHost& v);
void write_json(json::JsonOut& out, const QueryHistoryEntry& v);

// The keys of the record types above, from the tables their readers and writers share.
std::vector<json::WireType> wire_types();

}  // namespace quorvane::metadata
