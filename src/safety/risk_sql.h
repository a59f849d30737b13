#pragma once
// The parts of the SQL rule every dialect shares: one statement's significant tokens, the list
// of reasons that make it mutating, and the checks of reading statements. Each dialect's file
// (risk_postgres.cpp, risk_mysql.cpp, risk_sqlite.cpp, risk_clickhouse.cpp) owns its allow rule:
// which statements are known to read. Not part of the risk check's interface.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "safety/risk.h"
#include "sql/lexer.h"

namespace quorvane::safety::sqlrisk {

using sql::TokenKind;

// One significant token.
struct Sig {
  TokenKind kind = TokenKind::Other;
  std::string_view raw;      // its text
  std::string_view name;     // Word: its text; QuotedName: the name it stands for; else empty
  char op = 0;               // Other and Semicolon: its first byte
  bool conditional = false;  // MySQL: inside a versioned or /*M! executable comment
};

// A run of significant tokens: one statement, or a part of one.
class Span {
 public:
  Span() = default;
  Span(const Sig* b, const Sig* e) : b_(b), e_(e) {}
  size_t size() const { return static_cast<size_t>(e_ - b_); }
  bool empty() const { return b_ == e_; }
  const Sig& operator[](size_t i) const { return b_[i]; }
  // The tokens from `from` to the end.
  Span from(size_t from) const { return from >= size() ? Span(e_, e_) : Span(b_ + from, e_); }
  Span slice(size_t from, size_t to) const {
    to = std::min(to, size());
    return from >= to ? Span(e_, e_) : Span(b_ + from, b_ + to);
  }

 private:
  const Sig* b_ = nullptr;
  const Sig* e_ = nullptr;
};

// ASCII case-insensitive equality of `s` with the upper-case `upper`.
[[gnu::always_inline]] inline bool ieq(std::string_view s, std::string_view upper) {
  if (s.size() != upper.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// `s` in upper case in a small buffer, for looking names up in the rule sets; a name longer than
// the buffer is in none of them.
class Upper {
 public:
  explicit Upper(std::string_view s) {
    fits_ = s.size() <= sizeof(buf_);
    if (!fits_) return;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      buf_[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    size_ = s.size();
  }
  bool fits() const { return fits_; }
  std::string_view view() const { return {buf_, size_}; }

 private:
  char buf_[64];
  size_t size_ = 0;
  bool fits_ = false;
};

// A set of upper-case names; most words are told apart from all of them by their first letter
// and length alone, without hashing.
class NameSet {
 public:
  NameSet(std::initializer_list<std::string_view> names) : set_(names) {
    for (std::string_view n : names)
      if (!n.empty() && n.size() < 64)
        mask_[static_cast<unsigned char>(n[0])] |= uint64_t{1} << n.size();
  }
  bool contains(std::string_view upper) const {
    if (upper.empty() || upper.size() >= 64) return false;
    if (!((mask_[static_cast<unsigned char>(upper[0])] >> upper.size()) & 1)) return false;
    return set_.contains(upper);
  }

 private:
  std::unordered_set<std::string_view> set_;
  std::array<uint64_t, 256> mask_{};
};

inline bool in_set(const NameSet& set, std::string_view name) {
  const Upper u(name);
  return u.fits() && set.contains(u.view());
}

[[gnu::always_inline]] inline bool is_word(Span s, size_t i, std::string_view upper) {
  return i < s.size() && s[i].kind == TokenKind::Word && ieq(s[i].name, upper);
}
[[gnu::always_inline]] inline bool is_op(Span s, size_t i, char op) {
  return i < s.size() && s[i].kind == TokenKind::Other && s[i].op == op;
}
[[gnu::always_inline]] inline bool is_name(const Sig& t) {
  return t.kind == TokenKind::Word || t.kind == TokenKind::QuotedName;
}
[[gnu::always_inline]] inline bool is_name_of(Span s, size_t i, std::string_view upper) {
  return i < s.size() && is_name(s[i]) && ieq(s[i].name, upper);
}

// Index of the ")" that closes the "(" at `open`, or s.size().
size_t closing_paren(Span s, size_t open);

// The reasons of one statement: the 24 SQL_KEYWORDS in table order, then the other markers in
// the order first found.
class Matches {
 public:
  void keyword(size_t index) {
    keywords_[index] = true;
    any_ = true;
  }
  void add(std::string_view marker);
  // The keyword itself when it is one of the 24, else a marker.
  void add_word(std::string_view upper);
  bool empty() const { return !any_; }
  std::vector<std::string> list() const;

 private:
  std::array<bool, SQL_KEYWORDS.size()> keywords_{};
  std::vector<std::string> extra_;
  bool any_ = false;
};

// The marker of a statement that does not begin with a word.
inline constexpr std::string_view kUnrecognised = "UNRECOGNISED STATEMENT";

// Index of the statement's first token after any opening parentheses.
size_t lead_index(Span s);
// Whether the word at `i` starts a query of the dialect (SELECT, WITH, VALUES, TABLE).
bool starts_query(Span s, size_t i, SqlDialect d);
// The statement is not known to read: its first word (or kUnrecognised) is the reason.
void not_a_read(Span s, size_t lead, Matches& m);
// Checks every statement needs: data-changing statements where a nested one may stand (right
// after "(" or ")": writing CTEs, the main statement after WITH, COPY (…)), and FOR [NO KEY]
// UPDATE. `replace` counts REPLACE (not REPLACE(…)) among them.
void nested_writes(Span s, bool replace, Matches& m);

// The allow rule of each dialect over one statement (no ";" inside).
void judge_postgres(Span s, Matches& m);
void judge_mysql(Span s, Matches& m);
void judge_sqlite(Span s, Matches& m);
void judge_clickhouse(Span s, Matches& m);

}  // namespace quorvane::safety::sqlrisk
