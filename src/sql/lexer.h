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
//   quotes; "--", "//" and "# " comments; nested block comments; heredocs $tag$…$tag$.
//
// The connection must read text the way the lexer does: the MySQL connector takes the
// lexer-changing modes (ANSI_QUOTES, NO_BACKSLASH_ESCAPES) out of sql_mode at connect, and the
// risk check counts any statement that changes them again (sql_mode, standard_conforming_strings,
// client character sets) as mutating.
//
// Byte-oriented and linear: every delimiter is ASCII (ClickHouse's Unicode quotes aside, which
// are matched as whole UTF-8 sequences), so a multi-byte character is never cut in two. Pure;
// any thread.

#include <cstddef>
#include <cstdint>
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

struct Token {
  TokenKind kind = TokenKind::Other;
  size_t begin = 0;  // byte offsets into the text
  size_t end = 0;
  // A quote or comment still open at the end of the text (it swallowed the rest).
  bool unterminated = false;
  // MySQL: a string, name or comment inside a versioned (/*!NNNNN) or MariaDB (/*M!) executable
  // comment. A server that skips such a comment reads its end elsewhere than one that runs it,
  // so the text after it may be code or not depending on the server.
  bool ambiguous = false;

  std::string_view text(std::string_view s) const { return s.substr(begin, end - begin); }
};

// Comments, executable-comment markers, strings and quoted names: what strip_noise blanks.
bool is_noise(TokenKind kind);
// Not white space, comments or executable-comment markers: the tokens the grammar sees.
bool is_significant(TokenKind kind);

// Cuts a text into tokens, left to right. Every byte of the text belongs to exactly one token.
class Lexer {
 public:
  Lexer(std::string_view text, SqlDialect dialect) : s_(text), dialect_(dialect) {}

  // The next token; false at the end of the text.
  bool next(Token& token);

 private:
  Token postgres();
  Token mysql();
  Token sqlite();
  Token clickhouse();

  // ClickHouse: where the heredoc delimiter `delim` next occurs after `from` (npos if never).
  size_t heredoc_close(std::string_view delim, size_t from);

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
};

// Cuts a text into statements at the semicolons the engine would end a statement at (outside
// quotes and comments; in SQLite also not inside the body of CREATE TRIGGER … BEGIN … END).
class StatementReader {
 public:
  StatementReader(std::string_view text, SqlDialect dialect)
      : s_(text), dialect_(dialect), lexer_(text, dialect) {}

  // The next statement: the byte range [begin, end) of its text without the terminating ";",
  // and every token of that range in order. False once the text is exhausted. The statements
  // cover the text without gaps apart from their semicolons; the last one runs to the end of the
  // text and may be empty (an empty text is one empty statement).
  bool next(size_t& begin, size_t& end, std::vector<Token>& tokens);

 private:
  std::string_view s_;
  SqlDialect dialect_;
  Lexer lexer_;
  size_t start_ = 0;
  bool done_ = false;
};

}  // namespace quorvane::sql
