#include "safety/risk.h"

#include <re2/set.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "safety/sql_scan.h"
#include "text/unicode_text.h"

namespace quorvane::safety {

namespace {

sqlscan::Rules scan_rules(NoiseRules r) {
  return {.backslash_escapes = r.backslash_escapes,
          .slash_line_comments = true,
          .hash_line_comments = r.hash_comments};
}

// The 24 SQL patterns as one set, so each statement is scanned once instead of 24 times.
struct SqlKeywordSet {
  RE2::Set set{RE2::DefaultOptions, RE2::UNANCHORED};
  bool ok = false;
  SqlKeywordSet() {
    for (auto kw : SQL_KEYWORDS) {
      std::string pattern = "(?i)\\b" + RE2::QuoteMeta(kw) + "\\b";
      if (set.Add(pattern, nullptr) < 0) return;
    }
    ok = set.Compile();
  }
};

const SqlKeywordSet& sql_keyword_set() {
  static const SqlKeywordSet s;
  return s;
}

std::vector<std::string> sql_keywords_in(std::string_view statement) {
  std::vector<int> hits;
  const auto& ks = sql_keyword_set();
  RE2::Set::ErrorInfo info{};
  bool matched = ks.ok && ks.set.Match(statement, &hits, &info);
  if (!ks.ok || (!matched && info.kind != RE2::Set::kNoError)) {
    // The set's automaton ran out of memory on this input: test the patterns one by one.
    hits.clear();
    const auto& patterns = sql_keyword_patterns();
    for (size_t i = 0; i < patterns.size(); ++i)
      if (RE2::PartialMatch(statement, *patterns[i].pattern)) hits.push_back(static_cast<int>(i));
  }
  std::sort(hits.begin(), hits.end());
  std::vector<std::string> out;
  for (int h : hits) out.emplace_back(SQL_KEYWORDS[static_cast<size_t>(h)]);
  return out;
}

// Blanks the noise and cuts the statements in one pass, one statement in memory at a time
// (a multi-megabyte script stays in cache). Noise is blanked byte for byte here, so each
// statement's display text is cut from the original at the same place as its blanked form.
template <class Match>
RiskAssessment assess_blanked(std::string_view text, NoiseRules rules, Match&& keywords_of) {
  RiskAssessment a;
  std::string blanked;  // of the current statement
  size_t start = 0;
  auto finish = [&](size_t end) {
    if (!text::trim(blanked).empty()) {
      StatementRisk s;
      s.matched_keywords = keywords_of(std::string_view(blanked));
      s.is_mutating = !s.matched_keywords.empty();
      s.statement = excerpt(text.substr(start, end - start));
      a.is_mutating = a.is_mutating || s.is_mutating;
      a.statements.push_back(std::move(s));
    }
    blanked.clear();
    start = end + 1;
  };
  sqlscan::scan(text, scan_rules(rules), [&](size_t pos, size_t len, bool noise) {
    if (!noise) {
      if (text[pos] == ';')
        finish(pos);
      else
        blanked.push_back(text[pos]);
      return;
    }
    for (size_t k = pos; k < pos + len; ++k) blanked.push_back(text[k] == '\n' ? '\n' : ' ');
  });
  finish(text.size());
  return a;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The first two words of a command line (split at white space).
std::pair<std::string_view, std::string_view> first_two_words(std::string_view line) {
  std::string_view words[2];
  size_t n = 0, i = 0;
  while (n < 2 && i < line.size()) {
    while (i < line.size()) {
      auto [cp, len] = text::decode_utf8(line, i);
      if (!text::is_unicode_space(cp)) break;
      i += len;
    }
    size_t start = i;
    while (i < line.size()) {
      auto [cp, len] = text::decode_utf8(line, i);
      if (text::is_unicode_space(cp)) break;
      i += len;
    }
    if (i > start) words[n++] = line.substr(start, i - start);
  }
  return {words[0], words[1]};
}

}  // namespace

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
      "SET", "SETNX", "SETEX", "PSETEX", "APPEND", "DEL", "UNLINK", "EXPIRE", "PEXPIRE",
      "EXPIREAT", "PEXPIREAT", "PERSIST", "RENAME", "RENAMENX", "MOVE", "COPY", "RESTORE",
      "INCR", "INCRBY", "INCRBYFLOAT", "DECR", "DECRBY", "GETSET", "GETDEL", "MSET", "MSETNX",
      "SETBIT", "BITOP", "BITFIELD", "HSET", "HSETNX", "HDEL", "HINCRBY", "HINCRBYFLOAT",
      "HMSET", "LPUSH", "LPUSHX", "RPUSH", "RPUSHX", "LPOP", "RPOP", "LSET", "LINSERT", "LREM",
      "LTRIM", "SADD", "SREM", "SPOP", "SMOVE", "SDIFFSTORE", "SINTERSTORE", "SUNIONSTORE",
      "ZADD", "ZINCRBY", "ZREM", "ZREMRANGEBYSCORE", "ZREMRANGEBYRANK", "ZREMRANGEBYLEX",
      "ZPOPMIN", "ZPOPMAX", "ZDIFFSTORE", "ZINTERSTORE", "ZUNIONSTORE", "XADD", "XDEL", "XTRIM",
      "XSETID", "XGROUP", "XACK", "XCLAIM", "XAUTOCLAIM", "GEOADD", "PFADD", "PFMERGE",
      "FLUSHALL", "FLUSHDB", "SHUTDOWN", "SWAPDB", "SAVE", "BGSAVE", "BGREWRITEAOF", "REPLICAOF",
      "SLAVEOF", "FAILOVER", "DEBUG", "MIGRATE", "SORT",
      // Writing commands of current servers missing above.
      "SETRANGE", "GETEX", "LMOVE", "BLMOVE", "RPOPLPUSH", "BRPOPLPUSH", "LMPOP", "BLMPOP",
      "BLPOP", "BRPOP", "ZMPOP", "BZMPOP", "BZPOPMIN", "BZPOPMAX", "ZRANGESTORE",
      "GEOSEARCHSTORE", "GEORADIUS", "GEORADIUSBYMEMBER", "XREADGROUP", "RESTORE-ASKING",
      "HGETDEL", "HGETEX", "HSETEX", "HEXPIRE", "HPEXPIRE", "HEXPIREAT", "HPEXPIREAT",
      "HPERSIST",
      // Scripts may write; EVAL_RO, EVALSHA_RO and FCALL_RO cannot.
      "EVAL", "EVALSHA", "FCALL"};
  return table;
}

std::shared_ptr<const RE2> keyword_regex(std::string_view word) {
  return std::make_shared<const RE2>("(?i)\\b" + RE2::QuoteMeta(word) + "\\b");
}

const std::vector<KeywordPattern>& sql_keyword_patterns() {
  static const std::vector<KeywordPattern> patterns = [] {
    std::vector<KeywordPattern> v;
    for (auto kw : SQL_KEYWORDS) v.push_back({kw, keyword_regex(kw)});
    return v;
  }();
  return patterns;
}

bool has_backslash_escapes(SqlDialect d) {
  return d == SqlDialect::MySql || d == SqlDialect::ClickHouse;
}

bool has_hash_comments(SqlDialect d) { return d == SqlDialect::MySql; }

std::string strip_noise(std::string_view text, NoiseRules rules) {
  std::string out;
  out.reserve(text.size());
  sqlscan::scan(text, scan_rules(rules), [&](size_t pos, size_t len, bool noise) {
    if (!noise) {
      out.append(text.substr(pos, len));
      return;
    }
    // One space per character: continuation bytes of a multi-byte character add nothing.
    for (size_t k = pos; k < pos + len; ++k) {
      auto b = static_cast<unsigned char>(text[k]);
      if (b == '\n')
        out += '\n';
      else if ((b & 0xC0) != 0x80)
        out += ' ';
    }
  });
  return out;
}

std::string excerpt(std::string_view text) {
  auto [head, cut] = text::prefix_chars(text::trim(text), 160);
  std::string out(head);
  if (cut) out += "\u2026";
  return out;
}

RiskAssessment assess_sql(std::string_view text, SqlDialect dialect) {
  return assess_blanked(text, noise_rules(dialect), sql_keywords_in);
}

RiskAssessment assess_mongo_shell(std::string_view text) {
  std::vector<std::shared_ptr<const RE2>> patterns;
  for (auto m : MUTATING_MONGO_METHODS) patterns.push_back(keyword_regex(m));
  // An aggregate with a $out or $merge stage writes. The stage name sits inside a quoted key,
  // which the blanking hides, so it is looked for in the raw text; a mention in a comment
  // counts too (when unsure, writing).
  static const RE2 out_stage(R"(\$out\b)"), merge_stage(R"(\$merge\b)");
  static const auto aggregate = keyword_regex("aggregate");
  const re2::StringPiece raw(text.data(), text.size());
  const bool has_out = RE2::PartialMatch(raw, out_stage);
  const bool has_merge = RE2::PartialMatch(raw, merge_stage);
  return assess_blanked(text, NoiseRules{.backslash_escapes = true}, [&](std::string_view s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < patterns.size(); ++i)
      if (RE2::PartialMatch(s, *patterns[i])) out.emplace_back(MUTATING_MONGO_METHODS[i]);
    if ((has_out || has_merge) && RE2::PartialMatch(s, *aggregate)) {
      if (has_out) out.emplace_back("$out");
      if (has_merge) out.emplace_back("$merge");
    }
    return out;
  });
}

RiskAssessment assess_redis(std::string_view text) {
  static const auto* mutating = [] {
    auto* s = new std::unordered_set<std::string_view>();
    for (auto c : MUTATING_REDIS_COMMANDS()) s->insert(c);
    return s;
  }();
  RiskAssessment a;
  for (auto& line : split_redis_commands(text)) {
    auto [cmd_word, sub_word] = first_two_words(line);
    auto cmd = ascii_upper(cmd_word);
    auto sub = ascii_upper(sub_word);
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
    StatementRisk s;
    if (writes) s.matched_keywords.push_back(cmd);
    s.is_mutating = writes;
    s.statement = excerpt(line);
    a.is_mutating = a.is_mutating || writes;
    a.statements.push_back(std::move(s));
  }
  return a;
}

RiskAssessment assess(connectors::EngineKind engine, std::string_view text) {
  using connectors::EngineKind;
  switch (engine) {
    case EngineKind::Redis: return assess_redis(text);
    case EngineKind::MongoDb: return assess_mongo_shell(text);
    case EngineKind::Postgres: return assess_sql(text, SqlDialect::Postgres);
    case EngineKind::MySql: return assess_sql(text, SqlDialect::MySql);
    case EngineKind::Sqlite: return assess_sql(text, SqlDialect::Sqlite);
    case EngineKind::ClickHouse: return assess_sql(text, SqlDialect::ClickHouse);
  }
  return assess_sql(text, SqlDialect::Postgres);
}

void write_json(json::JsonOut& out, const StatementRisk& risk) {
  out.begin_object();
  out.key("statement");
  out.string(risk.statement);
  out.key("isMutating");
  out.boolean(risk.is_mutating);
  out.key("matchedKeywords");
  out.begin_array();
  for (auto& k : risk.matched_keywords) out.string(k);
  out.end_array();
  out.end_object();
}

void write_json(json::JsonOut& out, const RiskAssessment& assessment) {
  out.begin_object();
  out.key("isMutating");
  out.boolean(assessment.is_mutating);
  out.key("statements");
  out.begin_array();
  for (auto& s : assessment.statements) write_json(out, s);
  out.end_array();
  out.end_object();
}

}  // namespace quorvane::safety
