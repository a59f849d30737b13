#include "sql/lexer.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>

#include "text/ascii.h"
#include "text/unicode_text.h"

namespace quorvane::sql {

namespace {

using uchar = unsigned char;

constexpr bool ascii_alpha(uchar c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool ascii_digit(uchar c) {
  return c >= '0' && c <= '9';
}
constexpr bool hex_digit(uchar c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// ' ', \t, \n, \v, \f, \r.
constexpr bool ascii_space(uchar c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// PostgreSQL: ident_start [A-Za-z\200-\377_], ident_cont adds digits and "$"; dollar-quote
// tags allow the same characters as names except "$".
constexpr bool pg_ident_start(uchar c) {
  return ascii_alpha(c) || c == '_' || c >= 0x80;
}
constexpr bool pg_ident_cont(uchar c) {
  return pg_ident_start(c) || ascii_digit(c) || c == '$';
}
constexpr bool pg_tag_cont(uchar c) {
  return pg_ident_start(c) || ascii_digit(c);
}

// MySQL: unquoted names (which may begin with a digit) are letters, digits, "_", "$" and every
// byte of a multi-byte character.
constexpr bool my_ident(uchar c) {
  return ascii_alpha(c) || ascii_digit(c) || c == '_' || c == '$' || c >= 0x80;
}

// SQLite's IdChar: letters, digits, "_", "$" and bytes from 0x80.
constexpr bool lite_ident(uchar c) {
  return ascii_alpha(c) || ascii_digit(c) || c == '_' || c == '$' || c >= 0x80;
}
constexpr bool lite_ident_start(uchar c) {
  return ascii_alpha(c) || c == '_' || c >= 0x80;
}

// ClickHouse: ASCII word characters only.
constexpr bool ch_word(uchar c) {
  return ascii_alpha(c) || ascii_digit(c) || c == '_';
}

// A set of bytes as a table, for the scanning loops.
struct ByteSet {
  bool has[256] = {};
  bool operator[](uchar c) const { return has[c]; }
};
template <class F>
constexpr ByteSet byte_set(F f) {
  ByteSet s;
  for (int c = 0; c < 256; ++c) s.has[c] = f(static_cast<uchar>(c));
  return s;
}
// White space without the vertical tab: PostgreSQL's, and what starts a run of it in SQLite.
constexpr ByteSet kPgSpace =
    byte_set([](uchar c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; });
constexpr ByteSet kAsciiSpace = byte_set([](uchar c) { return ascii_space(c); });
constexpr ByteSet kPgIdentStart = byte_set([](uchar c) { return pg_ident_start(c); });
constexpr ByteSet kPgIdentCont = byte_set([](uchar c) { return pg_ident_cont(c); });
constexpr ByteSet kMyIdent = byte_set([](uchar c) { return my_ident(c); });
constexpr ByteSet kLiteIdent = byte_set([](uchar c) { return lite_ident(c); });
// PostgreSQL letters that start a string or name when a quote or "&" follows (E'', U&'', B'',
// X'', N'').
constexpr ByteSet kPgPrefix = byte_set([](uchar c) {
  return c == 'E' || c == 'e' || c == 'U' || c == 'u' || c == 'B' || c == 'b' || c == 'X' ||
         c == 'x' || c == 'N' || c == 'n';
});

Token make(TokenKind kind, size_t begin, size_t end, bool unterminated = false) {
  Token t;
  t.kind = kind;
  t.begin = begin;
  t.end = end;
  t.unterminated = unterminated;
  return t;
}

// Index of the first `c` at or after `from` (or `s.size()`).
size_t find_byte(std::string_view s, size_t from, char c) {
  const size_t at = s.find(c, from);
  return at == std::string_view::npos ? s.size() : at;
}

// What ends a line comment: PostgreSQL's line feed or carriage return; MySQL's and SQLite's line
// feed or NUL (the end of the server's C string); ClickHouse's line feed.
constexpr ByteSet kPgLineStop = byte_set([](uchar c) { return c == '\n' || c == '\r'; });
constexpr ByteSet kNulLineStop = byte_set([](uchar c) { return c == '\n' || c == '\0'; });
constexpr ByteSet kLineFeed = byte_set([](uchar c) { return c == '\n'; });

// End of a line comment starting at `from`: the first byte in `stops`, not included.
size_t line_end(std::string_view s, size_t from, const ByteSet& stops) {
  const size_t n = s.size();
  size_t i = from;
  while (i < n && !stops[static_cast<uchar>(s[i])]) ++i;
  return i;
}

// A block comment whose "/*" starts at `pos`; `nested` counts inner "/*" (PostgreSQL,
// ClickHouse).
Token block_comment(std::string_view s, size_t pos, bool nested) {
  const size_t n = s.size();
  size_t i = pos + 2;
  int depth = 0;
  while (i < n) {
    if (nested && s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (s[i] == '*' && i + 1 < n && s[i + 1] == '/') {
      i += 2;
      if (depth-- == 0) return make(TokenKind::Comment, pos, i);
    } else {
      ++i;
    }
  }
  return make(TokenKind::Comment, pos, n, true);
}

// A quoted token whose opening `q` is at `open`: a doubled `q` stands for one, and with
// `backslash` a backslash takes the next byte with it. Returns the end (after the closing quote)
// or npos when the text ends first. `stop_at_nul` ends the scan at a NUL byte (SQLite).
size_t quoted_end(std::string_view s, size_t open, char q, bool backslash, bool stop_at_nul) {
  const size_t n = s.size();
  size_t i = open + 1;
  if (!backslash) {
    // Only the quote matters: jump from one to the next.
    while (true) {
      const size_t at = s.find(q, i);
      if (stop_at_nul && s.substr(i, at - i).find('\0') != std::string_view::npos)
        return std::string_view::npos;
      if (at == std::string_view::npos) return at;
      if (at + 1 < n && s[at + 1] == q) {
        i = at + 2;
      } else {
        return at + 1;
      }
    }
  }
  while (i < n) {
    const char c = s[i];
    if (stop_at_nul && c == '\0') return std::string_view::npos;
    if (backslash && c == '\\') {
      if (i + 1 >= n) return std::string_view::npos;
      i += 2;
    } else if (c == q) {
      if (i + 1 < n && s[i + 1] == q) {
        i += 2;
      } else {
        return i + 1;
      }
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

Token quoted(TokenKind kind, std::string_view s, size_t begin, size_t open, char q, bool backslash,
             bool stop_at_nul = false) {
  const size_t end = quoted_end(s, open, q, backslash, stop_at_nul);
  if (end == std::string_view::npos) return make(kind, begin, s.size(), true);
  return make(kind, begin, end);
}

// PostgreSQL's quote continuation after a string that closed just before `from`: horizontal
// white space or "--" comments, a line break, then any white space or "--" comments each ended
// by a line break, then "'". Returns the position of that "'" or npos.
size_t pg_continuation(std::string_view s, size_t from) {
  const size_t n = s.size();
  auto horiz = [](char c) { return c == ' ' || c == '\t' || c == '\f'; };
  auto newline = [](char c) { return c == '\n' || c == '\r'; };
  size_t i = from;
  bool saw_newline = false;
  while (i < n) {
    const char c = s[i];
    if (horiz(c)) {
      ++i;
    } else if (newline(c)) {
      saw_newline = true;
      ++i;
    } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      // A comment before the first line break, or one that a line break ends.
      i = line_end(s, i + 2, kPgLineStop);
      if (i >= n) return std::string_view::npos;
    } else {
      break;
    }
  }
  if (saw_newline && i < n && s[i] == '\'') return i;
  return std::string_view::npos;
}

// A PostgreSQL string whose opening quote is at `open`; `escapes` for E'' strings. A continued
// string keeps its escape rules.
Token pg_string(std::string_view s, size_t begin, size_t open, bool escapes) {
  size_t q = open;
  while (true) {
    const size_t end = quoted_end(s, q, '\'', escapes, false);
    if (end == std::string_view::npos) return make(TokenKind::String, begin, s.size(), true);
    const size_t next = pg_continuation(s, end);
    if (next == std::string_view::npos) return make(TokenKind::String, begin, end);
    q = next;
  }
}

// Length of a PostgreSQL dollar-quote delimiter ("$$" or "$tag$") at `pos`, 0 when none.
size_t pg_dollar_delimiter(std::string_view s, size_t pos) {
  const size_t n = s.size();
  size_t i = pos + 1;
  if (i < n && s[i] == '$') return 2;
  if (i >= n || !pg_ident_start(static_cast<uchar>(s[i]))) return 0;
  while (i < n && pg_tag_cont(static_cast<uchar>(s[i]))) ++i;
  return i < n && s[i] == '$' ? i - pos + 1 : 0;
}

// Digits with an optional fraction and exponent; the ASCII number forms of every dialect.
size_t number_end(std::string_view s, size_t pos) {
  const size_t n = s.size();
  size_t i = pos;
  while (i < n && (ascii_digit(static_cast<uchar>(s[i])) || s[i] == '_')) ++i;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && (ascii_digit(static_cast<uchar>(s[i])) || s[i] == '_')) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < n && ascii_digit(static_cast<uchar>(s[j]))) {
      i = j;
      while (i < n && ascii_digit(static_cast<uchar>(s[i]))) ++i;
    }
  }
  return i;
}

// The byte length of the UTF-8 sequence `seq` if the text has it at `pos`.
bool has_at(std::string_view s, size_t pos, std::string_view seq) {
  return s.substr(pos, seq.size()) == seq;
}

}  // namespace

template <SqlDialect D>
[[gnu::always_inline]] inline size_t Lexer::blank_end(size_t from) const {
  const std::string_view s = s_;
  const size_t n = s.size();
  size_t i = from;
  if constexpr (D == SqlDialect::Postgres) {
    while (i < n && kPgSpace[static_cast<uchar>(s[i])]) ++i;
  } else if constexpr (D == SqlDialect::Sqlite) {
    // A vertical tab goes on a run of white space but does not start one.
    if (i < n && kPgSpace[static_cast<uchar>(s[i])]) {
      ++i;
      while (i < n && kAsciiSpace[static_cast<uchar>(s[i])]) ++i;
    }
  } else if constexpr (D == SqlDialect::MySql) {
    const bool custom = custom_delimiter();
    while (i < n && kAsciiSpace[static_cast<uchar>(s[i])] && !(custom && delimiter_at(i))) ++i;
  } else {
    while (i < n && kAsciiSpace[static_cast<uchar>(s[i])]) ++i;
  }
  return i;
}

template <SqlDialect D>
[[gnu::always_inline]] inline void Lexer::skip_blanks() {
  pos_ = blank_end<D>(pos_);
}

bool Lexer::next(Token& token) {
  if (done_) return false;
  if (pos_ >= s_.size()) {
    done_ = true;
    // An executable comment still open at the end: the server refuses the text, but what it
    // would have read is unknown, so the statement counts as unsure.
    if (in_exec_) {
      in_exec_ = false;
      token = make(TokenKind::ExecClose, s_.size(), s_.size(), true);
      return true;
    }
    return false;
  }
  // Built in place: a copy of the returned token would read back the bytes just written with
  // wider loads, which stalls on every token.
  switch (dialect_) {
    case SqlDialect::Postgres:
      ::new (static_cast<void*>(&token)) Token(postgres());
      break;
    case SqlDialect::MySql:
      ::new (static_cast<void*>(&token)) Token(mysql());
      break;
    case SqlDialect::Sqlite:
      ::new (static_cast<void*>(&token)) Token(sqlite());
      break;
    case SqlDialect::ClickHouse:
      ::new (static_cast<void*>(&token)) Token(clickhouse());
      break;
  }
  pos_ = token.end;
  return true;
}

[[gnu::always_inline]] inline Token Lexer::postgres() {
  const std::string_view s = s_;
  const size_t n = s.size(), p = pos_;
  const auto c = static_cast<uchar>(s[p]);
  const auto at = [&](size_t i) { return i < n ? static_cast<uchar>(s[i]) : uchar{0}; };
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\f':
      return make(TokenKind::Space, p, blank_end<SqlDialect::Postgres>(p));
    case ';':
      return make(TokenKind::Semicolon, p, p + 1);
    case '-':
      if (at(p + 1) == '-') return make(TokenKind::Comment, p, line_end(s, p + 2, kPgLineStop));
      return make(TokenKind::Other, p, p + 1);
    case '/':
      if (at(p + 1) == '*') return block_comment(s, p, /*nested=*/true);
      return make(TokenKind::Other, p, p + 1);
    case '\'':
      return pg_string(s, p, p, false);
    case '"':
      return quoted(TokenKind::QuotedName, s, p, p, '"', false);
    case 'E':
    case 'e':
      if (at(p + 1) == '\'') return pg_string(s, p, p + 1, true);
      break;
    case 'U':
    case 'u':
      if (at(p + 1) == '&') {
        if (at(p + 2) == '\'') return pg_string(s, p, p + 2, false);
        if (at(p + 2) == '"') return quoted(TokenKind::QuotedName, s, p, p + 2, '"', false);
      }
      break;
    // B'…', X'…' and N'…' read like standard strings as far as their extent goes.
    case 'B':
    case 'b':
    case 'X':
    case 'x':
    case 'N':
    case 'n':
      if (at(p + 1) == '\'') return pg_string(s, p, p + 1, false);
      break;
    case '$': {
      if (ascii_digit(at(p + 1))) {
        size_t i = p + 1;
        while (i < n && ascii_digit(static_cast<uchar>(s[i]))) ++i;
        return make(TokenKind::Variable, p, i);
      }
      if (const size_t len = pg_dollar_delimiter(s, p)) {
        const std::string_view delim = s.substr(p, len);
        // Every "$" inside the body is where flex tries a delimiter, so the first occurrence of
        // the opening delimiter closes it.
        const size_t close = s.find(delim, p + len);
        if (close == std::string_view::npos) return make(TokenKind::String, p, n, true);
        return make(TokenKind::String, p, close + len);
      }
      return make(TokenKind::Other, p, p + 1);
    }
    case '.':
      if (ascii_digit(at(p + 1))) return make(TokenKind::Number, p, number_end(s, p));
      return make(TokenKind::Other, p, p + 1);
    default:
      break;
  }
  if (kPgIdentStart[c]) {
    size_t i = p + 1;
    while (i < n && kPgIdentCont[static_cast<uchar>(s[i])]) ++i;
    return make(TokenKind::Word, p, i);
  }
  if (ascii_digit(c)) return make(TokenKind::Number, p, number_end(s, p));
  return make(TokenKind::Other, p, p + 1);
}

[[gnu::always_inline]] inline Token Lexer::mysql() {
  const std::string_view s = s_;
  const size_t n = s.size(), p = pos_;
  const auto c = static_cast<uchar>(s[p]);
  const auto at = [&](size_t i) { return i < n ? static_cast<uchar>(s[i]) : uchar{0}; };
  Token t;
  if (in_exec_ && c == '*' && at(p + 1) == '/') {
    in_exec_ = false;
    return make(TokenKind::ExecClose, p, p + 2);
  }
  const bool custom = custom_delimiter();
  if (custom && delimiter_at(p)) return make(TokenKind::Semicolon, p, p + delimiter_.size());
  if (ascii_space(c)) {
    t = make(TokenKind::Space, p, blank_end<SqlDialect::MySql>(p));
    t.conditional = in_exec_ && exec_ambiguous_;
    return t;
  }
  // "#" and "-- " comments end at a line feed or a NUL byte (the server's C string end).
  if (c == '#') {
    t = make(TokenKind::Comment, p, line_end(s, p + 1, kNulLineStop));
  } else if (c == '-' && at(p + 1) == '-' &&
             (p + 2 >= n || at(p + 2) <= 0x20 || at(p + 2) == 0x7f)) {
    t = make(TokenKind::Comment, p, line_end(s, p + 2, kNulLineStop));
  } else if (c == '/' && at(p + 1) == '*') {
    const bool bang = at(p + 2) == '!';
    const bool maria = at(p + 2) == 'M' && at(p + 3) == '!';
    if (!in_exec_ && (bang || maria)) {
      // The content is code. A version number makes the server skip the comment when it is
      // newer than the server (MariaDB also skips MySQL's 5.7+ versions), and /*M! is code to
      // MariaDB only: then the content is a comment to some servers.
      size_t i = p + (maria ? 4 : 3);
      size_t digits = 0;
      while (digits < 6 && ascii_digit(at(i + digits))) ++digits;
      const bool versioned = digits >= 5;
      if (versioned) i += digits;
      in_exec_ = true;
      exec_ambiguous_ = versioned || maria;
      return make(TokenKind::ExecOpen, p, i);
    }
    // A plain comment (also any comment inside an executable one) ends at the first "*/".
    const size_t close = s.find("*/", p + 2);
    t = close == std::string_view::npos ? make(TokenKind::Comment, p, n, true)
                                        : make(TokenKind::Comment, p, close + 2);
  } else if (c == '\'' || c == '"') {
    t = quoted(TokenKind::String, s, p, p, static_cast<char>(c), true);
  } else if (c == '`') {
    t = quoted(TokenKind::QuotedName, s, p, p, '`', false);
  } else if (c == ';' && !custom) {
    t = make(TokenKind::Semicolon, p, p + 1);
  } else if (my_ident(c)) {
    size_t i = p + 1;
    while (i < n && kMyIdent[static_cast<uchar>(s[i])] && !(custom && delimiter_at(i))) ++i;
    bool digits_only = true;
    for (size_t k = p; k < i && digits_only; ++k)
      digits_only = ascii_digit(static_cast<uchar>(s[k]));
    t = make(digits_only ? TokenKind::Number : TokenKind::Word, p, i);
  } else {
    t = make(TokenKind::Other, p, p + 1);
  }
  t.conditional = in_exec_ && exec_ambiguous_;
  if (is_noise(t.kind)) t.ambiguous = t.conditional;
  return t;
}

bool Lexer::delimiter_at(size_t i) const {
  return s_.size() - i >= delimiter_.size() &&
         text::iequals_ascii(s_.substr(i, delimiter_.size()), delimiter_);
}

[[gnu::always_inline]] inline Token Lexer::sqlite() {
  const std::string_view s = s_;
  const size_t n = s.size(), p = pos_;
  const auto c = static_cast<uchar>(s[p]);
  const auto at = [&](size_t i) { return i < n ? static_cast<uchar>(s[i]) : uchar{0}; };
  if (kPgSpace[c]) return make(TokenKind::Space, p, blank_end<SqlDialect::Sqlite>(p));
  if (c == 0xEF && at(p + 1) == 0xBB && at(p + 2) == 0xBF) return make(TokenKind::Space, p, p + 3);
  if (c == '-' && at(p + 1) == '-')
    return make(TokenKind::Comment, p, line_end(s, p + 2, kNulLineStop));
  if (c == '/' && at(p + 1) == '*' && p + 2 < n) {
    // SQLite itself accepts an unclosed comment at the end; it still counts as unsure here.
    const size_t close = s.find("*/", p + 2);
    if (close == std::string_view::npos) return make(TokenKind::Comment, p, n, true);
    return make(TokenKind::Comment, p, close + 2);
  }
  if (c == '\'') return quoted(TokenKind::String, s, p, p, '\'', false, true);
  if (c == '"' || c == '`')
    return quoted(TokenKind::QuotedName, s, p, p, static_cast<char>(c), false, true);
  if (c == '[') {
    size_t i = p + 1;
    while (i < n && s[i] != ']' && s[i] != '\0') ++i;
    if (i >= n || s[i] != ']') return make(TokenKind::QuotedName, p, i, true);
    return make(TokenKind::QuotedName, p, i + 1);
  }
  if (c == '?') {
    size_t i = p + 1;
    while (i < n && ascii_digit(static_cast<uchar>(s[i]))) ++i;
    return make(TokenKind::Variable, p, i);
  }
  if (c == '$' || c == '@' || c == ':' || c == '#') {
    // $name, @name, :name, #name; a Tcl-style suffix "(…)" runs to ")" without white space,
    // and "::" may join name parts.
    size_t i = p + 1, letters = 0;
    while (i < n) {
      const auto d = static_cast<uchar>(s[i]);
      if (lite_ident(d)) {
        ++letters;
        ++i;
      } else if (d == '(' && letters > 0) {
        do {
          ++i;
        } while (i < n && s[i] != '\0' && !ascii_space(static_cast<uchar>(s[i])) && s[i] != ')');
        if (i < n && s[i] == ')') ++i;
        break;
      } else if (d == ':' && at(i + 1) == ':') {
        i += 2;
      } else {
        break;
      }
    }
    return make(letters > 0 ? TokenKind::Variable : TokenKind::Other, p, letters > 0 ? i : p + 1);
  }
  if (ascii_digit(c) || (c == '.' && ascii_digit(at(p + 1)))) {
    size_t i;
    if (c == '0' && (at(p + 1) == 'x' || at(p + 1) == 'X') && hex_digit(at(p + 2))) {
      i = p + 3;
      while (i < n && (hex_digit(static_cast<uchar>(s[i])) || s[i] == '_')) ++i;
    } else {
      i = number_end(s, p);
    }
    while (i < n && lite_ident(static_cast<uchar>(s[i]))) ++i;  // an illegal token, but one
    return make(TokenKind::Number, p, i);
  }
  if (lite_ident_start(c)) {
    size_t i = p + 1;
    while (i < n && lite_ident(static_cast<uchar>(s[i]))) ++i;
    return make(TokenKind::Word, p, i);
  }
  if (c == ';') return make(TokenKind::Semicolon, p, p + 1);
  return make(TokenKind::Other, p, p + 1);
}

[[gnu::always_inline]] inline Token Lexer::clickhouse() {
  const std::string_view s = s_;
  const size_t n = s.size(), p = pos_;
  const auto c = static_cast<uchar>(s[p]);
  const auto at = [&](size_t i) { return i < n ? static_cast<uchar>(s[i]) : uchar{0}; };
  if (ascii_space(c)) return make(TokenKind::Space, p, blank_end<SqlDialect::ClickHouse>(p));
  if (ascii_digit(c)) {
    size_t i = number_end(s, p);
    if (i < n && (ch_word(static_cast<uchar>(s[i])) || s[i] == '$')) {
      while (i < n && (ch_word(static_cast<uchar>(s[i])) || s[i] == '$')) ++i;
      return make(TokenKind::Word, p, i);
    }
    return make(TokenKind::Number, p, i);
  }
  if (c == '\'') return quoted(TokenKind::String, s, p, p, '\'', true);
  if (c == '"' || c == '`')
    return quoted(TokenKind::QuotedName, s, p, p, static_cast<char>(c), true);
  if ((c == '-' && at(p + 1) == '-') || (c == '/' && at(p + 1) == '/'))
    return make(TokenKind::Comment, p, line_end(s, p + 2, kLineFeed));
  if (c == '#' && (at(p + 1) == ' ' || at(p + 1) == '!'))
    return make(TokenKind::Comment, p, line_end(s, p + 2, kLineFeed));
  if (c == '/' && at(p + 1) == '*') {
    Token t = block_comment(s, p, /*nested=*/false);
    // A newer server nests comments and ends this one later: the text after the first "*/"
    // may be code or comment.
    if (s.substr(p + 2, t.end - p - 2).find("/*") != std::string_view::npos) t.ambiguous = true;
    return t;
  }
  if (c == ';') return make(TokenKind::Semicolon, p, p + 1);
  if (c == '$') {
    // A heredoc needs its closing delimiter somewhere after it; otherwise "$" is a name
    // character or a sign of its own.
    const size_t tag_end = find_byte(s, p + 1, '$');
    if (tag_end < n) {
      bool valid = true;
      for (size_t k = p + 1; k < tag_end && valid; ++k) valid = ch_word(static_cast<uchar>(s[k]));
      if (valid) {
        const std::string_view delim = s.substr(p, tag_end + 1 - p);
        const size_t close = heredoc_close(delim, tag_end + 1);
        if (close != std::string_view::npos)
          return make(TokenKind::String, p, close + delim.size());
      }
    }
    if (!ch_word(at(p + 1))) return make(TokenKind::Other, p, p + 1);
  }
  const char upper = text::ascii_upper(static_cast<char>(c));
  if ((upper == 'X' || upper == 'B') && at(p + 1) == '\'') {
    const bool hex = upper == 'X';
    size_t i = p + 2;
    while (i < n && (hex ? hex_digit(static_cast<uchar>(s[i])) : (s[i] == '0' || s[i] == '1'))) ++i;
    if (i >= n || s[i] != '\'') return make(TokenKind::String, p, n, true);
    return make(TokenKind::String, p, i + 1);
  }
  if (ch_word(c) || c == '$') {
    size_t i = p + 1;
    while (i < n && (ch_word(static_cast<uchar>(s[i])) || s[i] == '$')) ++i;
    return make(TokenKind::Word, p, i);
  }
  // ‘string’ and “name”: no escapes, they end at the closing Unicode quote.
  static constexpr std::string_view kLsquo = "\xE2\x80\x98", kRsquo = "\xE2\x80\x99";
  static constexpr std::string_view kLdquo = "\xE2\x80\x9C", kRdquo = "\xE2\x80\x9D";
  if (has_at(s, p, kLsquo) || has_at(s, p, kLdquo)) {
    const bool str = has_at(s, p, kLsquo);
    const size_t close = s.find(str ? kRsquo : kRdquo, p + 3);
    const TokenKind kind = str ? TokenKind::String : TokenKind::QuotedName;
    if (close == std::string_view::npos) return make(kind, p, n, true);
    return make(kind, p, close + 3);
  }
  // Unicode white space (copied from word processors) is white space; any other character is
  // an error token of its own.
  auto [cp, len] = text::decode_utf8(s, p);
  if (c >= 0x80 && text::is_unicode_space(cp)) {
    size_t i = p + len;
    while (i < n) {
      auto [cp2, len2] = text::decode_utf8(s, i);
      if (!text::is_unicode_space(cp2)) break;
      i += len2;
    }
    return make(TokenKind::Space, p, i);
  }
  return make(TokenKind::Other, p, p + len);
}

template <SqlDialect D>
[[gnu::always_inline]] inline bool Lexer::next_of(Token& token) {
  if (done_ || pos_ >= s_.size()) return next(token);
  if constexpr (D == SqlDialect::Postgres) ::new (static_cast<void*>(&token)) Token(postgres());
  if constexpr (D == SqlDialect::MySql) ::new (static_cast<void*>(&token)) Token(mysql());
  if constexpr (D == SqlDialect::Sqlite) ::new (static_cast<void*>(&token)) Token(sqlite());
  if constexpr (D == SqlDialect::ClickHouse) ::new (static_cast<void*>(&token)) Token(clickhouse());
  pos_ = token.end;
  return true;
}

size_t Lexer::heredoc_close(std::string_view delim, size_t from) {
  if (!heredocs_indexed_) {
    heredocs_indexed_ = true;
    // Every occurrence of a delimiter starts at a "$" and runs to the next "$".
    for (size_t k = s_.find('$'); k != std::string_view::npos;) {
      const size_t next = s_.find('$', k + 1);
      if (next == std::string_view::npos) break;
      bool word = true;
      for (size_t j = k + 1; j < next && word; ++j) word = ch_word(static_cast<uchar>(s_[j]));
      if (word) heredocs_[s_.substr(k, next + 1 - k)].push_back(k);
      k = next;
    }
  }
  const auto it = heredocs_.find(delim);
  if (it == heredocs_.end()) return std::string_view::npos;
  const auto at = std::lower_bound(it->second.begin(), it->second.end(), from);
  return at == it->second.end() ? std::string_view::npos : *at;
}

namespace {

// sqlite3_complete's machine: a ";" ends a statement unless it lies inside the body of
// CREATE [TEMP] TRIGGER … BEGIN … END, which ends only at ";END;".
enum : uint8_t { kSemi, kWs, kOther, kExplain, kCreate, kTemp, kTrigger, kEnd };
constexpr uint8_t kTriggerTrans[8][8] = {
    /* INVALID */ {1, 0, 2, 3, 4, 2, 2, 2},
    /* START   */ {1, 1, 2, 3, 4, 2, 2, 2},
    /* NORMAL  */ {1, 2, 2, 2, 2, 2, 2, 2},
    /* EXPLAIN */ {1, 3, 3, 2, 4, 2, 2, 2},
    /* CREATE  */ {1, 4, 2, 2, 2, 4, 5, 2},
    /* TRIGGER */ {6, 5, 5, 5, 5, 5, 5, 5},
    /* SEMI    */ {6, 6, 5, 5, 5, 5, 5, 7},
    /* END     */ {1, 7, 5, 5, 5, 5, 5, 5},
};

bool word_is(std::string_view w, std::string_view upper) {
  return text::iequals_ascii(w, upper);
}

uint8_t trigger_token(std::string_view s, const Token& t) {
  switch (t.kind) {
    case TokenKind::Semicolon:
      return kSemi;
    case TokenKind::Space:
    case TokenKind::Comment:
      return kWs;
    case TokenKind::Word: {
      const std::string_view w = t.text(s);
      if (word_is(w, "CREATE")) return kCreate;
      if (word_is(w, "TRIGGER")) return kTrigger;
      if (word_is(w, "TEMP") || word_is(w, "TEMPORARY")) return kTemp;
      if (word_is(w, "END")) return kEnd;
      if (word_is(w, "EXPLAIN")) return kExplain;
      return kOther;
    }
    default:
      return kOther;
  }
}

}  // namespace

namespace {

// psql's rule for PostgreSQL: a ";" ends a statement outside parentheses and outside the
// BEGIN … END body of CREATE [OR REPLACE] FUNCTION|PROCEDURE (CASE … END counted inside it).
class PgCutter {
 public:
  void reset() { *this = PgCutter(); }
  // Whether a ";" here ends the statement.
  bool ends() const { return parens_ == 0 && begins_ == 0; }
  void token(std::string_view s, const Token& t) {
    if (t.kind == TokenKind::Other) {
      if (s[t.begin] == '(') ++parens_;
      if (s[t.begin] == ')' && parens_ > 0) --parens_;
      return;
    }
    if (t.kind != TokenKind::Word) return;
    const std::string_view w(s.data() + t.begin, t.end - t.begin);
    if (words_ < kHead) head_[words_] = head_letter(w);
    ++words_;
    const bool routine =
        head_[0] == 'C' &&
        (head_[1] == 'F' || head_[1] == 'P' ||
         (head_[1] == 'O' && head_[2] == 'R' && (head_[3] == 'F' || head_[3] == 'P')));
    if (!routine || parens_ != 0) return;
    if (word_is(w, "BEGIN")) {
      ++begins_;
    } else if (word_is(w, "CASE")) {
      if (begins_ >= 1) ++begins_;
    } else if (word_is(w, "END")) {
      if (begins_ > 0) --begins_;
    }
  }

 private:
  // The first letter of the word when it is one of CREATE, FUNCTION, PROCEDURE, OR, REPLACE.
  static char head_letter(std::string_view w) {
    std::string_view key;
    switch (w.size()) {
      case 2:
        key = "OR";
        break;
      case 6:
        key = "CREATE";
        break;
      case 7:
        key = "REPLACE";
        break;
      case 8:
        key = "FUNCTION";
        break;
      case 9:
        key = "PROCEDURE";
        break;
      default:
        return 0;
    }
    return word_is(w, key) ? key[0] : 0;  // NOLINT(bugprone-narrowing-conversions): no letter
  }

  static constexpr size_t kHead = 4;
  char head_[kHead] = {};
  size_t words_ = 0;
  int parens_ = 0;
  int begins_ = 0;
};

// MySQL/MariaDB: a ";" ends a statement except inside a compound body: that of CREATE
// PROCEDURE|FUNCTION|TRIGGER|EVENT, or an anonymous block (BEGIN NOT ATOMIC, a label, or IF,
// CASE, LOOP, WHILE, REPEAT, FOR at the start). Inside it BEGIN and CASE always open a level,
// IF, LOOP, WHILE, REPEAT and FOR open one where a statement starts, and END closes one (the
// word after END, as in END IF, belongs to it).
class MyCutter {
 public:
  void reset() { *this = MyCutter(); }
  bool ends() const { return !compound_ || depth_ == 0; }
  void token(std::string_view s, const Token& t) {
    if (!is_significant(t.kind)) return;
    const size_t index = count_++;
    const bool word = t.kind == TokenKind::Word;
    const std::string_view w = word ? t.text(s) : std::string_view();
    if (index == 0 && word) {
      if (word_is(w, "CREATE")) routine_head_ = true;
      if (word_is(w, "BEGIN")) {
        pending_begin_ = true;  // a block only when NOT ATOMIC follows
        return;
      }
    }
    if (index == 1 && pending_begin_) {
      pending_begin_ = false;
      if (word && word_is(w, "NOT")) {
        compound_ = true;
        depth_ = 1;
      }
      return;
    }
    if (index == 1 && t.kind == TokenKind::Other && s[t.begin] == ':') compound_ = true;
    if (routine_head_ && !compound_ && index < 16 && word &&
        (word_is(w, "PROCEDURE") || word_is(w, "FUNCTION") || word_is(w, "TRIGGER") ||
         word_is(w, "EVENT")))
      compound_ = true;
    if (index == 0 && word &&
        (word_is(w, "IF") || word_is(w, "CASE") || word_is(w, "LOOP") || word_is(w, "WHILE") ||
         word_is(w, "REPEAT") || word_is(w, "FOR")))
      compound_ = true;
    if (!compound_) return;
    if (t.kind == TokenKind::Semicolon) {
      start_ = true;
      after_end_ = false;
      return;
    }
    if (t.kind == TokenKind::Other) {
      after_end_ = false;
      start_ = s[t.begin] == ':';  // after a label
      return;
    }
    if (!word) {
      after_end_ = false;
      start_ = false;
      return;
    }
    const bool closer_word = word_is(w, "IF") || word_is(w, "CASE") || word_is(w, "LOOP") ||
                             word_is(w, "WHILE") || word_is(w, "REPEAT") || word_is(w, "FOR");
    if (after_end_ && closer_word) {
      after_end_ = false;
      start_ = false;
      return;
    }
    after_end_ = false;
    const bool at_start = start_;
    start_ = false;
    if (word_is(w, "BEGIN")) {
      ++depth_;
      start_ = true;
    } else if (word_is(w, "CASE")) {
      ++depth_;
    } else if (at_start && closer_word) {
      ++depth_;
      start_ = word_is(w, "LOOP") || word_is(w, "REPEAT");
    } else if (word_is(w, "END")) {
      if (depth_ > 0) --depth_;
      after_end_ = true;
    } else if (word_is(w, "THEN") || word_is(w, "ELSE") || word_is(w, "DO") ||
               word_is(w, "ATOMIC")) {
      start_ = true;
    } else if (word_is(w, "ROW") && previous_each_) {
      start_ = true;  // FOR EACH ROW: the trigger's body follows
    }
    previous_each_ = word_is(w, "EACH");
  }

 private:
  size_t count_ = 0;
  bool routine_head_ = false;
  bool pending_begin_ = false;
  bool compound_ = false;
  int depth_ = 0;
  bool start_ = true;
  bool after_end_ = false;
  bool previous_each_ = false;
};

}  // namespace

bool StatementReader::delimiter_line(const Token& t) {
  // At the start of a line, with nothing but white space before it on that line.
  size_t k = t.begin;
  while (k > 0 && (s_[k - 1] == ' ' || s_[k - 1] == '\t')) --k;
  if (k > 0 && s_[k - 1] != '\n') return false;
  const size_t n = s_.size();
  size_t i = t.end;
  if (i >= n || (s_[i] != ' ' && s_[i] != '\t')) return false;
  while (i < n && (s_[i] == ' ' || s_[i] == '\t')) ++i;
  size_t arg_begin = i, arg_end = i;
  if (i < n && (s_[i] == '\'' || s_[i] == '"' || s_[i] == '`')) {
    const size_t close = s_.find(s_[i], i + 1);
    const size_t eol = s_.find('\n', i);
    if (close == std::string_view::npos || (eol != std::string_view::npos && close > eol))
      return false;
    arg_begin = i + 1;
    arg_end = close;
  } else {
    while (arg_end < n && !ascii_space(static_cast<uchar>(s_[arg_end]))) ++arg_end;
  }
  const std::string_view arg = s_.substr(arg_begin, arg_end - arg_begin);
  // The client refuses an empty delimiter and one holding a backslash.
  if (arg.empty() || arg.find('\\') != std::string_view::npos) return false;
  size_t line_end = s_.find('\n', arg_end);
  line_end = line_end == std::string_view::npos ? n : line_end + 1;
  lexer_.set_delimiter(arg);
  lexer_.seek(line_end);
  start_ = line_end;
  return true;
}

template <SqlDialect D>
bool StatementReader::read(size_t& begin, size_t& end, std::vector<Token>& tokens) {
  PgCutter pg;
  MyCutter my;
  while (!done_) {
    tokens.clear();
    begin = start_;
    exact_ =
        !(D == SqlDialect::MySql && (lexer_.in_executable_comment() || lexer_.custom_delimiter()));
    uint8_t trigger_state = 1;  // START
    bool code = false;
    bool ended = false;
    pg.reset();
    my.reset();
    // MySQL: the first ";" a compound body held, with the lexer and the tokens as they stood
    // there. A body that never closes is cut there after all, and the rest of the text at every
    // ";", as the client, which knows no bodies, cuts it.
    std::optional<Lexer> held_lexer;
    Token held;
    size_t held_tokens = 0;
    Token t;
    while (true) {
      lexer_.skip_blanks<D>();
      if (!lexer_.next_of<D>(t)) break;
      if (D == SqlDialect::MySql && !code && t.kind == TokenKind::Word &&
          word_is(t.text(s_), "DELIMITER") && delimiter_line(t)) {
        // The directive and the comments before it are no statement.
        tokens.clear();
        begin = start_;
        exact_ = false;
        continue;
      }
      bool cut = t.kind == TokenKind::Semicolon;
      if constexpr (D == SqlDialect::Sqlite) {
        trigger_state = kTriggerTrans[trigger_state][trigger_token(s_, t)];
        cut = cut && trigger_state == 1;
      } else if constexpr (D == SqlDialect::Postgres) {
        cut = cut && pg.ends();
        if (!cut) pg.token(s_, t);
      } else if constexpr (D == SqlDialect::MySql) {
        if (!lexer_.custom_delimiter() && !client_cuts_) {
          if (cut && !my.ends() && !held_lexer) {
            held_lexer = lexer_;
            held = t;
            held_tokens = tokens.size();
          }
          cut = cut && my.ends();
          if (!cut) my.token(s_, t);
        }
      }
      if (cut) {
        end = t.begin;
        start_ = t.end;
        ended = true;
        // Read alone, an executable comment left open here would end at the text's end.
        if (lexer_.in_executable_comment()) exact_ = false;
        break;
      }
      code = code || is_significant(t.kind);
      if (t.kind != TokenKind::Space) tokens.push_back(t);
    }
    if (!ended && D == SqlDialect::MySql && held_lexer && !my.ends()) {
      lexer_ = std::move(*held_lexer);
      tokens.resize(held_tokens);
      end = held.begin;
      start_ = held.end;
      ended = true;
      client_cuts_ = true;
      if (lexer_.in_executable_comment()) exact_ = false;
    }
    if (!ended) {
      end = s_.size();
      done_ = true;
    }
    // The empty marker of an executable comment left open at the text's end lies past any
    // white space there; read alone, the statement ends the comment at its own end.
    while (!tokens.empty() && tokens.back().begin == tokens.back().end) {
      tokens.pop_back();
      exact_ = false;
    }
    // Without the white space around it; a statement of white space only is none.
    if (tokens.empty()) continue;
    extent_begin_ = begin;
    extent_end_ = end;
    begin = tokens.front().begin;
    end = tokens.back().end;
    if (D == SqlDialect::MySql && end - begin >= 2 && s_.substr(end - 2, 2) == "--") exact_ = false;
    return true;
  }
  return false;
}

bool StatementReader::next(size_t& begin, size_t& end, std::vector<Token>& tokens) {
  switch (dialect_) {
    case SqlDialect::Postgres:
      return read<SqlDialect::Postgres>(begin, end, tokens);
    case SqlDialect::MySql:
      return read<SqlDialect::MySql>(begin, end, tokens);
    case SqlDialect::Sqlite:
      return read<SqlDialect::Sqlite>(begin, end, tokens);
    case SqlDialect::ClickHouse:
      return read<SqlDialect::ClickHouse>(begin, end, tokens);
  }
  return false;
}

}  // namespace quorvane::sql
