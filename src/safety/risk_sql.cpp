// The SQL rule of the risk check: the statements a run sends, each read on its own and judged by
// its dialect's allow rule (risk_postgres.cpp, risk_mysql.cpp, risk_sqlite.cpp,
// risk_clickhouse.cpp).
#include <algorithm>
#include <bit>
#include <utility>

#include "safety/risk_internal.h"
#include "safety/risk_sql.h"
#include "text/ascii.h"
#include "text/unicode_text.h"

namespace quorvane::safety {

namespace sqlrisk {

void Matches::add(std::string_view marker) {
  unguarded_ = true;
  guarded(marker);
}

void Matches::guarded(std::string_view marker) {
  any_ = true;
  if (std::find(extra_.begin(), extra_.end(), marker) == extra_.end()) extra_.emplace_back(marker);
}

void Matches::add_word(std::string_view upper) {
  for (size_t i = 0; i < SQL_KEYWORDS.size(); ++i) {
    const std::string_view k = SQL_KEYWORDS[i];
    if (k.size() == upper.size() && k[0] == upper[0] && k == upper) return keyword(i);
  }
  add(upper);
}

std::vector<std::string> Matches::list() const {
  std::vector<std::string> out;
  if (empty()) return out;
  out.reserve(static_cast<size_t>(std::popcount(keywords_)) + extra_.size());
  for (uint32_t bits = keywords_; bits != 0; bits &= bits - 1)  // the lowest bit set, in turn
    out.emplace_back(SQL_KEYWORDS[std::countr_zero(bits)]);
  out.insert(out.end(), extra_.begin(), extra_.end());
  return out;
}

size_t closing_paren(const Span& s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i].kind != sql::TokenKind::Other) continue;
    if (s.op(i) == '(') ++depth;
    if (s.op(i) == ')' && --depth == 0) return i;
  }
  return s.size();
}

size_t lead_index(const Span& s) {
  size_t i = 0;
  while (is_op(s, i, '(')) ++i;
  return i;
}

bool starts_query(const Span& s, size_t i, SqlDialect d) {
  if (is_word(s, i, "SELECT") || is_word(s, i, "WITH")) return true;
  if (is_word(s, i, "VALUES")) return d != SqlDialect::ClickHouse;
  if (is_word(s, i, "TABLE")) return d == SqlDialect::Postgres || d == SqlDialect::MySql;
  return false;
}

void not_a_read(const Span& s, size_t lead, Matches& m) {
  if (lead < s.size() && s[lead].kind == sql::TokenKind::Word) {
    const Upper u(s.raw(lead));
    if (u.fits()) return m.add_word(u.view());
  }
  m.add(kUnrecognised);
}

void nested_writes(const Span& s, bool replace, Matches& m) {
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i].kind != sql::TokenKind::Word) continue;
    const std::string_view w = s.raw(i);
    if (w.size() < 5 || w.size() > 7) continue;
    // INSERT(…) is MySQL's string function, a call wherever it stands, as REPLACE(…) is.
    if ((is_op(s, i - 1, '(') || is_op(s, i - 1, ')')) && !is_op(s, i + 1, '(')) {
      for (size_t k : {size_t{0}, size_t{1}, size_t{2}, size_t{10}})  // INSERT UPDATE DELETE MERGE
        if (ieq(w, SQL_KEYWORDS[k])) m.keyword(k);
      if (replace && ieq(w, "REPLACE")) m.keyword(11);
    }
    // FOR UPDATE, FOR NO KEY UPDATE: row locks a read-only transaction refuses.
    if (ieq(w, "UPDATE") &&
        (is_word(s, i - 1, "FOR") || (i >= 3 && is_word(s, i - 1, "KEY") &&
                                      is_word(s, i - 2, "NO") && is_word(s, i - 3, "FOR"))))
      m.keyword(1);
  }
}

bool pg_unicode_unescape(std::string_view body, char escape, std::string& out) {
  auto hex = [&](size_t from, size_t len, char32_t& v) {
    if (from + len > body.size()) return false;
    v = 0;
    for (size_t k = from; k < from + len; ++k) {
      const char c = body[k];
      const int h = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (h < 0) return false;
      v = v * 16 + static_cast<char32_t>(h);
    }
    return true;
  };
  // One escape at `i`: its code point and length; false when it is none the server accepts.
  auto one = [&](size_t i, char32_t& v, size_t& len) {
    if (i + 1 < body.size() && body[i + 1] == '+') {
      len = 8;
      return hex(i + 2, 6, v);
    }
    len = 5;
    return hex(i + 1, 4, v);
  };
  for (size_t i = 0; i < body.size();) {
    if (body[i] != escape) {
      out += body[i++];
      continue;
    }
    if (i + 1 < body.size() && body[i + 1] == escape) {
      out += escape;
      i += 2;
      continue;
    }
    char32_t v = 0;
    size_t len = 0;
    if (!one(i, v, len)) return false;
    i += len;
    if (v >= 0xD800 && v <= 0xDBFF) {
      // A high surrogate stands only before an escaped low one.
      char32_t low = 0;
      if (i >= body.size() || body[i] != escape || !one(i, low, len) || low < 0xDC00 ||
          low > 0xDFFF)
        return false;
      v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
      i += len;
    } else if ((v >= 0xDC00 && v <= 0xDFFF) || v == 0 || v > 0x10FFFF) {
      return false;
    }
    text::append_utf8(out, v);
  }
  return true;
}

std::optional<char> pg_uescape_char(std::string_view raw) {
  if (raw.size() != 3 || raw[0] != '\'' || raw[2] != '\'') return std::nullopt;
  const char c = raw[1];
  const bool hex_digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  if (hex_digit || c == '+' || c == '\'' || c == '"' || c == ' ' || c == '\t' || c == '\n' ||
      c == '\r' || c == '\f' || static_cast<unsigned char>(c) >= 0x80)
    return std::nullopt;
  return c;
}

}  // namespace sqlrisk

namespace {

using sql::Token;
using sql::TokenKind;
using sqlrisk::Matches;
using sqlrisk::Span;

// The value of a quoted name, appended to `out`: the quotes taken off, doubled quotes and
// escapes resolved, so "lo_import", `tx_read_only` and U&"lo\005fimport" read as the names they
// are.
void decode_quoted_name(std::string& out, std::string_view raw, SqlDialect d, char escape = '\\') {
  if (raw.size() >= 3 && (raw[0] == 'U' || raw[0] == 'u') && raw[1] == '&') {
    // Unicode escapes with the default escape character; a UESCAPE clause is read by
    // decode_names, which sees the tokens after the name.
    std::string body;
    const std::string_view inner = raw.substr(3, raw.size() >= 4 ? raw.size() - 4 : 0);
    for (size_t i = 0; i < inner.size(); ++i) {
      body += inner[i];
      if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
    }
    std::string value;
    out += sqlrisk::pg_unicode_unescape(body, escape, value) ? value : body;
    return;
  }
  if (raw.size() >= 6 && raw.substr(0, 3) == "\xE2\x80\x9C") {  // ClickHouse “name”
    out += raw.substr(3, raw.size() - 6);
    return;
  }
  if (raw.size() < 2) {
    out += raw;
    return;
  }
  const char open = raw[0];
  const char close = open == '[' ? ']' : open;
  std::string_view body = raw.substr(1);
  if (!body.empty() && body.back() == close) body.remove_suffix(1);
  if (open == '[') {
    out += body;
    return;
  }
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
}

// The value of a quoted name in upper case, appended to `out`.
void append_quoted_name(std::string& out, std::string_view raw, SqlDialect d, char escape) {
  const size_t start = out.size();
  decode_quoted_name(out, raw, d, escape);
  for (size_t i = start; i < out.size(); ++i) out[i] = text::ascii_upper(out[i]);
}

// Judges the statements of one dialect; its buffers are reused from one statement to the next.
constexpr uint32_t kind_bit(TokenKind k) {
  return uint32_t{1} << static_cast<unsigned>(k);
}
// The kinds sql::is_significant leaves out.
constexpr uint32_t kInsignificant = kind_bit(TokenKind::Space) | kind_bit(TokenKind::Comment) |
                                    kind_bit(TokenKind::ExecOpen) | kind_bit(TokenKind::ExecClose);

class SqlJudge {
 public:
  explicit SqlJudge(SqlDialect d, sqlrisk::PgCalls calls = {}) : d_(d), calls_(calls) {}

  // The verdict on the statement [begin, end) of `text`, whose `tokens` index `text` (white
  // space among them or not).
  StatementRisk judge(std::string_view text, size_t begin, size_t end,
                      const std::vector<Token>& tokens) {
    Matches m;
    // The kinds of token the statement holds, and whether any is marked: for most statements
    // that is all there is to know before the rules run.
    uint32_t kinds = 0;
    bool marked = false;
    for (const Token& t : tokens) {
      kinds |= kind_bit(t.kind);
      marked |= t.unterminated | t.ambiguous | t.conditional;
    }
    const bool nul = text.substr(begin, end - begin).find('\0') != std::string_view::npos;
    bool conditional = false;
    if (marked || nul) {
      for (const Token& t : tokens) {
        if (t.unterminated)
          m.add(t.kind == TokenKind::Comment || t.kind == TokenKind::ExecClose
                    ? kUnterminatedComment
                    : kUnterminatedQuote);
        if (t.ambiguous) m.add(d_ == SqlDialect::ClickHouse ? kNestedComment : kAmbiguousComment);
        if (!sql::is_significant(t.kind)) continue;
        if (nul && text.substr(t.begin, t.end - t.begin).find('\0') != std::string_view::npos)
          m.add(kNulByte);
        conditional = conditional || t.conditional;
      }
    }
    const bool insignificant = (kinds & kInsignificant) != 0;
    const bool quoted = (kinds & kind_bit(TokenKind::QuotedName)) != 0;
    const bool semicolon = (kinds & kind_bit(TokenKind::Semicolon)) != 0;
    // The rules read the significant tokens in place; only a statement with comments (or white
    // space) among its tokens needs them gathered.
    const Token* sig = tokens.data();
    size_t count = tokens.size();
    if (insignificant) {
      sig_.clear();
      for (const Token& t : tokens)
        if (sql::is_significant(t.kind)) sig_.push_back(t);
      sig = sig_.data();
      count = sig_.size();
    }
    const Span all(sig, count, text, quoted ? decode_names(text, sig, count) : nullptr);
    if (!semicolon) {
      if (count > 0) judge_statement(all, text, conditional, m);
    } else {
      // A ";" the connector sends inside a piece (a routine's body, or text the server refuses
      // as several statements): every part must read.
      size_t from = 0;
      for (size_t i = 0; i <= count; ++i) {
        if (i < count && sig[i].kind != TokenKind::Semicolon) continue;
        if (i > from) judge_statement(all.slice(from, i), text, conditional, m);
        from = i + 1;
      }
    }
    StatementRisk r;
    r.matched_keywords = m.list();
    r.is_mutating = !r.matched_keywords.empty();
    r.read_only_guarded = r.is_mutating && !m.unguarded();
    return r;
  }

 private:
  // The names the quoted names among the `count` tokens stand for, one entry per token.
  const std::string_view* decode_names(std::string_view text, const Token* sig, size_t count) {
    decoded_.clear();
    extents_.clear();
    for (size_t i = 0; i < count; ++i) {
      const size_t at = decoded_.size();
      if (sig[i].kind == TokenKind::QuotedName) {
        // PostgreSQL: U&"…" UESCAPE 'c' names its own escape character.
        char escape = '\\';
        if (d_ == SqlDialect::Postgres && i + 2 < count && sig[i + 1].kind == TokenKind::Word &&
            sig[i + 2].kind == TokenKind::String &&
            sqlrisk::ieq(text.substr(sig[i + 1].begin, sig[i + 1].end - sig[i + 1].begin),
                         "UESCAPE"))
          escape = sqlrisk::pg_uescape_char(
                       text.substr(sig[i + 2].begin, sig[i + 2].end - sig[i + 2].begin))
                       .value_or('\\');
        append_quoted_name(decoded_, text.substr(sig[i].begin, sig[i].end - sig[i].begin), d_,
                           escape);
      }
      extents_.emplace_back(at, decoded_.size() - at);
    }
    names_.clear();
    for (auto [at, size] : extents_) names_.emplace_back(decoded_.data() + at, size);
    return names_.data();
  }

  void judge_statement(const Span& s, std::string_view text, bool conditional, Matches& m) {
    dialect_rule(s, m);
    if (!conditional) return;
    // Code to some servers, a comment to others: both readings must read.
    filtered_.clear();
    filtered_names_.clear();
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i].conditional) continue;
      filtered_.push_back(s[i]);
      filtered_names_.push_back(s[i].kind == TokenKind::QuotedName ? s.name(i)
                                                                   : std::string_view());
    }
    if (!filtered_.empty())
      dialect_rule(Span(filtered_.data(), filtered_.size(), text, filtered_names_.data()), m);
  }
  void dialect_rule(const Span& s, Matches& m) {
    switch (d_) {
      case SqlDialect::Postgres:
        return sqlrisk::judge_postgres(s, m, calls_);
      case SqlDialect::MySql:
        return sqlrisk::judge_mysql(s, m);
      case SqlDialect::Sqlite:
        return sqlrisk::judge_sqlite(s, m);
      case SqlDialect::ClickHouse:
        return sqlrisk::judge_clickhouse(s, m);
    }
  }

  SqlDialect d_;
  sqlrisk::PgCalls calls_;
  std::vector<Token> sig_;  // the significant tokens, when those given hold others
  std::vector<Token> filtered_;
  std::vector<std::string_view> filtered_names_;
  // The quoted names decoded, one after the other, and where each token's value lies in them.
  std::string decoded_;
  std::vector<std::pair<size_t, size_t>> extents_;
  std::vector<std::string_view> names_;
};

SqlRun assess_run(std::string_view text, SqlDialect dialect, bool keep_statements,
                  sqlrisk::PgCalls calls = {}) {
  SqlRun run;
  SqlJudge judge(dialect, calls);
  sql::StatementReader reader(text, dialect);
  std::vector<Token> tokens, alone;
  size_t begin = 0, end = 0;
  while (reader.next(begin, end, tokens)) {
    const std::string_view piece = text.substr(begin, end - begin);
    const bool exact = reader.exact();
    if (!exact) {
      // The tokens in context differ from those the piece gives alone, and alone is how the
      // connector sends it.
      alone.clear();
      sql::Lexer lexer(piece, dialect);
      Token t;
      while (lexer.next(t)) alone.push_back(t);
    }
    // A run sends no piece of comments only (split_sql_run).
    if (keep_statements && !holds_statement(exact ? tokens : alone)) continue;
    StatementRisk* s =
        exact ? &run.risk.statements.emplace_back(judge.judge(text, begin, end, tokens))
              : &run.risk.statements.emplace_back(judge.judge(piece, 0, piece.size(), alone));
    s->statement = excerpt(piece);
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
  StatementRisk s = judge.judge(statement, 0, statement.size(), tokens);
  s.statement = excerpt(statement);
  return s;
}

SqlRun assess_pg_run(std::string_view text, const PgFunctionCatalogue& functions,
                     std::vector<std::string>* called) {
  return assess_run(text, SqlDialect::Postgres, true, {&functions, called});
}

RiskAssessment assess_pg(std::string_view text, const PgFunctionCatalogue& functions,
                         std::vector<std::string>* called) {
  return assess_run(text, SqlDialect::Postgres, false, {&functions, called}).risk;
}

}  // namespace quorvane::safety
