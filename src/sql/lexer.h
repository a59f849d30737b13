#pragma once
// The lexical scanner of each SQL dialect, and the statement cutting built on it.
//
// This is the one place that decides which bytes of a statement text are code and which belong
// to a comment, a quoted string or name, or a dollar-quoted body. split_sql_statements
// (sql_util.h), strip_noise and the statement risk check (safety/risk.h) all read text through
// it, so what the risk check blanks as a quote is exactly what the splitter keeps together. Each
// dialect follows its engine's own lexer:
//
// - PostgreSQL (scan.l): '' strings without escapes; E'' strings with backslash escapes; U&''
//   strings and U&"" names; a string continued on the next line ('a' <newline> 'b') keeps the
//   escape rules of its first part; dollar quotes ($$ or $tag$) only where a token may start, so
//   a$$ is a name; nested block comments; "--" comments end at a line feed or carriage return.
// - MySQL/MariaDB (sql_lex.cc): '' and "" strings with backslash escapes and doubled quotes;
//   backtick names; "#" comments; "--" starts a comment only before white space, a control
//   character or the end; block comments do not nest; executable comments (/*! … */, /*!NNNNN
//   … */, /*M! … */) are code, only their markers are noise.
// - SQLite (tokenize.c): '' strings, "" and `` names with doubled quotes and no escapes, [names]
//   ending at the first "]"; variables $name(…) whose parenthesised suffix may hold anything but
//   white space; "--" and block comments, no others.
// - ClickHouse (Lexer.cpp): '' strings, "" and `` names, all with backslash escapes and doubled
//   quotes; "--", "//" and "# " comments; heredocs $tag$…$tag$. Block comments end at the first
//   "*/" as in the 18.x servers; newer ones nest them, so a block comment holding "/*" is marked
//   ambiguous: the two readings end it at different places.
//
// The connection must read text the way the lexer does: the MySQL connector takes the
// lexer-changing modes (ANSI_QUOTES, NO_BACKSLASH_ESCAPES) out of sql_mode at connect, and the
// risk check counts any statement that changes them again (sql_mode, standard_conforming_strings,
// client character sets) as mutating.
//
// White space is exactly what the engine's own lexer skips (PostgreSQL and SQLite: no vertical
// tab; MySQL and ClickHouse: ASCII white space; ClickHouse also Unicode white space). Anything
// else, U+00A0 included, is part of a token, as the server reads it. Statements are trimmed of
// those blanks and nothing else, so the piece a connector sends is the piece the risk check read.
//
// Byte-oriented and linear: every delimiter is ASCII (ClickHouse's Unicode quotes aside, which
// are matched as whole UTF-8 sequences), so a multi-byte character is never cut in two. Pure;
// any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvane {

// The SQL dialect of an engine's text.
enum class SqlDialect { Postgres, MySql, Sqlite, ClickHouse };

}  // namespace quorvane

namespace quorvane::sql {

enum class TokenKind : uint8_t {
  Space,       // white space
  Comment,     // a line or block comment
  ExecOpen,    // MySQL: the opening marker of an executable comment ("/*!", "/*!50001 ", "/*M!")
  ExecClose,   // MySQL: the "*/" that ends an executable comment
  Word,        // a keyword or an unquoted name
  QuotedName,  // "name", `name`, [name], U&"name", “name”
  String,      // any string literal: '…', E'…', X'…', $tag$…$tag$, ‘…’
  Number,
  Variable,  // $1, ?1, :name, @name, $name(…) (the SQLite and PostgreSQL parameter forms)
  Semicolon,
  Other,  // any other character (operators, punctuation, bytes the dialect does not know)
};

// The offsets come first so that the kind and flags share one word: a statement's tokens are
// kept in a vector, 24 bytes each.
struct Token {
  size_t begin = 0;  // byte offsets into the text
  size_t end = 0;
  TokenKind kind = TokenKind::Other;
  // A quote or comment still open at the end of the text (it swallowed the rest).
  bool unterminated = false;
  // MySQL: a string, name or comment inside a versioned (/*!NNNNN) or MariaDB (/*M!) executable
  // comment. A server that skips such a comment reads its end elsewhere than one that runs it,
  // so the text after it may be code or not depending on the server. ClickHouse: a block comment
  // holding "/*", which servers that nest comments end later.
  bool ambiguous = false;
  // MySQL: any token inside a versioned or MariaDB executable comment: code to some servers,
  // comment to others.
  bool conditional = false;

  std::string_view text(std::string_view s) const { return s.substr(begin, end - begin); }
};

// Comments, executable-comment markers, strings and quoted names: what strip_noise blanks.
inline bool is_noise(TokenKind kind) {
  return kind == TokenKind::Comment || kind == TokenKind::ExecOpen ||
         kind == TokenKind::ExecClose || kind == TokenKind::String || kind == TokenKind::QuotedName;
}
// Not white space, comments or executable-comment markers: the tokens the grammar sees.
inline bool is_significant(TokenKind kind) {
  return kind != TokenKind::Space && kind != TokenKind::Comment && kind != TokenKind::ExecOpen &&
         kind != TokenKind::ExecClose;
}

// Cuts a text into tokens, left to right. Every byte of the text belongs to exactly one token.
class Lexer {
 public:
  Lexer(std::string_view text, SqlDialect dialect) : s_(text), dialect_(dialect) {}

  // The next token; false at the end of the text.
  bool next(Token& token);

  // MySQL: statements end at `delimiter` (the client's DELIMITER command) wherever a token could
  // start or a name continue; a ";" is then an ordinary character. Empty means ";".
  void set_delimiter(std::string_view delimiter) { delimiter_ = delimiter; }
  bool custom_delimiter() const { return !delimiter_.empty() && delimiter_ != ";"; }
  // Moves past the white space at the current position: what next() would return as one Space
  // token (the Unicode white space of ClickHouse and SQLite's byte-order mark aside, which stay
  // tokens). The statement reader has no use for white space tokens.
  template <SqlDialect D>
  void skip_blanks();
  // Goes on from byte `pos` (a token boundary) in the normal state.
  void seek(size_t pos) {
    pos_ = pos;
    in_exec_ = false;
    done_ = false;
  }
  // MySQL: inside an executable comment (its content is code).
  bool in_executable_comment() const { return in_exec_; }

  // next() for a dialect known where it is called (the statement reader's loop).
  template <SqlDialect D>
  bool next_of(Token& token);

 private:
  Token postgres();
  Token mysql();
  Token sqlite();
  Token clickhouse();

  // The end of the ASCII white space at `from` (`from` when there is none); a Space token of the
  // dialect is exactly such a run.
  template <SqlDialect D>
  size_t blank_end(size_t from) const;
  // ClickHouse: where the heredoc delimiter `delim` next occurs after `from` (npos if never).
  size_t heredoc_close(std::string_view delim, size_t from);
  // MySQL: the custom delimiter starts at `i`.
  bool delimiter_at(size_t i) const;

  std::string_view s_;
  SqlDialect dialect_;
  size_t pos_ = 0;
  bool in_exec_ = false;         // MySQL: inside an executable comment
  bool exec_ambiguous_ = false;  // …whose extent depends on the server (versioned or /*M!)
  bool done_ = false;
  // ClickHouse: the positions of every "$word$" of the text by delimiter, built on first use,
  // so that many heredoc openers without a closer cost one pass, not one pass each.
  std::unordered_map<std::string_view, std::vector<size_t>> heredocs_;
  bool heredocs_indexed_ = false;
  std::string delimiter_;
};

// Cuts a text into the statements the engine's own client would send one by one:
// - at the ";" (MySQL: the current delimiter) the lexer sees outside quotes and comments;
// - PostgreSQL, as psql: not inside parentheses, nor inside the BEGIN … END body of CREATE
//   [OR REPLACE] FUNCTION|PROCEDURE (BEGIN ATOMIC, with CASE … END inside);
// - MySQL/MariaDB: not inside the compound body of CREATE PROCEDURE|FUNCTION|TRIGGER|EVENT or of
//   an anonymous block (BEGIN NOT ATOMIC, IF, CASE, LOOP, WHILE, REPEAT, FOR … END), and a
//   "DELIMITER x" line at a statement's start changes the delimiter as the mariadb client does
//   (the line itself is no statement); once a body never closes, nothing is kept whole: from
//   that statement on the text is cut at every ";" (or delimiter), as the client, which knows
//   no bodies, cuts it;
// - SQLite, as sqlite3_complete: not inside CREATE TRIGGER … BEGIN … END.
class StatementReader {
 public:
  StatementReader(std::string_view text, SqlDialect dialect)
      : s_(text), dialect_(dialect), lexer_(text, dialect) {}

  // The next statement that holds more than white space: the byte range [begin, end) of its
  // text without the delimiter that ends it and without the white space around it, and its
  // tokens other than white space, in order. False once the text is exhausted.
  bool next(size_t& begin, size_t& end, std::vector<Token>& tokens);

  // Whether the tokens of the last statement are exactly those its text gives when read on its
  // own (as the connector sends it). Not so for MySQL after a DELIMITER change, inside an
  // executable comment that spans a ";", or for a statement ending in "--".
  bool exact() const { return exact_; }

  // The extent of the last statement before trimming: from just after the delimiter (or the
  // DELIMITER line) that precedes it to the first byte of the delimiter that ends it, or the
  // text's end for the last. Delimiters that end blank pieces count as preceding it. What lies
  // between one statement's extent and the next is its delimiter, blank pieces and DELIMITER
  // lines.
  size_t extent_begin() const { return extent_begin_; }
  size_t extent_end() const { return extent_end_; }

 private:
  // MySQL: a DELIMITER line whose first word is the token `t`; on success the lexer is past it.
  bool delimiter_line(const Token& t);
  template <SqlDialect D>
  bool read(size_t& begin, size_t& end, std::vector<Token>& tokens);

  std::string_view s_;
  SqlDialect dialect_;
  Lexer lexer_;
  size_t start_ = 0;
  bool done_ = false;
  bool exact_ = true;
  size_t extent_begin_ = 0;
  size_t extent_end_ = 0;
  // MySQL: a compound body was found never to close; the rest is cut as the client cuts it.
  bool client_cuts_ = false;
};

}  // namespace quorvane::sql
