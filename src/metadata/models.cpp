/*
 * Implements the persisted model's RFC 3339 timestamps and its JSON encoding. Timestamps are read
 * by a small Scanner into civil fields, range-checked only after the whole text is consumed,
 * converted to UTC seconds through days_from_civil, and formatted back with the shortest exact
 * fraction. Enumerations map to and from their position in fixed text arrays, so each array must
 * list its texts in the enum's declaration order. Each record type has one static member table
 * that its reader (read_members), its writer (write_object or write_members) and wire_types all
 * share. Tagged values (ConnectionTarget, SshAuthMethod) read their tag first and then hand the
 * rest to the chosen variant's table.
 */
#include "metadata/models.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <functional>
#include <span>

#include "json/json_fields.h"
#include "text/civil_date.h"

namespace quorvane::metadata {

// ---- Timestamps ----------------------------------------------------------------------------

namespace {

// Unix seconds of 0000-01-01T00:00:00Z (negative, since it precedes the epoch) and of the last
// whole second of 9999-12-31; from_unix uses both as inclusive bounds.
constexpr int64_t kMinSeconds = text::days_from_civil(0, 1, 1) * 86400;
constexpr int64_t kMaxSeconds = text::days_from_civil(9999, 12, 31) * 86400 + 86399;

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not, and year 0 is one because 0 % 400 ==
// 0.
constexpr bool is_leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1-12 or kDays is indexed out of range; parse_rfc3339 tests the month before it calls
// this, and `||` short-circuits.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The exact error texts callers receive; the reader functions return them unchanged.
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";
constexpr const char* kRange = "input is out of range";

// A forward-only cursor over the text; peek and skip are valid only while done() is false.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}
  bool done() const { return i_ >= t_.size(); }
  char peek() const { return t_[i_]; }
  void skip() { ++i_; }
  // Exactly `n` digits.
  json::ReadResult<unsigned> digits(size_t n) {
    // Reads exactly `n` digits: for "2024-", digits(4) gives 2024 and leaves the cursor on "-". A
    // text that ends early gives kShort, and any non-digit gives kInvalid. With at most four
    // digits the value stays below 10000.
    unsigned v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (done()) return std::unexpected(std::string(kShort));
      const char c = t_[i_];
      if (c < '0' || c > '9') return std::unexpected(std::string(kInvalid));
      v = v * 10 + static_cast<unsigned>(c - '0');
      ++i_;
    }
    return v;
  }
  // The sense is inverted: nullopt means one allowed character was consumed, and a string is the
  // error. This is why callers write `if (auto e = s.expect(...))`.
  std::optional<std::string> expect(std::initializer_list<char> allowed) {
    if (done()) return std::string(kShort);
    for (char c : allowed)
      if (t_[i_] == c) {
        ++i_;
        return std::nullopt;
      }
    return std::string(kInvalid);
  }

 private:
  std::string_view t_;
  size_t i_ = 0;
};

// `v` must be 0-99 to give two digits: 7 becomes "07", 59 becomes "59".
void append_two(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

std::string format_with_suffix(const Timestamp& t, std::string_view suffix) {
  const int64_t secs = t.unix_seconds();
  // Floor division, so instants before the epoch fall on the previous day. With secs = -1, days =
  // (-1 - 86399) / 86400 = -1 and sod = 86399, giving 1969-12-31T23:59:59.
  const int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const auto sod = static_cast<unsigned>(secs - days * 86400);
  const text::CivilDate c = text::civil_from_days(days);
  std::string out = fmt::format("{:04}-", c.year);
  append_two(out, static_cast<unsigned>(c.month));
  out += '-';
  append_two(out, static_cast<unsigned>(c.day));
  out += 'T';
  append_two(out, sod / 3600);
  out += ':';
  append_two(out, sod / 60 % 60);
  out += ':';
  append_two(out, sod % 60);
  const uint32_t n = t.nanoseconds();
  // Picks the fewest of 3, 6 or 9 digits that show the fraction exactly. 120'000'000 gives ".120",
  // 2'000 gives ".000002", and 1'500 gives ".000001500".
  if (n != 0) {
    if (n % 1'000'000 == 0)
      out += fmt::format(".{:03}", n / 1'000'000);
    else if (n % 1'000 == 0)
      out += fmt::format(".{:06}", n / 1'000);
    else
      out += fmt::format(".{:09}", n);
  }
  out += suffix;
  return out;
}

}  // namespace

// Together with now(), the only callers of the private constructor. Both bounds of the years
// 0000-9999 and the nanosecond limit are checked here, so every Timestamp built through this
// function can be formatted with a four-digit year.
std::optional<Timestamp> Timestamp::from_unix(int64_t seconds, uint32_t nanos) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds || nanos > 999'999'999) return std::nullopt;
  return Timestamp(seconds, nanos);
}

Timestamp Timestamp::now() {
  namespace c = std::chrono;
  const auto since = c::system_clock::now().time_since_epoch();
  // Flooring rather than truncating keeps the nanosecond part between 0 and 999'999'999 even for a
  // clock reading before the epoch.
  const auto s = c::floor<c::seconds>(since);
  const auto ns = c::duration_cast<c::nanoseconds>(since - s);
  return Timestamp(s.count(), static_cast<uint32_t>(ns.count()));
}

// The fields are read strictly in order with fixed widths. All syntax is checked before any range,
// so "2024-13-01T00:00:00Zx" fails with "trailing input" and not with "out of range".
json::ReadResult<Timestamp> parse_rfc3339(std::string_view text) {
  Scanner s(text);
  auto year = s.digits(4);
  if (!year) return std::unexpected(year.error());
  if (auto e = s.expect({'-'})) return std::unexpected(*e);
  auto month = s.digits(2);
  if (!month) return std::unexpected(month.error());
  if (auto e = s.expect({'-'})) return std::unexpected(*e);
  auto day = s.digits(2);
  if (!day) return std::unexpected(day.error());
  if (auto e = s.expect({'T', 't', ' '})) return std::unexpected(*e);
  auto hour = s.digits(2);
  if (!hour) return std::unexpected(hour.error());
  if (auto e = s.expect({':'})) return std::unexpected(*e);
  auto minute = s.digits(2);
  if (!minute) return std::unexpected(minute.error());
  if (auto e = s.expect({':'})) return std::unexpected(*e);
  auto second = s.digits(2);
  if (!second) return std::unexpected(second.error());

  uint32_t nanos = 0;
  // A fraction is optional. Digits past the ninth are counted but dropped, which truncates and
  // does not round. The result is then scaled up to nanoseconds: ".12" gives count 2 and nanos 12,
  // times 10^7, which is 120'000'000.
  if (!s.done() && s.peek() == '.') {
    s.skip();
    size_t count = 0;
    while (!s.done() && s.peek() >= '0' && s.peek() <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<uint32_t>(s.peek() - '0');
      ++count;
      s.skip();
    }
    // A "." with no digit after it: at the end of the text this is kShort, otherwise the following
    // character gives kInvalid.
    if (count == 0) return std::unexpected(std::string(s.done() ? kShort : kInvalid));
    for (size_t k = count; k < 9; ++k) nanos *= 10;
  }

  int64_t offset_seconds = 0;
  // The offset is mandatory, so a text that stops after the seconds or the fraction is a premature
  // end.
  if (s.done()) return std::unexpected(std::string(kShort));
  const char z = s.peek();
  if (z == 'Z' || z == 'z') {
    s.skip();
  } else if (z == '+' || z == '-') {
    s.skip();
    auto oh = s.digits(2);
    if (!oh) return std::unexpected(oh.error());
    if (auto e = s.expect({':'})) return std::unexpected(*e);
    auto om = s.digits(2);
    if (!om) return std::unexpected(om.error());
    // An offset may be at most 23:59 in either direction.
    if (*oh > 23 || *om > 59) return std::unexpected(std::string(kRange));
    // The offset is added to UTC to get local time, so it is subtracted below. "10:00:00+02:00"
    // gives 7200 and becomes 08:00:00 UTC.
    offset_seconds = (static_cast<int64_t>(*oh) * 3600 + *om * 60) * (z == '-' ? -1 : 1);
  } else {
    return std::unexpected(std::string(kInvalid));
  }
  if (!s.done()) return std::unexpected(std::string(kTrailing));

  // A leap second (":60") has no place in a count of seconds; it is refused rather than moved.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59)
    return std::unexpected(std::string(kRange));

  // Built from the local fields, before the offset is applied. From_unix then checks the converted
  // instant: "0000-01-01T00:30:00+01:00" lands before year 0 in UTC and fails with kRange.
  const int64_t local = text::days_from_civil(*year, *month, *day) * 86400 +
                        static_cast<int64_t>(*hour) * 3600 + *minute * 60 + *second;
  auto ts = Timestamp::from_unix(local - offset_seconds, nanos);
  if (!ts) return std::unexpected(std::string(kRange));
  return *ts;
}

// The two formats differ only in how the zero offset is written.
std::string format_rfc3339(const Timestamp& t) {
  return format_with_suffix(t, "Z");
}
std::string format_store_timestamp(const Timestamp& t) {
  return format_with_suffix(t, "+00:00");
}

void write_json(json::JsonOut& out, const Timestamp& t) {
  out.string(format_rfc3339(t));
}

// A value that is not a string fails with the JSON layer's invalid-type text, which names the
// expected form.
json::ReadResult<Timestamp> read_timestamp(const Json& v) {
  if (!v.is_string())
    return std::unexpected(json::invalid_type(v, "an RFC 3339 formatted date and time string"));
  return parse_rfc3339(v.get_ref<const std::string&>());
}

// ---- Enumerations --------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 3> kSslTexts = {"disable", "prefer", "require"};
constexpr std::array<std::string_view, 4> kEnvTexts = {"local", "development", "staging",
                                                       "production"};
constexpr std::array<std::string_view, 3> kStatusTexts = {"success", "error", "cancelled"};
constexpr std::array<std::string_view, 3> kAuthTexts = {"auto", "password", "private_key"};

// Returns the matching index cast to E, so the texts must follow the enumerators' order. On a miss
// it lists all choices, joined by " or " when there are two. For example: "unknown variant `foo`,
// expected one of `disable`, `prefer`, `require`". When json::values_hidden() is set, the received
// text is left out.
template <class E, size_t N>
json::ReadResult<E> read_enum(const Json& v, const std::array<std::string_view, N>& texts,
                              std::string_view what) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, what));
  const auto& s = v.get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i)
    if (s == texts[i]) return static_cast<E>(i);
  std::string list;
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) list += N == 2 ? " or " : ", ";
    list += fmt::format("`{}`", texts[i]);
  }
  const std::string got = json::values_hidden() ? std::string("variant")
                                                : fmt::format("variant `{}`", json::excerpt(s));
  if (N > 2) return std::unexpected(fmt::format("unknown {}, expected one of {}", got, list));
  return std::unexpected(fmt::format("unknown {}, expected {}", got, list));
}

}  // namespace

// Indexes by enumerator value, which must be 0 to N-1 in the same order as the text array.
std::string_view ssl_mode_text(SslMode m) {
  return kSslTexts[static_cast<size_t>(m)];
}
std::string_view environment_text(Environment e) {
  return kEnvTexts[static_cast<size_t>(e)];
}
std::string_view history_status_text(HistoryStatus s) {
  return kStatusTexts[static_cast<size_t>(s)];
}

json::ReadResult<SslMode> read_ssl_mode(const Json& v) {
  return read_enum<SslMode>(v, kSslTexts, "enum SslMode");
}
json::ReadResult<Environment> read_environment(const Json& v) {
  return read_enum<Environment>(v, kEnvTexts, "enum Environment");
}
json::ReadResult<HistoryStatus> read_history_status(const Json& v) {
  return read_enum<HistoryStatus>(v, kStatusTexts, "enum HistoryStatus");
}

void write_json(json::JsonOut& out, SslMode m) {
  out.string(ssl_mode_text(m));
}
void write_json(json::JsonOut& out, Environment e) {
  out.string(environment_text(e));
}
void write_json(json::JsonOut& out, HistoryStatus s) {
  out.string(history_status_text(s));
}
void write_json(json::JsonOut& out, EngineKind k) {
  out.string(engine_kind_text(k));
}

// ---- Records ------------------------------------------------------------------------------

namespace {

using json::find_tag;
using json::Member;
using json::member;
using json::optional_member;
using json::Problem;
using json::read_members;
using json::written;

// The writer of a value whose write_json is one of this file's (the connection types live in
// the namespace above, out of reach of the JSON writer's own lookup).
struct Own {
  // An unqualified call made from this namespace, so overload lookup finds this file's write_json
  // for enums, timestamps and nested records. The JSON writer's own lookup cannot find those for
  // the connection types.
  template <class T>
  void operator()(json::JsonOut& out, const T& v) const {
    write_json(out, v);
  }
};

template <class R, size_t N>
using Table = std::array<Member<R>, N>;

template <class Target>
const Table<Target, 6>& server_target_members() {
  // A function-local static, built once on first use; C++ makes that first initialisation
  // thread-safe. Postgres and MySQL targets share the table, so both types must have all six
  // members.
  static const Table<Target, 6> t = {
      member("host", &Target::host, json::read_string),
      member("port", &Target::port, json::read_u16),
      member("username", &Target::username, json::read_string),
      optional_member("database", &Target::database, json::read_string),
      member("sslMode", &Target::ssl_mode, read_ssl_mode, Own{}),
      optional_member("peerAuth", &Target::peer_auth, read_unix_socket_peer_auth, Own{}),
  };
  return t;
}

const Table<UnixSocketPeerAuth, 2>& peer_auth_members() {
  static const Table<UnixSocketPeerAuth, 2> t = {
      member("socketPath", &UnixSocketPeerAuth::socket_path, json::read_string),
      optional_member("osUser", &UnixSocketPeerAuth::os_user, json::read_string),
  };
  return t;
}

const Table<SqliteTarget, 1>& sqlite_target_members() {
  static const Table<SqliteTarget, 1> t = {member("path", &SqliteTarget::path, json::read_string)};
  return t;
}

const Table<RedisTarget, 2>& redis_target_members() {
  static const Table<RedisTarget, 2> t = {
      member("url", &RedisTarget::url, json::read_string),
      optional_member("username", &RedisTarget::username, json::read_string)};
  return t;
}

const Table<MongoDbTarget, 1>& mongodb_target_members() {
  static const Table<MongoDbTarget, 1> t = {member("uri", &MongoDbTarget::uri, json::read_string)};
  return t;
}

const Table<ClickHouseTarget, 3>& clickhouse_target_members() {
  static const Table<ClickHouseTarget, 3> t = {
      member("url", &ClickHouseTarget::url, json::read_string),
      member("username", &ClickHouseTarget::username, json::read_string),
      member("database", &ClickHouseTarget::database, json::read_string)};
  return t;
}

// The members of one connection target, after its "engine" tag.
template <class Target>
std::span<const Member<Target>> target_members() {
  // Returns a span so that tables of different sizes share one return type. Every branch not named
  // above falls to the ClickHouse table.
  if constexpr (std::is_same_v<Target, PostgresTarget> || std::is_same_v<Target, MySqlTarget>)
    return server_target_members<Target>();
  else if constexpr (std::is_same_v<Target, SqliteTarget>)
    return sqlite_target_members();
  else if constexpr (std::is_same_v<Target, RedisTarget>)
    return redis_target_members();
  else if constexpr (std::is_same_v<Target, MongoDbTarget>)
    return mongodb_target_members();
  else
    return clickhouse_target_members();
}

const Table<SshAuthMethod::PrivateKey, 1>& private_key_members() {
  static const Table<SshAuthMethod::PrivateKey, 1> t = {
      member("path", &SshAuthMethod::PrivateKey::path, json::read_string)};
  return t;
}

const Table<SshTunnelConfig, 6>& ssh_tunnel_members() {
  static const Table<SshTunnelConfig, 6> t = {
      member("enabled", &SshTunnelConfig::enabled, json::read_bool),
      member("host", &SshTunnelConfig::host, json::read_string),
      member("port", &SshTunnelConfig::port, json::read_u16),
      optional_member("username", &SshTunnelConfig::username, json::read_string),
      member("auth", &SshTunnelConfig::auth, read_ssh_auth_method, Own{}),
      optional_member("savedHostId", &SshTunnelConfig::saved_host_id, json::read_string),
  };
  return t;
}

const Table<ConnectionProfile, 10>& profile_members() {
  static const Table<ConnectionProfile, 10> t = {
      member("id", &ConnectionProfile::id, json::read_string),
      member("name", &ConnectionProfile::name, json::read_string),
      member("environment", &ConnectionProfile::environment, read_environment, Own{}),
      member("color", &ConnectionProfile::color, json::read_string),
      member("readOnly", &ConnectionProfile::read_only, json::read_bool),
      member("aiEnabled", &ConnectionProfile::ai_enabled, json::read_bool),
      member("target", &ConnectionProfile::target, read_connection_target, Own{}),
      optional_member("sshTunnel", &ConnectionProfile::ssh_tunnel, read_ssh_tunnel_config, Own{}),
      member("createdAt", &ConnectionProfile::created_at, read_timestamp, Own{}),
      member("updatedAt", &ConnectionProfile::updated_at, read_timestamp, Own{}),
  };
  return t;
}

const Table<SshHost, 8>& ssh_host_members() {
  static const Table<SshHost, 8> t = {
      member("id", &SshHost::id, json::read_string),
      member("name", &SshHost::name, json::read_string),
      member("host", &SshHost::host, json::read_string),
      member("port", &SshHost::port, json::read_u16),
      optional_member("username", &SshHost::username, json::read_string),
      member("auth", &SshHost::auth, read_ssh_auth_method, Own{}),
      member("createdAt", &SshHost::created_at, read_timestamp, Own{}),
      member("updatedAt", &SshHost::updated_at, read_timestamp, Own{}),
  };
  return t;
}

const Table<QueryHistoryEntry, 10>& history_entry_members() {
  using E = QueryHistoryEntry;
  // Built only from written() entries, and no reader in this code uses the table. It feeds
  // write_object and wire_types.
  static const Table<E, 10> t = {
      written("id", &E::id),
      written("connectionId", &E::connection_id),
      written("connectionName", &E::connection_name),
      written("engine", &E::engine, Own{}),
      written("statement", &E::statement),
      written("status", &E::status, Own{}),
      written("errorMessage", &E::error_message),
      written("rowCount", &E::row_count),
      written("durationMs", &E::duration_ms),
      written("executedAt", &E::executed_at, Own{}),
  };
  return t;
}

template <class R, size_t N>
json::ReadResult<R> read_record(const Json& v, std::string_view what, const Table<R, N>& table,
                                size_t first = 0) {
  // R is default-constructed and then filled in place. `first` skips leading array elements, which
  // is the tag's slot when a tagged record comes as an array. The first problem read_members
  // reports becomes the error.
  R r;
  if (auto p = read_members<R>(v, what, table, r, first)) return std::unexpected(std::move(*p));
  return r;
}

template <class Target>
json::ReadResult<ConnectionTarget> read_target(const Json& v, std::string_view what) {
  Target t;
  // In array form the engine tag is element 0, so the fields start at 1. In object form the
  // "engine" key sits among the others and is read as a tag.
  if (auto p = read_members<Target>(v, what, target_members<Target>(), t, v.is_array() ? 1 : 0))
    return std::unexpected(std::move(*p));
  return ConnectionTarget{std::move(t)};
}

}  // namespace

json::ReadResult<UnixSocketPeerAuth> read_unix_socket_peer_auth(const Json& v) {
  return read_record(v, "struct UnixSocketPeerAuth", peer_auth_members());
}

json::ReadResult<ConnectionTarget> read_connection_target(const Json& v) {
  // Finds the "engine" tag (a key, or element 0 of an array) and turns it into an EngineKind. The
  // switch then picks the target struct whose table reads the rest. The final return is reached
  // only for a value outside the listed cases.
  auto tag = find_tag(v, "engine", "internally tagged enum ConnectionTarget");
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto engine = read_engine_kind(**tag);
  if (!engine) return std::unexpected(std::move(engine.error()));
  switch (*engine) {
    case EngineKind::Postgres:
      return read_target<PostgresTarget>(v, "struct variant ConnectionTarget::Postgres");
    case EngineKind::MySql:
      return read_target<MySqlTarget>(v, "struct variant ConnectionTarget::MySql");
    case EngineKind::Sqlite:
      return read_target<SqliteTarget>(v, "struct variant ConnectionTarget::Sqlite");
    case EngineKind::Redis:
      return read_target<RedisTarget>(v, "struct variant ConnectionTarget::Redis");
    case EngineKind::MongoDb:
      return read_target<MongoDbTarget>(v, "struct variant ConnectionTarget::MongoDb");
    case EngineKind::ClickHouse:
      return read_target<ClickHouseTarget>(v, "struct variant ConnectionTarget::ClickHouse");
  }
  return std::unexpected(std::string("unknown engine"));
}

json::ReadResult<SshAuthMethod> read_ssh_auth_method(const Json& v) {
  auto tag = find_tag(v, "kind", "internally tagged enum SshAuthMethod");
  if (!tag) return std::unexpected(std::move(tag.error()));
  // The index in kAuthTexts chooses the variant: 0 auto, 1 password, 2 private_key. Auto and
  // Password carry no fields, so the rest of the value is not read for them.
  auto kind = read_enum<size_t>(**tag, kAuthTexts, "variant identifier");
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case 0:
      return SshAuthMethod{SshAuthMethod::Auto{}};
    case 1:
      return SshAuthMethod{SshAuthMethod::Password{}};
    default:
      break;
  }
  // Only private_key carries a field ("path"); in array form it follows the tag, so reading starts
  // at element 1.
  auto k = read_record(v, "struct variant SshAuthMethod::PrivateKey", private_key_members(),
                       v.is_array() ? 1 : 0);
  if (!k) return std::unexpected(std::move(k.error()));
  return SshAuthMethod{std::move(*k)};
}

json::ReadResult<SshTunnelConfig> read_ssh_tunnel_config(const Json& v) {
  return read_record(v, "struct SshTunnelConfig", ssh_tunnel_members());
}

json::ReadResult<ConnectionProfile> read_connection_profile(const Json& v) {
  return read_record(v, "struct ConnectionProfile", profile_members());
}

json::ReadResult<SshHost> read_ssh_host(const Json& v) {
  return read_record(v, "struct SshHost", ssh_host_members());
}

void write_json(json::JsonOut& out, const UnixSocketPeerAuth& v) {
  json::write_object<UnixSocketPeerAuth>(out, peer_auth_members(), v);
}

void write_json(json::JsonOut& out, const ConnectionTarget& v) {
  // Writes the "engine" tag first and then the members of whichever target is held. This is the
  // same tag-first shape read_connection_target accepts.
  out.begin_object();
  out.key("engine");
  write_json(out, v.engine());
  std::visit(
      [&out]<class Target>(const Target& t) {
        json::write_members<Target>(out, target_members<Target>(), t);
      },
      v.value);
  out.end_object();
}

void write_json(json::JsonOut& out, const SshAuthMethod& v) {
  out.begin_object();
  out.key("kind");
  // The variant index doubles as the kAuthTexts index, so the alternatives Auto, Password and
  // PrivateKey must stay in the same order as "auto", "password" and "private_key".
  out.string(kAuthTexts[v.value.index()]);
  if (const auto* k = std::get_if<SshAuthMethod::PrivateKey>(&v.value))
    json::write_members<SshAuthMethod::PrivateKey>(out, private_key_members(), *k);
  out.end_object();
}

void write_json(json::JsonOut& out, const SshTunnelConfig& v) {
  json::write_object<SshTunnelConfig>(out, ssh_tunnel_members(), v);
}

void write_json(json::JsonOut& out, const ConnectionProfile& v) {
  json::write_object<ConnectionProfile>(out, profile_members(), v);
}

void write_json(json::JsonOut& out, const SshHost& v) {
  json::write_object<SshHost>(out, ssh_host_members(), v);
}

void write_json(json::JsonOut& out, const QueryHistoryEntry& v) {
  json::write_object<QueryHistoryEntry>(out, history_entry_members(), v);
}

std::vector<json::WireType> wire_types() {
  using json::wire_type;
  // Lists the key tables of the plain records only. The tagged types (ConnectionTarget,
  // SshAuthMethod) and the per-engine target tables are not listed here.
  return {
      wire_type<UnixSocketPeerAuth>("UnixSocketPeerAuth", peer_auth_members()),
      wire_type<SshTunnelConfig>("SshTunnelConfig", ssh_tunnel_members()),
      wire_type<ConnectionProfile>("ConnectionProfile", profile_members()),
      wire_type<SshHost>("SshHost", ssh_host_members()),
      wire_type<QueryHistoryEntry>("QueryHistoryEntry", history_entry_members()),
  };
}

}  // namespace quorvane::metadata
