#include <algorithm>

#include "safety/risk_internal.h"
#include "text/unicode_text.h"

namespace quorvane::safety {

namespace detail {

RiskAssessment finish(RiskAssessment a) {
  for (const auto& s : a.statements) a.is_mutating = a.is_mutating || s.is_mutating;
  return a;
}

}  // namespace detail

std::shared_ptr<const RE2> keyword_regex(std::string_view word) {
  return std::make_shared<const RE2>("(?i)\\b" + RE2::QuoteMeta(word) + "\\b");
}

const std::vector<KeywordPattern>& sql_keyword_patterns() {
  static const std::vector<KeywordPattern> patterns = [] {
    std::vector<KeywordPattern> v;
    v.reserve(std::size(SQL_KEYWORDS));
    for (auto kw : SQL_KEYWORDS) v.push_back({kw, keyword_regex(kw)});
    return v;
  }();
  return patterns;
}

std::string excerpt(std::string_view text) {
  // At most 160 bytes is at most 160 characters, and ends that are no blanks need no trim.
  const auto plain_end = [](char c) { return static_cast<unsigned char>(c) > ' ' && c < 0x7f; };
  if (text.size() <= 160 && !text.empty() && plain_end(text.front()) && plain_end(text.back()))
    return std::string(text);
  auto [head, cut] = text::prefix_chars(text::trim(text), 160);
  std::string out(head);
  if (cut) out += "\u2026";
  return out;
}

RiskAssessment assess(EngineKind engine, std::string_view text) {
  switch (engine) {
    case EngineKind::Redis:
      return assess_redis(text);
    case EngineKind::MongoDb:
      return assess_mongo_shell(text);
    case EngineKind::Postgres:
      return assess_sql(text, SqlDialect::Postgres);
    case EngineKind::MySql:
      return assess_sql(text, SqlDialect::MySql);
    case EngineKind::Sqlite:
      return assess_sql(text, SqlDialect::Sqlite);
    case EngineKind::ClickHouse:
      return assess_sql(text, SqlDialect::ClickHouse);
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
