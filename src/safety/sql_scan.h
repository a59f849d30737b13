#pragma once
// The quoting scanner shared by split_sql_statements and strip_noise: it walks the bytes of
// SQL text and reports, for every run it consumes, whether the run belongs to a comment, a
// quoted string or name, or a dollar-quoted body ("noise"). Every delimiter is ASCII and no
// byte of a multi-byte UTF-8 character is ASCII, so walking bytes never splits a character.

#include <cstddef>
#include <string_view>

namespace quorvane::sqlscan {

struct Rules {
  bool backslash_escapes = false;  // in single-quoted strings (MySQL, ClickHouse, JavaScript)
  bool slash_line_comments = false;  // "//" starts a line comment
  bool hash_line_comments = false;   // "#" starts a line comment (MySQL)
};

inline bool is_tag_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
inline bool is_tag_char(unsigned char c) { return is_tag_start(c) || (c >= '0' && c <= '9'); }

// Length of the dollar-quote opener at s[i] == '$' ("$$" or "$tag$"), 0 when there is none.
// A tagged opener directly after a word character is part of a name such as a$b$.
inline size_t dollar_opener(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return 0;
  if (s[i + 1] == '$') return 2;
  if (i > 0 && (is_tag_char(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '$')) return 0;
  size_t j = i + 1;
  if (!is_tag_start(static_cast<unsigned char>(s[j]))) return 0;
  while (j < s.size() && is_tag_char(static_cast<unsigned char>(s[j]))) ++j;
  if (j < s.size() && s[j] == '$') return j - i + 1;
  return 0;
}

// Calls visit(pos, len, noise) for consecutive runs covering the whole text. An unterminated
// quote or comment makes the rest of the text noise.
template <class Visit>
void scan(std::string_view s, Rules rules, Visit&& visit) {
  enum class State { Normal, LineComment, BlockComment, Single, Double, Back, Dollar };
  State st = State::Normal;
  std::string_view closer;  // of the dollar-quoted body: "$$" or "$tag$"
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    const bool two = i + 1 < n;
    const char d = two ? s[i + 1] : '\0';
    switch (st) {
      case State::Normal:
        if (two && c == '-' && d == '-') {
          visit(i, 2, true), i += 2, st = State::LineComment;
        } else if (two && rules.slash_line_comments && c == '/' && d == '/') {
          visit(i, 2, true), i += 2, st = State::LineComment;
        } else if (rules.hash_line_comments && c == '#') {
          visit(i, 1, true), ++i, st = State::LineComment;
        } else if (two && c == '/' && d == '*') {
          visit(i, 2, true), i += 2, st = State::BlockComment;
        } else if (c == '\'') {
          visit(i, 1, true), ++i, st = State::Single;
        } else if (c == '"') {
          visit(i, 1, true), ++i, st = State::Double;
        } else if (c == '`') {
          visit(i, 1, true), ++i, st = State::Back;
        } else if (size_t len = c == '$' ? dollar_opener(s, i) : 0) {
          closer = s.substr(i, len);
          visit(i, len, true), i += len, st = State::Dollar;
        } else {
          visit(i, 1, false), ++i;
        }
        break;
      case State::LineComment:
        if (c == '\n') st = State::Normal;
        visit(i, 1, true), ++i;
        break;
      case State::BlockComment:
        if (two && c == '*' && d == '/') {
          visit(i, 2, true), i += 2, st = State::Normal;
        } else {
          visit(i, 1, true), ++i;
        }
        break;
      case State::Single:
        if (two && c == '\'' && d == '\'') {
          visit(i, 2, true), i += 2;
        } else if (two && rules.backslash_escapes && c == '\\') {
          visit(i, 2, true), i += 2;
        } else {
          if (c == '\'') st = State::Normal;
          visit(i, 1, true), ++i;
        }
        break;
      case State::Double:
        if (two && c == '"' && d == '"') {
          visit(i, 2, true), i += 2;
        } else {
          if (c == '"') st = State::Normal;
          visit(i, 1, true), ++i;
        }
        break;
      case State::Back:
        if (c == '`') st = State::Normal;
        visit(i, 1, true), ++i;
        break;
      case State::Dollar:
        if (c == '$' && s.substr(i, closer.size()) == closer) {
          visit(i, closer.size(), true), i += closer.size(), st = State::Normal;
        } else {
          visit(i, 1, true), ++i;
        }
        break;
    }
  }
}

}  // namespace quorvane::sqlscan
