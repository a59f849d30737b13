#pragma once
// The parts of the SQL rule every dialect shares: one statement's significant tokens, the list
// of reasons that make it mutating, and the checks of reading statements. Each dialect's file
// (risk_postgres.cpp, risk_mysql.cpp, risk_sqlite.cpp, risk_clickhouse.cpp) owns its allow rule:
// which statements are known to read. Not part of the risk check's interface.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "safety/risk.h"
#include "safety/risk_pg_functions.h"
#include "sql/lexer.h"

namespace quorvane::safety::sqlrisk {

// A run of significant tokens (no white space, comments or executable-comment markers): one
// statement, or a part of one. The tokens are read where they lie, in the text they index.
class Span {
 public:
  Span() = default;
  // `names`, when given, holds one entry per token: the name each quoted name stands for.
  Span(const sql::Token* b, size_t size, std::string_view text, const std::string_view* names)
      : b_(b), size_(size), text_(text), names_(names) {}
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const sql::Token& operator[](size_t i) const { return b_[i]; }
  // The text of token `i`.
  std::string_view raw(size_t i) const {
    return std::string_view(text_.data() + b_[i].begin, b_[i].end - b_[i].begin);
  }
  // Word: its text; QuotedName: the name it stands for, in upper case; else empty.
  std::string_view name(size_t i) const {
    if (b_[i].kind == sql::TokenKind::Word) return raw(i);
    if (b_[i].kind == sql::TokenKind::QuotedName && names_) return names_[i];
    return {};
  }
  // The first byte of token `i` (the operator of an Other token).
  char op(size_t i) const { return b_[i].end > b_[i].begin ? text_[b_[i].begin] : '\0'; }
  // The tokens from `from` to the end.
  Span from(size_t from) const { return slice(from, size()); }
  Span slice(size_t from, size_t to) const {
    to = std::min(to, size_);
    if (from >= to) return Span(b_ + size_, 0, text_, nullptr);
    return Span(b_ + from, to - from, text_, names_ ? names_ + from : nullptr);
  }

 private:
  const sql::Token* b_ = nullptr;
  size_t size_ = 0;
  std::string_view text_;
  const std::string_view* names_ = nullptr;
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
// Whether `s` begins with the upper-case `upper`, ASCII case-insensitively.
inline bool istarts_with(std::string_view s, std::string_view upper) {
  return s.size() >= upper.size() && ieq(s.substr(0, upper.size()), upper);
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

// A set of upper-case names, and of families of names by their prefix; most words are told apart
// from all of them by their first letter and length alone, without hashing or upper-casing them.
class NameSet {
 public:
  NameSet(std::initializer_list<std::string_view> names,
          std::initializer_list<std::string_view> prefixes = {})
      : set_(names), prefixes_(prefixes) {
    for (std::string_view n : names)
      if (!n.empty()) mark(n[0], uint64_t{1} << length_bit(n));
    for (std::string_view p : prefixes)
      if (!p.empty()) mark(p[0], ~uint64_t{0} << length_bit(p));
  }
  // Whether a name of this first letter (either case) and length may be in the set.
  bool may_contain(std::string_view name) const {
    if (name.empty()) return false;
    return (mask_[static_cast<unsigned char>(name[0])] >> length_bit(name)) & 1;
  }
  bool contains(std::string_view upper) const {
    if (!may_contain(upper)) return false;
    if (set_.contains(upper)) return true;
    for (std::string_view p : prefixes_)
      if (upper.starts_with(p)) return true;
    return false;
  }

 private:
  // The bit of a length in the masks: the last one stands for all from 63 on.
  static size_t length_bit(std::string_view name) { return std::min<size_t>(name.size(), 63); }
  // Names of first letter `first` (either case) may have the lengths in `lengths`.
  void mark(char first, uint64_t lengths) {
    const auto c = static_cast<unsigned char>(first);
    mask_[c] |= lengths;
    if (c >= 'A' && c <= 'Z') mask_[c - 'A' + 'a'] |= lengths;
  }

  std::unordered_set<std::string_view> set_;
  std::vector<std::string_view> prefixes_;
  std::array<uint64_t, 256> mask_{};
};

// Whether `name`, in any case, is in the set.
inline bool in_set(const NameSet& set, std::string_view name) {
  if (!set.may_contain(name)) return false;
  const Upper u(name);
  return u.fits() && set.contains(u.view());
}

[[gnu::always_inline]] inline bool is_word(const Span& s, size_t i, std::string_view upper) {
  return i < s.size() && s[i].kind == sql::TokenKind::Word && ieq(s.raw(i), upper);
}
[[gnu::always_inline]] inline bool is_op(const Span& s, size_t i, char op) {
  return i < s.size() && s[i].kind == sql::TokenKind::Other && s.op(i) == op;
}
[[gnu::always_inline]] inline bool is_name(const sql::Token& t) {
  return t.kind == sql::TokenKind::Word || t.kind == sql::TokenKind::QuotedName;
}

// Index of the ")" that closes the "(" at `open`, or s.size().
size_t closing_paren(const Span& s, size_t open);

// The reasons of one statement: the 24 SQL_KEYWORDS in table order, then the other markers in
// the order first found.
class Matches {
 public:
  void keyword(size_t index) {
    keywords_ |= uint32_t{1} << index;
    any_ = true;
    unguarded_ = true;
  }
  void add(std::string_view marker);
  // A reason the engine's read-only session takes care of (see StatementRisk::read_only_guarded).
  void guarded(std::string_view marker);
  // Whether some reason is not one the read-only session takes care of.
  bool unguarded() const { return unguarded_; }
  // The keyword itself when it is one of the 24, else a marker.
  void add_word(std::string_view upper);
  bool empty() const { return !any_; }
  std::vector<std::string> list() const;

 private:
  uint32_t keywords_ = 0;  // bit i: SQL_KEYWORDS[i]
  static_assert(SQL_KEYWORDS.size() <= 32);
  std::vector<std::string> extra_;
  bool any_ = false;
  bool unguarded_ = false;
};

// The marker of a statement that does not begin with a word.
inline constexpr std::string_view kUnrecognised = "UNRECOGNISED STATEMENT";

// Index of the statement's first token after any opening parentheses.
size_t lead_index(const Span& s);
// Whether the word at `i` starts a query of the dialect (SELECT, WITH, VALUES, TABLE).
bool starts_query(const Span& s, size_t i, SqlDialect d);
// The statement is not known to read: its first word (or kUnrecognised) is the reason.
void not_a_read(const Span& s, size_t lead, Matches& m);
// Checks every statement needs: data-changing statements where a nested one may stand (right
// after "(" or ")": writing CTEs, the main statement after WITH, COPY (…)), and FOR [NO KEY]
// UPDATE. `replace` counts REPLACE (not REPLACE(…)) among them.
void nested_writes(const Span& s, bool replace, Matches& m);

// What a PostgreSQL statement's function calls are judged by: the server's catalogue, and where
// the names it calls are noted; without a catalogue only the known writing functions count.
struct PgCalls {
  const PgFunctionCatalogue* functions = nullptr;
  std::vector<std::string>* called = nullptr;
};
// Whether `name` (any case) is one of the engine's functions known to write or run SQL text.
bool pg_known_writing(std::string_view name);
// The body of a U&"…" name or string (quotes off, doubled quotes resolved) with its Unicode
// escapes under the escape character `escape` decoded into `out`; false when an escape is
// invalid, as the server then refuses the text.
bool pg_unicode_unescape(std::string_view body, char escape, std::string& out);
// The escape character of a UESCAPE clause's string token ('c'); nullopt when the server
// would refuse it.
std::optional<char> pg_uescape_char(std::string_view raw);

// The allow rule of each dialect over one statement (no ";" inside).
void judge_postgres(const Span& s, Matches& m, const PgCalls& calls);
void judge_mysql(const Span& s, Matches& m);
void judge_sqlite(const Span& s, Matches& m);
void judge_clickhouse(const Span& s, Matches& m);

}  // namespace quorvane::safety::sqlrisk
