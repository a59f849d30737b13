// The Redis rule of the risk check: command lines read into words as the connector sends them.
#include <algorithm>
#include <unordered_set>

#include "safety/risk_internal.h"

namespace quorvane::safety {

const std::vector<ReadOnlySubcommands>& READ_ONLY_SUBCOMMANDS() {
  static const std::vector<ReadOnlySubcommands> table = {
      {"CONFIG", {"GET"}},
      {"CLIENT", {"LIST", "GETNAME", "INFO", "ID"}},
      {"SCRIPT", {"EXISTS"}},
      {"FUNCTION", {"LIST", "DUMP", "STATS"}},
      {"ACL", {"LIST", "WHOAMI", "CAT", "GETUSER", "USERS"}},
      {"MEMORY", {"USAGE", "STATS", "DOCTOR"}},
      {"LATENCY", {"HISTORY", "LATEST", "DOCTOR", "GRAPH"}},
      {"CLUSTER", {"INFO", "NODES", "SLOTS", "SHARDS", "MYID", "LINKS"}},
      {"OBJECT", {"ENCODING", "FREQ", "IDLETIME", "REFCOUNT", "HELP"}},
      {"XINFO", {"STREAM", "GROUPS", "CONSUMERS"}},
  };
  return table;
}

const std::vector<std::string_view>& MUTATING_REDIS_COMMANDS() {
  static const std::vector<std::string_view> table = {
      "SET", "SETNX", "SETEX", "PSETEX", "APPEND", "DEL", "UNLINK", "EXPIRE", "PEXPIRE", "EXPIREAT",
      "PEXPIREAT", "PERSIST", "RENAME", "RENAMENX", "MOVE", "COPY", "RESTORE", "INCR", "INCRBY",
      "INCRBYFLOAT", "DECR", "DECRBY", "GETSET", "GETDEL", "MSET", "MSETNX", "SETBIT", "BITOP",
      "BITFIELD", "HSET", "HSETNX", "HDEL", "HINCRBY", "HINCRBYFLOAT", "HMSET", "LPUSH", "LPUSHX",
      "RPUSH", "RPUSHX", "LPOP", "RPOP", "LSET", "LINSERT", "LREM", "LTRIM", "SADD", "SREM", "SPOP",
      "SMOVE", "SDIFFSTORE", "SINTERSTORE", "SUNIONSTORE", "ZADD", "ZINCRBY", "ZREM",
      "ZREMRANGEBYSCORE", "ZREMRANGEBYRANK", "ZREMRANGEBYLEX", "ZPOPMIN", "ZPOPMAX", "ZDIFFSTORE",
      "ZINTERSTORE", "ZUNIONSTORE", "XADD", "XDEL", "XTRIM", "XSETID", "XGROUP", "XACK", "XCLAIM",
      "XAUTOCLAIM", "GEOADD", "PFADD", "PFMERGE", "FLUSHALL", "FLUSHDB", "SHUTDOWN", "SWAPDB",
      "SAVE", "BGSAVE", "BGREWRITEAOF", "REPLICAOF", "SLAVEOF", "FAILOVER", "DEBUG", "MIGRATE",
      "SORT",
      // Writing commands of current servers missing above.
      "SETRANGE", "GETEX", "LMOVE", "BLMOVE", "RPOPLPUSH", "BRPOPLPUSH", "LMPOP", "BLMPOP", "BLPOP",
      "BRPOP", "ZMPOP", "BZMPOP", "BZPOPMIN", "BZPOPMAX", "ZRANGESTORE", "GEOSEARCHSTORE",
      "GEORADIUS", "GEORADIUSBYMEMBER", "XREADGROUP", "RESTORE-ASKING", "HGETDEL", "HGETEX",
      "HSETEX", "HEXPIRE", "HPEXPIRE", "HEXPIREAT", "HPEXPIREAT", "HPERSIST",
      // Scripts may write; EVAL_RO, EVALSHA_RO and FCALL_RO cannot.
      "EVAL", "EVALSHA", "FCALL"};
  return table;
}

RiskAssessment assess_redis(std::string_view text) {
  static const auto* mutating = [] {
    auto* s = new std::unordered_set<std::string_view>();
    for (auto c : MUTATING_REDIS_COMMANDS()) s->insert(c);
    return s;
  }();
  RiskAssessment a;
  for (auto& line : split_redis_commands(text)) {
    StatementRisk s;
    s.statement = excerpt(line);
    auto words = tokenize_redis_command(line);
    if (!words) {
      // Nothing of the text is sent then; an unclosed quote still counts as unsure.
      if (words.error().starts_with("unterminated"))
        s.matched_keywords.emplace_back(kUnterminatedQuote);
    } else {
      const std::string cmd = detail::ascii_upper((*words)[0]);
      const std::string sub = words->size() > 1 ? detail::ascii_upper((*words)[1]) : std::string();
      bool writes;
      const auto& containers = READ_ONLY_SUBCOMMANDS();
      auto container = std::find_if(containers.begin(), containers.end(),
                                    [&](const ReadOnlySubcommands& r) { return r.command == cmd; });
      if (container != containers.end()) {
        writes = std::find(container->subcommands.begin(), container->subcommands.end(), sub) ==
                 container->subcommands.end();
      } else {
        writes = mutating->contains(cmd);
      }
      if (writes) s.matched_keywords.push_back(cmd);
    }
    s.is_mutating = !s.matched_keywords.empty();
    a.statements.push_back(std::move(s));
  }
  return detail::finish(std::move(a));
}

}  // namespace quorvane::safety
