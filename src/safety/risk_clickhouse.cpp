// ClickHouse's allow rule: the statements known to read, and what makes even those write.
#include "safety/risk_sql.h"

namespace quorvane::safety::sqlrisk {

namespace {

// Settings whose change lifts the read-only parameter of a request.
const NameSet& ch_guarded_settings() {
  static const NameSet s = {"READONLY", "ALLOW_DDL"};
  return s;
}

void ch_scan(const Span& s, Matches& m) {
  bool settings = false;
  for (size_t i = 0; i < s.size(); ++i)
    if (is_word(s, i, "SET") || is_word(s, i, "SETTINGS")) settings = true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!is_name(s[i])) continue;
    if (settings && in_set(ch_guarded_settings(), s.name(i))) m.add(Upper(s.name(i)).view());
    if (is_word(s, i, "INTO") && is_word(s, i + 1, "OUTFILE")) m.add("INTO OUTFILE");
  }
  nested_writes(s, false, m);
}

void ch_statement(const Span& s, Matches& m) {
  const size_t lead = lead_index(s);
  if (starts_query(s, lead, SqlDialect::ClickHouse)) return;
  if (lead != 0) return not_a_read(s, lead, m);
  for (std::string_view w : {"SHOW", "DESCRIBE", "DESC", "EXISTS", "EXPLAIN", "SET", "USE"})
    if (is_word(s, 0, w)) return;
  not_a_read(s, 0, m);
}

}  // namespace

void judge_clickhouse(const Span& s, Matches& m) {
  ch_scan(s, m);
  ch_statement(s, m);
}

}  // namespace quorvane::safety::sqlrisk
