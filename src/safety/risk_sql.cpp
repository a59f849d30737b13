// The SQL rule of the risk check: the statements a run sends, each read on its own and judged by
// its dialect's allow rule (risk_postgres.cpp, risk_mysql.cpp, risk_sqlite.cpp,
// risk_clickhouse.cpp).
#include <algorithm>
#include <deque>

#include "safety/risk_internal.h"
#include "safety/risk_sql.h"
#include "text/unicode_text.h"

namespace quorvane::safety {

namespace sqlrisk {

void Matches::add(std::string_view marker) {
  any_ = true;
  if (std::find(extra_.begin(), extra_.end(), marker) == extra_.end()) extra_.emplace_back(marker);
}

void Matches::add_word(std::string_view upper) {
  for (size_t i = 0; i < SQL_KEYWORDS.size(); ++i)
    if (SQL_KEYWORDS[i] == upper) return keyword(i);
  add(upper);
}

std::vector<std::string> Matches::list() const {
  std::vector<std::string> out;
  if (empty()) return out;
  for (size_t i = 0; i < SQL_KEYWORDS.size(); ++i)
    if (keywords_[i]) out.emplace_back(SQL_KEYWORDS[i]);
  out.insert(out.end(), extra_.begin(), extra_.end());
  return out;
}

size_t closing_paren(Span s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i].kind != TokenKind::Other) continue;
    if (s[i].op == '(') ++depth;
    if (s[i].op == ')' && --depth == 0) return i;
  }
  return s.size();
}

size_t lead_index(Span s) {
  size_t i = 0;
  while (is_op(s, i, '(')) ++i;
  return i;
}

bool starts_query(Span s, size_t i, SqlDialect d) {
  if (is_word(s, i, "SELECT") || is_word(s, i, "WITH")) return true;
  if (is_word(s, i, "VALUES")) return d != SqlDialect::ClickHouse;
  if (is_word(s, i, "TABLE")) return d == SqlDialect::Postgres || d == SqlDialect::MySql;
  return false;
}

void not_a_read(Span s, size_t lead, Matches& m) {
  if (lead < s.size() && s[lead].kind == TokenKind::Word) {
    const Upper u(s[lead].name);
    if (u.fits()) return m.add_word(u.view());
  }
  m.add(kUnrecognised);
}

void nested_writes(Span s, bool replace, Matches& m) {
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i].kind != TokenKind::Word) continue;
    const std::string_view w = s[i].name;
    if (w.size() < 5 || w.size() > 7) continue;
    if (is_op(s, i - 1, '(') || is_op(s, i - 1, ')')) {
      for (size_t k : {size_t{0}, size_t{1}, size_t{2}, size_t{10}})  // INSERT UPDATE DELETE MERGE
        if (ieq(w, SQL_KEYWORDS[k])) m.keyword(k);
      if (replace && ieq(w, "REPLACE") && !is_op(s, i + 1, '(')) m.keyword(11);
    }
    // FOR UPDATE, FOR NO KEY UPDATE: row locks a read-only transaction refuses.
    if (ieq(w, "UPDATE") &&
        (is_word(s, i - 1, "FOR") || (i >= 3 && is_word(s, i - 1, "KEY") &&
                                      is_word(s, i - 2, "NO") && is_word(s, i - 3, "FOR"))))
      m.keyword(1);
  }
}

}  // namespace sqlrisk

namespace {

using detail::ascii_upper;
using sql::Token;
using sql::TokenKind;
using sqlrisk::Matches;
using sqlrisk::Sig;
using sqlrisk::Span;

// The value of a quoted name in upper case: the quotes taken off, doubled quotes and escapes
// resolved, so "lo_import", `tx_read_only` and U&"lo\005fimport" read as the names they are.
std::string quoted_name_value(std::string_view raw, SqlDialect d) {
  std::string out;
  if (raw.size() >= 3 && (raw[0] == 'U' || raw[0] == 'u') && raw[1] == '&') {
    // PostgreSQL Unicode escapes \XXXX and \+XXXXXX (with the default escape character).
    const std::string_view body = raw.substr(3, raw.size() >= 4 ? raw.size() - 4 : 0);
    for (size_t i = 0; i < body.size();) {
      auto hex_value = [&](size_t from, size_t len, char32_t& v) {
        if (from + len > body.size()) return false;
        v = 0;
        for (size_t k = from; k < from + len; ++k) {
          const char c = body[k];
          int h = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
          if (h < 0) return false;
          v = v * 16 + static_cast<char32_t>(h);
        }
        return true;
      };
      char32_t v = 0;
      if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == '\\') {
        out += '\\';
        i += 2;
      } else if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == '+' &&
                 hex_value(i + 2, 6, v)) {
        text::append_utf8(out, v);
        i += 8;
      } else if (body[i] == '\\' && hex_value(i + 1, 4, v)) {
        text::append_utf8(out, v);
        i += 5;
      } else if (body[i] == '"' && i + 1 < body.size() && body[i + 1] == '"') {
        out += '"';
        i += 2;
      } else {
        out += body[i++];
      }
    }
    return ascii_upper(out);
  }
  if (raw.size() >= 6 && raw.substr(0, 3) == "\xE2\x80\x9C")  // ClickHouse “name”
    return ascii_upper(raw.substr(3, raw.size() - 6));
  if (raw.size() < 2) return ascii_upper(raw);
  const char open = raw[0];
  const char close = open == '[' ? ']' : open;
  std::string_view body = raw.substr(1);
  if (!body.empty() && body.back() == close) body.remove_suffix(1);
  if (open == '[') return ascii_upper(body);
  const bool backslash = d == SqlDialect::ClickHouse;
  for (size_t i = 0; i < body.size(); ++i) {
    if (backslash && body[i] == '\\' && i + 1 < body.size()) {
      out += body[++i];
    } else if (body[i] == open && i + 1 < body.size() && body[i + 1] == open) {
      out += open;
      ++i;
    } else {
      out += body[i];
    }
  }
  return ascii_upper(out);
}

// Judges the statements of one dialect; its buffers are reused from one statement to the next.
class SqlJudge {
 public:
  explicit SqlJudge(SqlDialect d) : d_(d) {}

  // The verdict on `piece` (offset `base` in the text that `tokens` index).
  StatementRisk judge(std::string_view text, size_t base, const std::vector<Token>& tokens) {
    Matches m;
    sig_.clear();
    if (!names_.empty()) names_.clear();
    bool conditional = false;
    const bool nul = text.find('\0') != std::string_view::npos;
    for (const Token& t : tokens) {
      if (t.unterminated)
        m.add(t.kind == TokenKind::Comment || t.kind == TokenKind::ExecClose ? kUnterminatedComment
                                                                             : kUnterminatedQuote);
      if (t.ambiguous) m.add(d_ == SqlDialect::ClickHouse ? kNestedComment : kAmbiguousComment);
      if (!sql::is_significant(t.kind)) continue;
      const std::string_view raw(text.data() + (t.begin - base), t.end - t.begin);
      if (nul && raw.find('\0') != std::string_view::npos) m.add(kNulByte);
      conditional = conditional || t.conditional;
      std::string_view name;
      char op = 0;
      if (t.kind == TokenKind::Word) {
        name = raw;
      } else if (t.kind == TokenKind::QuotedName) {
        name = names_.emplace_back(quoted_name_value(raw, d_));
      } else if ((t.kind == TokenKind::Other || t.kind == TokenKind::Semicolon) && !raw.empty()) {
        op = raw[0];
      }
      sig_.push_back(Sig{t.kind, raw, name, op, t.conditional});
    }
    // A ";" the connector sends inside a piece (a routine's body, or text the server refuses as
    // several statements): every part must read.
    size_t from = 0;
    for (size_t i = 0; i <= sig_.size(); ++i) {
      if (i < sig_.size() && sig_[i].kind != TokenKind::Semicolon) continue;
      if (i > from) judge_statement(Span(sig_.data() + from, sig_.data() + i), conditional, m);
      from = i + 1;
    }
    StatementRisk r;
    r.matched_keywords = m.list();
    r.is_mutating = !r.matched_keywords.empty();
    return r;
  }

 private:
  void judge_statement(Span s, bool conditional, Matches& m) {
    dialect_rule(s, m);
    if (!conditional) return;
    // Code to some servers, a comment to others: both readings must read.
    filtered_.clear();
    for (size_t i = 0; i < s.size(); ++i)
      if (!s[i].conditional) filtered_.push_back(s[i]);
    if (!filtered_.empty())
      dialect_rule(Span(filtered_.data(), filtered_.data() + filtered_.size()), m);
  }
  void dialect_rule(Span s, Matches& m) {
    switch (d_) {
      case SqlDialect::Postgres:
        return sqlrisk::judge_postgres(s, m);
      case SqlDialect::MySql:
        return sqlrisk::judge_mysql(s, m);
      case SqlDialect::Sqlite:
        return sqlrisk::judge_sqlite(s, m);
      case SqlDialect::ClickHouse:
        return sqlrisk::judge_clickhouse(s, m);
    }
  }

  SqlDialect d_;
  std::vector<Sig> sig_;
  std::vector<Sig> filtered_;
  std::deque<std::string> names_;  // decoded quoted names; stable while a statement is judged
};

SqlRun assess_run(std::string_view text, SqlDialect dialect, bool keep_statements) {
  SqlRun run;
  const size_t guess = static_cast<size_t>(std::count(text.begin(), text.end(), ';')) + 1;
  run.risk.statements.reserve(guess);
  if (keep_statements) run.statements.reserve(guess);
  SqlJudge judge(dialect);
  sql::StatementReader reader(text, dialect);
  std::vector<Token> tokens, alone;
  size_t begin = 0, end = 0;
  while (reader.next(begin, end, tokens)) {
    const std::string_view piece = text.substr(begin, end - begin);
    StatementRisk s;
    if (reader.exact()) {
      s = judge.judge(piece, begin, tokens);
    } else {
      // The tokens in context differ from those the piece gives alone, and alone is how the
      // connector sends it.
      alone.clear();
      sql::Lexer lexer(piece, dialect);
      Token t;
      while (lexer.next(t)) alone.push_back(t);
      s = judge.judge(piece, 0, alone);
    }
    s.statement = excerpt(piece);
    run.risk.statements.push_back(std::move(s));
    if (keep_statements) run.statements.emplace_back(piece);
  }
  run.risk = detail::finish(std::move(run.risk));
  return run;
}

}  // namespace

std::string strip_noise(std::string_view text, SqlDialect dialect) {
  std::string out;
  out.reserve(text.size());
  sql::Lexer lexer(text, dialect);
  Token t;
  while (lexer.next(t)) {
    if (!sql::is_noise(t.kind)) {
      out.append(text.substr(t.begin, t.end - t.begin));
      continue;
    }
    // One space per character: continuation bytes of a multi-byte character add nothing.
    for (size_t k = t.begin; k < t.end; ++k) {
      auto b = static_cast<unsigned char>(text[k]);
      if (b == '\n')
        out += '\n';
      else if ((b & 0xC0) != 0x80)
        out += ' ';
    }
  }
  return out;
}

RiskAssessment assess_sql(std::string_view text, SqlDialect dialect) {
  return assess_run(text, dialect, false).risk;
}

SqlRun assess_sql_run(std::string_view text, SqlDialect dialect) {
  return assess_run(text, dialect, true);
}

StatementRisk assess_sql_statement(std::string_view statement, SqlDialect dialect) {
  std::vector<Token> tokens;
  sql::Lexer lexer(statement, dialect);
  Token t;
  while (lexer.next(t)) tokens.push_back(t);
  SqlJudge judge(dialect);
  StatementRisk s = judge.judge(statement, 0, tokens);
  s.statement = excerpt(statement);
  return s;
}

}  // namespace quorvane::safety
