// The Redis rule of the risk check: commands read into words as the connector sends them, each
// judged by the server's own flags.
#include "safety/risk_redis.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "safety/risk_internal.h"
#include "text/ascii.h"
#include "text/unicode_text.h"

namespace quorvane::safety {

namespace {

// Redis 7.0's commands and sub-commands that its COMMAND reply flags neither write nor admin
// and that are not in the dangerous category unless flagged readonly, as read from a 7.0.15
// server. Sub-commands of the containers below are "container|sub".
constexpr std::array<std::string_view, 177> kReadingCommands = {
    "acl|cat",
    "acl|genpass",
    "acl|help",
    "acl|whoami",
    "asking",
    "auth",
    "bitcount",
    "bitfield_ro",
    "bitpos",
    "client|caching",
    "client|getname",
    "client|getredir",
    "client|help",
    "client|id",
    "client|info",
    "client|reply",
    "client|setname",
    "client|tracking",
    "client|trackinginfo",
    "cluster|countkeysinslot",
    "cluster|getkeysinslot",
    "cluster|help",
    "cluster|info",
    "cluster|keyslot",
    "cluster|links",
    "cluster|myid",
    "cluster|nodes",
    "cluster|shards",
    "cluster|slots",
    "command|count",
    "command|docs",
    "command|getkeys",
    "command|getkeysandflags",
    "command|help",
    "command|info",
    "command|list",
    "config|help",
    "dbsize",
    "discard",
    "dump",
    "echo",
    "eval",
    "eval_ro",
    "evalsha",
    "evalsha_ro",
    "exec",
    "exists",
    "expiretime",
    "fcall",
    "fcall_ro",
    "function|dump",
    "function|help",
    "function|kill",
    "function|list",
    "function|stats",
    "geodist",
    "geohash",
    "geopos",
    "georadius_ro",
    "georadiusbymember_ro",
    "geosearch",
    "get",
    "getbit",
    "getrange",
    "hello",
    "hexists",
    "hget",
    "hgetall",
    "hkeys",
    "hlen",
    "hmget",
    "hrandfield",
    "hscan",
    "hstrlen",
    "hvals",
    "keys",
    "latency|help",
    "lcs",
    "lindex",
    "llen",
    "lolwut",
    "lpos",
    "lrange",
    "memory|doctor",
    "memory|help",
    "memory|malloc-stats",
    "memory|purge",
    "memory|stats",
    "memory|usage",
    "mget",
    "module|help",
    "multi",
    "object|encoding",
    "object|freq",
    "object|help",
    "object|idletime",
    "object|refcount",
    "pexpiretime",
    "ping",
    "psubscribe",
    "pttl",
    "publish",
    "pubsub|channels",
    "pubsub|help",
    "pubsub|numpat",
    "pubsub|numsub",
    "pubsub|shardchannels",
    "pubsub|shardnumsub",
    "punsubscribe",
    "quit",
    "randomkey",
    "readonly",
    "readwrite",
    "reset",
    "scan",
    "scard",
    "script|debug",
    "script|exists",
    "script|flush",
    "script|help",
    "script|kill",
    "script|load",
    "sdiff",
    "select",
    "sinter",
    "sintercard",
    "sismember",
    "slowlog|help",
    "smembers",
    "smismember",
    "sort_ro",
    "spublish",
    "srandmember",
    "sscan",
    "ssubscribe",
    "strlen",
    "subscribe",
    "substr",
    "sunion",
    "sunsubscribe",
    "time",
    "touch",
    "ttl",
    "type",
    "unsubscribe",
    "unwatch",
    "wait",
    "watch",
    "xgroup|help",
    "xinfo|consumers",
    "xinfo|groups",
    "xinfo|help",
    "xinfo|stream",
    "xlen",
    "xpending",
    "xrange",
    "xread",
    "xrevrange",
    "zcard",
    "zcount",
    "zdiff",
    "zinter",
    "zintercard",
    "zlexcount",
    "zmscore",
    "zrandmember",
    "zrange",
    "zrangebylex",
    "zrangebyscore",
    "zrank",
    "zrevrange",
    "zrevrangebylex",
    "zrevrangebyscore",
    "zrevrank",
    "zscan",
    "zscore",
    "zunion",
};

// Sub-commands that only read, and INFO, LASTSAVE, ROLE and MODULE LIST, though the server
// flags them admin or puts them in its dangerous category: they run on read-only profiles and
// never ask.
constexpr std::array<std::string_view, 47> kReadingAdminCommands = {
    "info",
    "lastsave",
    "role",
    "module|list",
    "config|get",
    "client|list",
    "client|getname",
    "client|info",
    "client|id",
    "slowlog|get",
    "slowlog|len",
    "script|exists",
    "function|list",
    "function|dump",
    "function|stats",
    "acl|list",
    "acl|whoami",
    "acl|cat",
    "acl|getuser",
    "acl|users",
    "memory|usage",
    "memory|stats",
    "memory|doctor",
    "latency|history",
    "latency|latest",
    "latency|doctor",
    "latency|graph",
    "cluster|info",
    "cluster|nodes",
    "cluster|slots",
    "cluster|shards",
    "cluster|myid",
    "cluster|links",
    "object|encoding",
    "object|freq",
    "object|idletime",
    "object|refcount",
    "object|help",
    "xinfo|stream",
    "xinfo|groups",
    "xinfo|consumers",
    "slowlog|help",
    "latency|help",
    "acl|help",
    "latency|histogram",
    "acl|dryrun",
    "cluster|count-failure-reports"};

constexpr std::array<std::string_view, 15> kContainers = {
    "acl",    "client", "cluster", "command", "config",  "function", "latency", "memory",
    "module", "object", "pubsub",  "script",  "slowlog", "xgroup",   "xinfo"};

// Commands that reach other clients, though flagged neither write nor admin: a message is
// delivered to every subscriber.
constexpr std::array<std::string_view, 2> kMessages = {"publish", "spublish"};
// Commands whose flags cannot tell: a script runs whatever commands it holds.
constexpr std::array<std::string_view, 3> kScripts = {"eval", "evalsha", "fcall"};
// Sub-commands that change the script cache every client shares or stop another client's
// script, though no flag says so.
constexpr std::array<std::string_view, 4> kSharedScriptState = {"script|load", "script|flush",
                                                                "script|kill", "function|kill"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::vector<RedisCommandLine> read_redis_commands(std::string_view text) {
  std::vector<RedisCommandLine> out;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const auto [lead, lead_len] = text::decode_utf8(text, i);
    if (lead == ';' || text::is_unicode_space(lead)) {
      i += lead_len;
      continue;
    }
    const size_t start = i;
    if (text[i] == '#') {
      while (i < n && text[i] != '\n' && text[i] != ';') ++i;
      continue;
    }
    RedisCommandLine line;
    std::string word;
    bool started = false;
    char quote = 0;
    while (i < n) {
      const char c = text[i];
      if (quote) {
        if (c == quote) {
          quote = 0;
          i += 1;
        } else if (c == '\\' && i + 1 < n && text[i + 1] == quote) {
          word += quote;
          i += 2;
        } else {
          // Any other backslash stays, and the character after it is read as usual.
          const size_t len = text::decode_utf8(text, i).second;
          word.append(text.substr(i, len));
          i += len;
        }
        continue;
      }
      if (c == '\n' || c == ';') break;
      const auto [cp, len] = text::decode_utf8(text, i);
      if (text::is_unicode_space(cp)) {
        if (started) line.words.push_back(std::move(word));
        word.clear();
        started = false;
      } else if (c == '"' || c == '\'') {
        quote = c;
        started = true;
      } else {
        word.append(text.substr(i, len));
        started = true;
      }
      i += len;
    }
    const std::string_view piece = text::trim(text.substr(start, i - start));
    line.text = std::string(piece);
    line.begin = static_cast<size_t>(piece.data() - text.data());
    line.end = line.begin + piece.size();
    if (quote) {
      line.words.clear();
      line.error = fmt::format("unterminated quote in command: {}", line.text);
    } else if (started) {
      line.words.push_back(std::move(word));
    }
    out.push_back(std::move(line));
  }
  return out;
}

void RedisCommandTable::add(std::string name, uint8_t flags) {
  flags_[std::move(name)] = flags;
}

void RedisCommandTable::add_container(std::string name) {
  containers_.insert(std::move(name));
}

std::optional<uint8_t> RedisCommandTable::flags(const std::string& name) const {
  auto it = flags_.find(name);
  if (it == flags_.end()) return std::nullopt;
  return it->second;
}

bool RedisCommandTable::is_container(const std::string& name) const {
  return containers_.contains(name);
}

const RedisCommandTable& RedisCommandTable::builtin() {
  static const RedisCommandTable table = [] {
    RedisCommandTable t;
    for (auto name : kReadingCommands) t.add(std::string(name), 0);
    for (auto name : kReadingAdminCommands) t.add(std::string(name), kRedisAdmin);
    // Readonly, but its key spec says RW: a stale cached count is written back.
    t.add("pfcount", kRedisReadonly | kRedisKeyWrite);
    for (auto name : kContainers) t.add_container(std::string(name));
    return t;
  }();
  return table;
}

std::optional<std::string> redis_command_writes(const std::vector<std::string>& words,
                                                const RedisCommandTable& table) {
  if (words.empty()) return std::string();
  std::string keyword = text::to_ascii_upper(words[0]);
  std::string name = text::to_ascii_lower(words[0]);
  // COMMAND alone lists the commands; ACL LOG reads the log unless told to RESET it.
  if (name == "command" && words.size() == 1) return std::nullopt;
  if (name == "acl" && words.size() >= 2 && text::to_ascii_lower(words[1]) == "log")
    return words.size() >= 3 && text::to_ascii_lower(words[2]) == "reset"
               ? std::optional<std::string>(keyword)
               : std::nullopt;
  if (name == "bitfield") {
    // Only GET operations (and OVERFLOW, which only shapes SET and INCRBY): the server's own
    // read form. The key is words[1], which may be called anything.
    const bool writes =
        std::any_of(words.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(2, words.size())),
                    words.end(), [](const std::string& w) {
                      const std::string op = text::to_ascii_lower(w);
                      return op == "set" || op == "incrby";
                    });
    if (!writes) name = "bitfield_ro";
  }
  if (name == "sort") {
    const bool store =
        // NOLINTNEXTLINE(bugprone-narrowing-conversions): an offset of at most 2
        std::any_of(words.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(2, words.size())),
                    words.end(),
                    [](const std::string& w) { return text::to_ascii_lower(w) == "store"; });
    // The server's own read form: what SORT does without STORE.
    if (!store) name = "sort_ro";
  }
  if (listed(kScripts, name) || listed(kMessages, name)) return keyword;
  // Also where a server lists no sub-commands (before 7.0), SCRIPT FLUSH is SCRIPT FLUSH.
  const std::string pair =
      words.size() < 2 ? std::string() : name + '|' + text::to_ascii_lower(words[1]);
  if (listed(kSharedScriptState, pair)) return keyword;
  if (table.is_container(name)) {
    if (words.size() < 2) return keyword;
    name = pair;
  }
  // A server that lists no sub-commands (before 7.0) gives the container's flags.
  const bool reading_admin =
      listed(kReadingAdminCommands, name) || listed(kReadingAdminCommands, pair);
  const auto flags = table.flags(name);
  if (!flags) return keyword;
  if ((*flags & (kRedisWrite | kRedisKeyWrite)) != 0) return keyword;
  if (reading_admin) return std::nullopt;
  if ((*flags & kRedisAdmin) != 0) return keyword;
  if ((*flags & kRedisDangerous) != 0 && (*flags & kRedisReadonly) == 0) return keyword;
  return std::nullopt;
}

RiskAssessment assess_redis(std::string_view text, const RedisCommandTable& table) {
  RiskAssessment a;
  for (auto& line : read_redis_commands(text)) {
    StatementRisk s;
    s.statement = excerpt(line.text);
    if (line.error) {
      // Nothing of the text is sent then; an open quote still counts as unsure.
      s.matched_keywords.emplace_back(kUnterminatedQuote);
    } else if (auto keyword = redis_command_writes(line.words, table)) {
      s.matched_keywords.push_back(std::move(*keyword));
    }
    s.is_mutating = !s.matched_keywords.empty();
    a.statements.push_back(std::move(s));
  }
  return detail::finish(std::move(a));
}

RiskAssessment assess_redis(std::string_view text) {
  return assess_redis(text, RedisCommandTable::builtin());
}

}  // namespace quorvane::safety
