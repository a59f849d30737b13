/*
 * Opens a Redis connector and tests it: the URL, with any separate username and password spliced
 * in, is parsed into an endpoint, a RedisManager makes the first connection, and the server's
 * COMMAND reply becomes the table that assess uses to judge a command. add_entry and flags_of turn
 * each command's flags, ACL categories and key specs into safety bits, recursing into
 * sub-commands. When COMMAND gives nothing, the built-in table is used instead. test_connection
 * times a PING and reads the server version from INFO server.
 */
#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "connectors/redis/redis_connector.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/url.h"
#include "sql/sql_util.h"
#include "text/ascii.h"
#include "text/percent.h"
#include "text/unicode_text.h"

namespace quorvane::connectors::redis {

namespace {

// The password in a URL shown to users is masked; text that does not parse as a URL goes through
// redact_secrets instead.
std::string masked(std::string_view url) {
  if (auto parsed = core::parse_url(url)) return core::serialize_url_masked(*parsed);
  return redact_secrets(std::string(url));
}

// Flags and categories only add bits: a command flagged readonly in category @dangerous gets
// kRedisReadonly | kRedisDangerous.
uint8_t flags_of(const RedisValue& flags, const RedisValue* categories) {
  uint8_t out = 0;
  for (const auto& f : flags.items) {
    if (f.text == "write") out |= safety::kRedisWrite;
    if (f.text == "admin") out |= safety::kRedisAdmin;
    if (f.text == "readonly") out |= safety::kRedisReadonly;
  }
  if (categories != nullptr) {
    for (const auto& c : categories->items) {
      if (c.text == "@write") out |= safety::kRedisWrite;
      if (c.text == "@admin") out |= safety::kRedisAdmin;
      if (c.text == "@dangerous") out |= safety::kRedisDangerous;
    }
  }
  return out;
}

// Whether a key spec (a map, or under RESP2 a flat list of names and values) carries
// a flag that changes the key: RW, OW, RM, INSERT, UPDATE, DELETE.
bool key_spec_writes(const RedisValue& spec) {
  auto writing = [](const RedisValue& flags) {
    for (const auto& f : flags.items) {
      std::string t = f.text;
      // Upper-cased in ASCII, so "rw" and "RW" both count.
      for (char& c : t)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (t == "RW" || t == "OW" || t == "RM" || t == "INSERT" || t == "UPDATE" || t == "DELETE")
        return true;
    }
    return false;
  };
  if (spec.kind == RedisValue::Kind::Map) {
    for (const auto& p : spec.pairs)
      if (p.key.text == "flags" && writing(p.value)) return true;
    return false;
  }
  // Flat form: names at even indexes with their values after them; a trailing name with no value
  // is skipped.
  for (size_t i = 0; i + 1 < spec.items.size(); i += 2)
    if (spec.items[i].text == "flags" && writing(spec.items[i + 1])) return true;
  return false;
}

// One entry of the COMMAND reply: name, arity, flags, first key, last key, step, ACL
// categories (6.0 on), tips, key specs and sub-commands (7.0 on).
void add_entry(safety::RedisCommandTable& table, const RedisValue& entry) {
  const auto& e = entry.items;
  // Entries that are not arrays, have fewer than three items or have no flags array are skipped.
  if (entry.kind != RedisValue::Kind::Array || e.size() < 3 || e[2].kind != RedisValue::Kind::Array)
    return;
  // Names are stored lower-case, "GET" as "get".
  const std::string name = text::to_ascii_lower(e[0].text);
  const RedisValue* categories =
      e.size() > 6 && e[6].kind == RedisValue::Kind::Array ? &e[6] : nullptr;
  uint8_t flags = flags_of(e[2], categories);
  // Any key spec that writes marks the command as key-writing, even when its flags also say
  // readonly.
  if (e.size() > 8)
    for (const auto& spec : e[8].items)
      if (key_spec_writes(spec)) flags |= safety::kRedisKeyWrite;
  table.add(name, flags);
  // A command with sub-commands, such as CONFIG, is marked a container and each sub-command is
  // added by the same rules.
  if (e.size() > 9 && e[9].kind == RedisValue::Kind::Array && !e[9].items.empty()) {
    table.add_container(name);
    for (const auto& sub : e[9].items) add_entry(table, sub);
  }
}

}  // namespace

safety::RedisCommandTable command_table_of(const RedisValue& reply) {
  safety::RedisCommandTable table;
  for (const auto& entry : reply.items) add_entry(table, entry);
  return table;
}

static std::shared_ptr<const safety::RedisCommandTable> read_command_table(RedisManager& manager) {
  // Still part of connecting: bounded by the connect time-out.
  const auto& t = manager.timeouts();
  auto reply = manager.with_link(RedisManager::next_op_id(),
                                 [&](RedisLink& link) -> ConnectorResult<RedisValue> {
                                   // The command time-out is put back right after the call,
                                   // whether it failed or not, so later operations on this link
                                   // keep it.
                                   link.set_timeout(t.connect);
                                   auto r = link.call({"COMMAND"});
                                   link.set_timeout(t.command);
                                   if (!r) return std::unexpected(map_redis_err(r.error().text));
                                   return std::move(*r);
                                 });
  if (reply && reply->kind == RedisValue::Kind::Array && !reply->items.empty())
    return std::make_shared<const safety::RedisCommandTable>(command_table_of(*reply));
  // A user the server does not let read COMMAND, or a server without it: the flags of the
  // server we know.
  log::get("connectors.redis")
      ->info("the server gave no command flags ({}); judging by Redis 7.0's",
             reply ? "empty reply" : reply.error().text());
  // Aliasing constructor with an empty owner: the pointer refers to the static built-in table and
  // frees nothing.
  return std::shared_ptr<const safety::RedisCommandTable>(std::shared_ptr<const void>(),
                                                          &safety::RedisCommandTable::builtin());
}

std::string build_connection_url(std::string_view url, const std::optional<std::string>& username,
                                 const std::optional<std::string>& password) {
  // Without a non-empty password the URL is returned as given, whether or not a username was
  // passed.
  if (!password || password->empty()) return std::string(url);
  auto at = url.find("://");
  // With no "://" there is nowhere to splice credentials, so the URL is returned unchanged.
  if (at == std::string_view::npos) return std::string(url);
  std::string credentials;
  if (username && !username->empty()) credentials = text::percent_encode(*username);
  credentials += ":" + text::percent_encode(*password) + "@";
  std::string out(url.substr(0, at + 3));
  out += credentials;
  out += url.substr(at + 3);
  return out;
}

ConnectorResult<RedisEndpoint> parse_redis_url(std::string_view url) {
  // A NUL would end the host name where hiredis reads it, so another host could be reached.
  if (url.find('\0') != std::string_view::npos)
    return std::unexpected(ConnectorError::connection("invalid Redis URL"));
  auto parsed = core::parse_url(url);
  if (!parsed) return std::unexpected(ConnectorError::connection("invalid Redis URL"));
  // hiredis speaks only plain TCP: a rediss:// URL opened as redis:// would send the
  // credentials and every value in clear.
  if (parsed->scheme == "rediss")
    return std::unexpected(ConnectorError::connection(kTlsUnsupported));
  if (parsed->scheme != "redis")
    return std::unexpected(ConnectorError::connection(
        fmt::format("unsupported Redis URL scheme: {}", parsed->scheme)));
  if (!parsed->host || parsed->host->empty())
    return std::unexpected(ConnectorError::connection("the Redis URL has no host"));
  RedisEndpoint e;
  e.host = *parsed->host;
  // The brackets of an IPv6 literal are removed, "[::1]" becoming "::1"; a bare "[]" of size 2 is
  // kept as is.
  if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']')
    e.host = e.host.substr(1, e.host.size() - 2);
  // 6379 is used when the URL gives no port.
  e.port = parsed->port.value_or(6379);
  if (!parsed->username.empty()) e.username = core::percent_decode(parsed->username);
  if (parsed->password) e.password = core::percent_decode(*parsed->password);
  std::string_view db = parsed->path;
  // The path names the database: "/3" selects 3, an empty path or "/" keeps the endpoint's
  // default, and "/x", "/3a" or "/-1" is rejected.
  if (!db.empty() && db.front() == '/') db.remove_prefix(1);
  if (!db.empty()) {
    auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), e.database);
    if (ec != std::errc() || end != db.data() + db.size() || e.database < 0)
      return std::unexpected(ConnectorError::connection(
          fmt::format("invalid database number in the Redis URL: {}", db)));
  }
  return e;
}

ConnectorResult<RedisConnector> RedisConnector::connect(const Target& target,
                                                        const ConnectOptions& options) {
  // Only run_on comes from the generic options; time-outs and back-off keep RedisConnectOptions'
  // defaults.
  RedisConnectOptions own;
  own.run_on = options.run_on;
  return connect(target.url, target.username, options.password, options.read_only, own);
}

ConnectorResult<RedisConnector> RedisConnector::connect(std::string url,
                                                        const std::optional<std::string>& username,
                                                        const std::optional<std::string>& password,
                                                        bool read_only,
                                                        RedisConnectOptions options) {
  // Credentials are spliced into the URL first so that parse_redis_url is the one place they are
  // decoded into the endpoint.
  auto endpoint = parse_redis_url(build_connection_url(url, username, password));
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto state = std::make_shared<State>();
  // The URL as given is kept, without the spliced credentials, so a separately passed password is
  // not stored in it.
  state->url = std::move(url);
  state->read_only = read_only;
  state->run_on = options.run_on;
  state->manager =
      std::make_unique<RedisManager>(std::move(*endpoint), options.timeouts, options.backoff);
  // A failed first connection fails connect; a failed COMMAND does not, since read_command_table
  // falls back to the built-in table.
  if (auto ok = state->manager->connect_first(); !ok)
    return std::unexpected(ConnectorError::connection(std::move(ok.error())));
  state->commands = read_command_table(*state->manager);
  return RedisConnector(std::move(state));
}

safety::RiskAssessment RedisConnector::assess(std::string_view text) const {
  return safety::assess_redis(text, *state_->commands);
}

ConnectorResult<ConnectionDiagnostics> RedisConnector::test_connection() const {
  struct Answer {
    std::string pong;
    uint64_t latency_ms = 0;
    std::optional<std::string> version;
  };
  auto answer = state_->manager->with_link(
      RedisManager::next_op_id(), [](RedisLink& link) -> ConnectorResult<Answer> {
        Answer a;
        // Latency covers only the PING round trip, not INFO.
        auto start = std::chrono::steady_clock::now();
        auto pong = link.call({"PING"});
        if (!pong) return std::unexpected(map_redis_err(std::move(pong.error().text)));
        a.latency_ms = elapsed_ms(start);
        a.pong = pong->text;
        if (pong->kind == RedisValue::Kind::Okay) a.pong = "OK";
        auto info = link.call({"INFO", "server"});
        // An INFO call that fails or is not bulk text only leaves the version unknown.
        if (info && info->kind == RedisValue::Kind::Bulk) {
          std::string_view rest = info->text;
          while (!rest.empty()) {
            auto nl = rest.find('\n');
            auto line = rest.substr(0, nl);
            // INFO lines end in CRLF; the CR is dropped before matching.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            constexpr std::string_view kKey = "redis_version:";
            if (line.starts_with(kKey)) {
              a.version = std::string(text::trim(line.substr(kKey.size())));
              break;
            }
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
          }
        }
        return a;
      });
  if (!answer) {
    // Lost-link errors keep their kind; any other failure is reported as a connection error with
    // the same text.
    if (answer.error().lost()) return std::unexpected(std::move(answer.error()));
    return std::unexpected(ConnectorError::connection(answer.error().text()));
  }
  ConnectionDiagnostics d;
  // A reply other than PONG, such as OK, still returns diagnostics, with success false.
  d.success = text::iequals_ascii(answer->pong, "PONG");
  d.message = fmt::format("Connected to {}", masked(state_->url));
  d.latency_ms = answer->latency_ms;
  d.server_version = std::move(answer->version);
  return d;
}

}  // namespace quorvane::connectors::redis
