#include "metadata/models.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <functional>
#include <span>

#include "json/json_fields.h"

namespace quorvane::metadata {

// ---- Timestamps ----------------------------------------------------------------------------

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr int64_t kMinSeconds = days_from_civil(0, 1, 1) * 86400;
constexpr int64_t kMaxSeconds = days_from_civil(9999, 12, 31) * 86400 + 86399;

constexpr bool is_leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";
constexpr const char* kRange = "input is out of range";

class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}
  bool done() const { return i_ >= t_.size(); }
  char peek() const { return t_[i_]; }
  void skip() { ++i_; }
  // Exactly `n` digits.
  json::ReadResult<unsigned> digits(size_t n) {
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

void append_two(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

std::string format_with_suffix(const Timestamp& t, std::string_view suffix) {
  const int64_t secs = t.unix_seconds();
  const int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const auto sod = static_cast<unsigned>(secs - days * 86400);
  const Civil c = civil_from_days(days);
  std::string out = fmt::format("{:04}-", c.year);
  append_two(out, c.month);
  out += '-';
  append_two(out, c.day);
  out += 'T';
  append_two(out, sod / 3600);
  out += ':';
  append_two(out, sod / 60 % 60);
  out += ':';
  append_two(out, sod % 60);
  const uint32_t n = t.nanoseconds();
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

std::optional<Timestamp> Timestamp::from_unix(int64_t seconds, uint32_t nanos) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds || nanos > 999'999'999) return std::nullopt;
  return Timestamp(seconds, nanos);
}

Timestamp Timestamp::now() {
  namespace c = std::chrono;
  const auto since = c::system_clock::now().time_since_epoch();
  const auto s = c::floor<c::seconds>(since);
  const auto ns = c::duration_cast<c::nanoseconds>(since - s);
  return Timestamp(s.count(), static_cast<uint32_t>(ns.count()));
}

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
  if (!s.done() && s.peek() == '.') {
    s.skip();
    size_t count = 0;
    while (!s.done() && s.peek() >= '0' && s.peek() <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<uint32_t>(s.peek() - '0');
      ++count;
      s.skip();
    }
    if (count == 0) return std::unexpected(std::string(s.done() ? kShort : kInvalid));
    for (size_t k = count; k < 9; ++k) nanos *= 10;
  }

  int64_t offset_seconds = 0;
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
    if (*oh > 23 || *om > 59) return std::unexpected(std::string(kRange));
    offset_seconds = (static_cast<int64_t>(*oh) * 3600 + *om * 60) * (z == '-' ? -1 : 1);
  } else {
    return std::unexpected(std::string(kInvalid));
  }
  if (!s.done()) return std::unexpected(std::string(kTrailing));

  // A leap second (":60") has no place in a count of seconds; it is refused rather than moved.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59)
    return std::unexpected(std::string(kRange));

  const int64_t local = days_from_civil(*year, *month, *day) * 86400 +
                        static_cast<int64_t>(*hour) * 3600 + *minute * 60 + *second;
  auto ts = Timestamp::from_unix(local - offset_seconds, nanos);
  if (!ts) return std::unexpected(std::string(kRange));
  return *ts;
}

std::string format_rfc3339(const Timestamp& t) {
  return format_with_suffix(t, "Z");
}
std::string format_store_timestamp(const Timestamp& t) {
  return format_with_suffix(t, "+00:00");
}

void write_json(json::JsonOut& out, const Timestamp& t) {
  out.string(format_rfc3339(t));
}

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

// ---- Record readers ------------------------------------------------------------------------

namespace {

using json::Field;
using json::find_tag;
using json::finish;
using json::optional;
using json::Problem;
using json::read_fields;
using json::required;

template <class Target>
json::ReadResult<Target> read_server_target(const Json& v, std::string_view what, size_t first) {
  Target t;
  const Field fields[] = {
      required("host", t.host, json::read_string),
      required("port", t.port, json::read_u16),
      required("username", t.username, json::read_string),
      optional("database", t.database, json::read_string),
      required("sslMode", t.ssl_mode, read_ssl_mode),
      optional("peerAuth", t.peer_auth, read_unix_socket_peer_auth),
  };
  auto p = read_fields(v, what, fields, first);
  return finish(std::move(t), std::move(p));
}

template <class Alt>
json::ReadResult<ConnectionTarget> as_target(json::ReadResult<Alt> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return ConnectionTarget{std::move(*r)};
}

}  // namespace

json::ReadResult<UnixSocketPeerAuth> read_unix_socket_peer_auth(const Json& v) {
  UnixSocketPeerAuth a;
  const Field fields[] = {
      required("socketPath", a.socket_path, json::read_string),
      optional("osUser", a.os_user, json::read_string),
  };
  auto p = read_fields(v, "struct UnixSocketPeerAuth", fields);
  return finish(std::move(a), std::move(p));
}

json::ReadResult<ConnectionTarget> read_connection_target(const Json& v) {
  auto tag = find_tag(v, "engine", "internally tagged enum ConnectionTarget");
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto engine = read_engine_kind(**tag);
  if (!engine) return std::unexpected(std::move(engine.error()));
  const size_t first = v.is_array() ? 1 : 0;
  switch (*engine) {
    case EngineKind::Postgres:
      return as_target(read_server_target<PostgresTarget>(
          v, "struct variant ConnectionTarget::Postgres", first));
    case EngineKind::MySql:
      return as_target(
          read_server_target<MySqlTarget>(v, "struct variant ConnectionTarget::MySql", first));
    case EngineKind::Sqlite: {
      SqliteTarget t;
      const Field fields[] = {required("path", t.path, json::read_string)};
      auto p = read_fields(v, "struct variant ConnectionTarget::Sqlite", fields, first);
      return as_target(finish(std::move(t), std::move(p)));
    }
    case EngineKind::Redis: {
      RedisTarget t;
      const Field fields[] = {required("url", t.url, json::read_string),
                              optional("username", t.username, json::read_string)};
      auto p = read_fields(v, "struct variant ConnectionTarget::Redis", fields, first);
      return as_target(finish(std::move(t), std::move(p)));
    }
    case EngineKind::MongoDb: {
      MongoDbTarget t;
      const Field fields[] = {required("uri", t.uri, json::read_string)};
      auto p = read_fields(v, "struct variant ConnectionTarget::MongoDb", fields, first);
      return as_target(finish(std::move(t), std::move(p)));
    }
    case EngineKind::ClickHouse: {
      ClickHouseTarget t;
      const Field fields[] = {required("url", t.url, json::read_string),
                              required("username", t.username, json::read_string),
                              required("database", t.database, json::read_string)};
      auto p = read_fields(v, "struct variant ConnectionTarget::ClickHouse", fields, first);
      return as_target(finish(std::move(t), std::move(p)));
    }
  }
  return std::unexpected(std::string("unknown engine"));
}

json::ReadResult<SshAuthMethod> read_ssh_auth_method(const Json& v) {
  auto tag = find_tag(v, "kind", "internally tagged enum SshAuthMethod");
  if (!tag) return std::unexpected(std::move(tag.error()));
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
  SshAuthMethod::PrivateKey k;
  const Field fields[] = {required("path", k.path, json::read_string)};
  auto p = read_fields(v, "struct variant SshAuthMethod::PrivateKey", fields, v.is_array() ? 1 : 0);
  if (p) return std::unexpected(std::move(*p));
  return SshAuthMethod{std::move(k)};
}

json::ReadResult<SshTunnelConfig> read_ssh_tunnel_config(const Json& v) {
  SshTunnelConfig c;
  const Field fields[] = {
      required("enabled", c.enabled, json::read_bool),
      required("host", c.host, json::read_string),
      required("port", c.port, json::read_u16),
      optional("username", c.username, json::read_string),
      required("auth", c.auth, read_ssh_auth_method),
      optional("savedHostId", c.saved_host_id, json::read_string),
  };
  auto p = read_fields(v, "struct SshTunnelConfig", fields);
  return finish(std::move(c), std::move(p));
}

json::ReadResult<ConnectionProfile> read_connection_profile(const Json& v) {
  ConnectionProfile c;
  const Field fields[] = {
      required("id", c.id, json::read_string),
      required("name", c.name, json::read_string),
      required("environment", c.environment, read_environment),
      required("color", c.color, json::read_string),
      required("readOnly", c.read_only, json::read_bool),
      required("aiEnabled", c.ai_enabled, json::read_bool),
      required("target", c.target, read_connection_target),
      optional("sshTunnel", c.ssh_tunnel, read_ssh_tunnel_config),
      required("createdAt", c.created_at, read_timestamp),
      required("updatedAt", c.updated_at, read_timestamp),
  };
  auto p = read_fields(v, "struct ConnectionProfile", fields);
  return finish(std::move(c), std::move(p));
}

json::ReadResult<SshHost> read_ssh_host(const Json& v) {
  SshHost h;
  const Field fields[] = {
      required("id", h.id, json::read_string),
      required("name", h.name, json::read_string),
      required("host", h.host, json::read_string),
      required("port", h.port, json::read_u16),
      optional("username", h.username, json::read_string),
      required("auth", h.auth, read_ssh_auth_method),
      required("createdAt", h.created_at, read_timestamp),
      required("updatedAt", h.updated_at, read_timestamp),
  };
  auto p = read_fields(v, "struct SshHost", fields);
  return finish(std::move(h), std::move(p));
}

// ---- Record writers ------------------------------------------------------------------------

namespace {

template <class Target>
void write_server_target(json::JsonOut& out, const Target& t) {
  out.key("host");
  out.string(t.host);
  out.key("port");
  out.unsigned_integer(t.port);
  out.key("username");
  out.string(t.username);
  out.key("database");
  out.optional_string(t.database);
  out.key("sslMode");
  write_json(out, t.ssl_mode);
  out.key("peerAuth");
  if (t.peer_auth)
    write_json(out, *t.peer_auth);
  else
    out.null();
}

struct TargetFieldWriter {
  json::JsonOut& out;
  void operator()(const PostgresTarget& t) { write_server_target(out, t); }
  void operator()(const MySqlTarget& t) { write_server_target(out, t); }
  void operator()(const SqliteTarget& t) {
    out.key("path");
    out.string(t.path);
  }
  void operator()(const RedisTarget& t) {
    out.key("url");
    out.string(t.url);
    out.key("username");
    out.optional_string(t.username);
  }
  void operator()(const MongoDbTarget& t) {
    out.key("uri");
    out.string(t.uri);
  }
  void operator()(const ClickHouseTarget& t) {
    out.key("url");
    out.string(t.url);
    out.key("username");
    out.string(t.username);
    out.key("database");
    out.string(t.database);
  }
};

}  // namespace

void write_json(json::JsonOut& out, const UnixSocketPeerAuth& v) {
  out.begin_object();
  out.key("socketPath");
  out.string(v.socket_path);
  out.key("osUser");
  out.optional_string(v.os_user);
  out.end_object();
}

void write_json(json::JsonOut& out, const ConnectionTarget& v) {
  out.begin_object();
  out.key("engine");
  write_json(out, v.engine());
  std::visit(TargetFieldWriter{out}, v.value);
  out.end_object();
}

void write_json(json::JsonOut& out, const SshAuthMethod& v) {
  out.begin_object();
  out.key("kind");
  out.string(kAuthTexts[v.value.index()]);
  if (const auto* k = std::get_if<SshAuthMethod::PrivateKey>(&v.value)) {
    out.key("path");
    out.string(k->path);
  }
  out.end_object();
}

void write_json(json::JsonOut& out, const SshTunnelConfig& v) {
  out.begin_object();
  out.key("enabled");
  out.boolean(v.enabled);
  out.key("host");
  out.string(v.host);
  out.key("port");
  out.unsigned_integer(v.port);
  out.key("username");
  out.optional_string(v.username);
  out.key("auth");
  write_json(out, v.auth);
  out.key("savedHostId");
  out.optional_string(v.saved_host_id);
  out.end_object();
}

void write_json(json::JsonOut& out, const ConnectionProfile& v) {
  out.begin_object();
  out.key("id");
  out.string(v.id);
  out.key("name");
  out.string(v.name);
  out.key("environment");
  write_json(out, v.environment);
  out.key("color");
  out.string(v.color);
  out.key("readOnly");
  out.boolean(v.read_only);
  out.key("aiEnabled");
  out.boolean(v.ai_enabled);
  out.key("target");
  write_json(out, v.target);
  out.key("sshTunnel");
  if (v.ssh_tunnel)
    write_json(out, *v.ssh_tunnel);
  else
    out.null();
  out.key("createdAt");
  write_json(out, v.created_at);
  out.key("updatedAt");
  write_json(out, v.updated_at);
  out.end_object();
}

void write_json(json::JsonOut& out, const SshHost& v) {
  out.begin_object();
  out.key("id");
  out.string(v.id);
  out.key("name");
  out.string(v.name);
  out.key("host");
  out.string(v.host);
  out.key("port");
  out.unsigned_integer(v.port);
  out.key("username");
  out.optional_string(v.username);
  out.key("auth");
  write_json(out, v.auth);
  out.key("createdAt");
  write_json(out, v.created_at);
  out.key("updatedAt");
  write_json(out, v.updated_at);
  out.end_object();
}

void write_json(json::JsonOut& out, const QueryHistoryEntry& v) {
  out.begin_object();
  out.key("id");
  out.string(v.id);
  out.key("connectionId");
  out.optional_string(v.connection_id);
  out.key("connectionName");
  out.string(v.connection_name);
  out.key("engine");
  write_json(out, v.engine);
  out.key("statement");
  out.string(v.statement);
  out.key("status");
  write_json(out, v.status);
  out.key("errorMessage");
  out.optional_string(v.error_message);
  out.key("rowCount");
  out.optional_integer(v.row_count);
  out.key("durationMs");
  out.optional_integer(v.duration_ms);
  out.key("executedAt");
  write_json(out, v.executed_at);
  out.end_object();
}

}  // namespace quorvane::metadata
