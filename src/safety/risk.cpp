/*
 * Sends a text to its engine's rule and holds what the rules share: whole-word keyword patterns
 * built once from SQL_KEYWORDS, the display excerpt, and detail::finish, which each rule calls
 * last to lift its statements' flags onto the assessment. The two static field tables at the end
 * are read by both write_json and wire_types, so the JSON written and the wire types described
 * name the same fields in the same order.
 */
#include <algorithm>

#include "json/json_fields.h"
#include "safety/risk_internal.h"
#include "text/unicode_text.h"

namespace quorvane::safety {

namespace detail {

RiskAssessment finish(RiskAssessment a) {
  // An OR over the statements: a flag already true stays true, and an assessment with no
  // statements keeps the value it came with (false by default).
  for (const auto& s : a.statements) a.is_mutating = a.is_mutating || s.is_mutating;
  return a;
}

}  // namespace detail

std::shared_ptr<const RE2> keyword_regex(std::string_view word) {
  // QuoteMeta makes the word literal and \b keeps it whole, so INSERT matches "insert into t" but
  // not "inserted_at".
  return std::make_shared<const RE2>("(?i)\\b" + RE2::QuoteMeta(word) + "\\b");
}

const std::vector<KeywordPattern>& sql_keyword_patterns() {
  // A function-local static: the 24 patterns are compiled on the first call only, and C++ builds
  // them once even when first calls race.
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
  // Otherwise trim, then keep at most 160 characters, not bytes; cut tells whether anything after
  // them was dropped, and only then is the ellipsis added.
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
  // Reached only for a value outside the six cases above, which is then judged as PostgreSQL SQL.
  return assess_sql(text, SqlDialect::Postgres);
}

namespace {

// read_only_guarded has no entry here, so it is neither written nor described in the wire type.
const std::array<json::Member<StatementRisk>, 4>& statement_risk_members() {
  static const std::array<json::Member<StatementRisk>, 4> t = {
      json::written("statement", &StatementRisk::statement),
      json::written("isMutating", &StatementRisk::is_mutating),
      json::written("matchedKeywords", &StatementRisk::matched_keywords),
      json::written("serverMessage", &StatementRisk::server_message),
  };
  return t;
}

const std::array<json::Member<RiskAssessment>, 2>& assessment_members() {
  static const std::array<json::Member<RiskAssessment>, 2> t = {
      json::written("isMutating", &RiskAssessment::is_mutating),
      json::written("statements", &RiskAssessment::statements),
  };
  return t;
}

}  // namespace

void write_json(json::JsonOut& out, const StatementRisk& risk) {
  json::write_object<StatementRisk>(out, statement_risk_members(), risk);
}

void write_json(json::JsonOut& out, const RiskAssessment& assessment) {
  json::write_object<RiskAssessment>(out, assessment_members(), assessment);
}

std::vector<json::WireType> wire_types() {
  return {json::wire_type<StatementRisk>("StatementRisk", statement_risk_members()),
          json::wire_type<RiskAssessment>("RiskAssessment", assessment_members())};
}

}  // namespace quorvane::safety
