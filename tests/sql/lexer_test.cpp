/*
 * Checks the SQL lexer and statement reader against per-dialect expectations. The lex helper turns
 * a Lexer's token stream into "kind:text" strings, and it asserts that each token starts where the
 * previous one ended, so tokens must tile the input with no gap or overlap. A table test compares
 * those strings per dialect. The statements helper drives StatementReader to collect statement
 * substrings. Another test relexes each piece the reader marks exact and requires the same tokens,
 * shifted by the piece's offset. The remaining tests cover the noise and significance predicates,
 * linear time on unclosed openers, and coverage of binary input.
 */
#include "sql/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::sql {
namespace {

using Tokens = std::vector<std::string>;

// The tokens of `text` as "kind:text", white space left out; "!" marks an unclosed token and
// "?" an ambiguous one.
Tokens lex(std::string_view text, SqlDialect d) {
  // Indexed by the integer value of TokenKind, so this list must follow the enum's order, and
  // every kind needs an entry here.
  static constexpr const char* kNames[] = {"space",  "comment", "exec", "/exec", "word", "name",
                                           "string", "number",  "var",  "semi",  "other"};
  Tokens out;
  Lexer lexer(text, d);
  Token t;
  // Offset where the previous token ended. Each token must begin exactly there, and at the end it
  // must equal the text's size, so any skipped or doubly read byte fails the test.
  size_t covered = 0;
  while (lexer.next(t)) {
    EXPECT_EQ(t.begin, covered) << "tokens must cover the text: " << text;
    covered = t.end;
    // White-space tokens still advance covered above but are left out of the result, so expected
    // lists stay short.
    if (t.kind == TokenKind::Space) continue;
    // For example, a String token spanning 'a' becomes "string:'a'".
    std::string s = std::string(kNames[static_cast<int>(t.kind)]) + ":" + std::string(t.text(text));
    // When both flags are set, "!" comes before "?".
    if (t.unterminated) s += "!";
    if (t.ambiguous) s += "?";
    out.push_back(std::move(s));
  }
  EXPECT_EQ(covered, text.size()) << text;
  return out;
}

// One table row; name is printed only when the row fails.
struct Case {
  const char* name;
  SqlDialect dialect;
  std::string text;
  Tokens tokens;
};

TEST(Lexer, Table) {
  // One-letter aliases keep each row on a single line.
  const auto P = SqlDialect::Postgres, M = SqlDialect::MySql, S = SqlDialect::Sqlite,
             C = SqlDialect::ClickHouse;
  const std::vector<Case> cases = {
      // PostgreSQL
      {"standard string ends at a backslash", P, "'a\\' x", {"string:'a\\'", "word:x"}},
      {"escape string", P, "E'a\\'b' x", {"string:E'a\\'b'", "word:x"}},
      {"escape prefix only at a token start", P, "aE'\\' x", {"word:aE", "string:'\\'", "word:x"}},
      {"continued escape string", P, "E'a'\n  '\\'' x", {"string:E'a'\n  '\\''", "word:x"}},
      {"no continuation on one line", P, "'a' '\\' x", {"string:'a'", "string:'\\'", "word:x"}},
      {"continuation over a comment", P, "'a' -- c\n'b'", {"string:'a' -- c\n'b'"}},
      {"unicode string and name", P, "U&'\\0041' U&\"a\"", {"string:U&'\\0041'", "name:U&\"a\""}},
      {"dollar quote", P, "$$a$$ $t$ $$ $t$", {"string:$$a$$", "string:$t$ $$ $t$"}},
      {"dollars inside a name", P, "a$$ b$c$", {"word:a$$", "word:b$c$"}},
      {"parameter then dollar quote", P, "$1$$x$$", {"var:$1", "string:$$x$$"}},
      {"lone dollar", P, "$ 1", {"other:$", "number:1"}},
      {"nested comment", P, "/* a /* b */ c */x", {"comment:/* a /* b */ c */", "word:x"}},
      {"line comment ends at carriage return", P, "-- a\rb", {"comment:-- a", "word:b"}},
      {"unclosed dollar quote", P, "$q$ a", {"string:$q$ a!"}},
      {"unclosed nested comment", P, "/* /* */ a", {"comment:/* /* */ a!"}},
      {"vertical tab is no white space on postgres 15", P, "\va", {"other:\v", "word:a"}},
      {"no-break space starts a name", P, "\u00a0a b", {"word:\u00a0a", "word:b"}},
      // MySQL / MariaDB
      {"backslash in double quotes", M, "\"a\\\"b\" x", {"string:\"a\\\"b\"", "word:x"}},
      {"hash comment", M, "a # b\nc", {"word:a", "comment:# b", "word:c"}},
      {"double dash needs a blank",
       M,
       "1--1 -- c",
       {"number:1", "other:-", "other:-", "number:1", "comment:-- c"}},
      {"double dash at the end", M, "a --", {"word:a", "comment:--"}},
      {"executable comment", M, "/*!DELETE*/", {"exec:/*!", "word:DELETE", "/exec:*/"}},
      {"versioned executable comment",
       M,
       "/*!50001 a 'b' */",
       {"exec:/*!50001", "word:a", "string:'b'?", "/exec:*/"}},
      {"mariadb executable comment", M, "/*M! a */", {"exec:/*M!", "word:a", "/exec:*/"}},
      {"comment inside an executable one",
       M,
       "/*! /*!x*/ y*/",
       {"exec:/*!", "comment:/*!x*/", "word:y", "/exec:*/"}},
      {"unclosed executable comment", M, "/*! a", {"exec:/*!", "word:a", "/exec:!"}},
      {"vertical tab is white space on mysql", M, "\va\v", {"word:a"}},
      {"no-break space is part of a name", M, "\u00a0a", {"word:\u00a0a"}},
      {"back-quoted name", M, "`a``b` c", {"name:`a``b`", "word:c"}},
      {"names may begin with a digit", M, "1e 1a", {"word:1e", "word:1a"}},
      // SQLite
      {"brackets", S, "[a'b] [//]", {"name:[a'b]", "name:[//]"}},
      {"no slash comments", S, "a // b", {"word:a", "other:/", "other:/", "word:b"}},
      {"no backslash escapes", S, "'\\' x", {"string:'\\'", "word:x"}},
      {"tcl variable", S, "$a(';) x", {"var:$a(';)", "word:x"}},
      {"variables", S, "?1 :a @b #c", {"var:?1", "var::a", "var:@b", "var:#c"}},
      {"unclosed bracket", S, "[a", {"name:[a!"}},
      {"vertical tab starts no white space on sqlite", S, "\va \v", {"other:\v", "word:a"}},
      // ClickHouse
      {"backslashes everywhere", C, "'a\\'' `b\\``", {"string:'a\\''", "name:`b\\``"}},
      {"slash and hash comments",
       C,
       "a // b\nc # d\ne #f",
       {"word:a", "comment:// b", "word:c", "comment:# d", "word:e", "other:#", "word:f"}},
      {"heredoc", C, "$h$ ' $h$ x", {"string:$h$ ' $h$", "word:x"}},
      {"block comments end at the first closer",
       C,
       "/* a */ b */",
       {"comment:/* a */", "word:b", "other:*", "other:/"}},
      {"a comment holding an opener is ambiguous",
       C,
       "/* /* */ x -- */",
       {"comment:/* /* */?", "word:x", "comment:-- */"}},
      {"no heredoc without a closer", C, "$h$ x", {"word:$h$", "word:x"}},
      {"unicode quotes",
       C,
       "\u2018a'\u2019 \u201cb\u201d",
       {"string:\u2018a'\u2019", "name:\u201cb\u201d"}},
      {"unicode white space", C, "a\u00a0b", {"word:a", "word:b"}},
  };
  // EXPECT rather than ASSERT, so every row runs after a failure, and the row's name identifies
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(lex(c.text, c.dialect), c.tokens) << c.name;
}

// Collects the text of each statement the reader yields as [b, e) offsets into text. The token
// vector is passed so the reader can fill it, but it is not read here.
std::vector<std::string> statements(std::string_view text, SqlDialect d) {
  StatementReader r(text, d);
  std::vector<Token> tokens;
  size_t b = 0, e = 0;
  std::vector<std::string> out;
  while (r.next(b, e, tokens)) out.emplace_back(text.substr(b, e - b));
  return out;
}

TEST(StatementReader, CutsAtTheEnginesSemicolons) {
  using V = std::vector<std::string>;
  // Empty text yields no statement at all.
  EXPECT_EQ(statements("", SqlDialect::Postgres), V{});
  // Blank stretches between semicolons yield no statement either.
  EXPECT_EQ(statements(" ; \n;", SqlDialect::Postgres), V{});
  EXPECT_EQ(statements("a;b;", SqlDialect::Postgres), (V{"a", "b"}));
  // The semicolon inside the quotes is not a cut.
  EXPECT_EQ(statements("a';';b", SqlDialect::Postgres), (V{"a';'", "b"}));
  // Trigger bodies hold semicolons; END then ";" closes them.
  EXPECT_EQ(statements("CREATE TRIGGER x BEGIN a; b; END; c", SqlDialect::Sqlite),
            (V{"CREATE TRIGGER x BEGIN a; b; END", "c"}));
  // EXPLAIN and TEMP before TRIGGER still open a trigger body on SQLite.
  EXPECT_EQ(statements("EXPLAIN CREATE TEMP TRIGGER x BEGIN a; END; c", SqlDialect::Sqlite),
            (V{"EXPLAIN CREATE TEMP TRIGGER x BEGIN a; END", "c"}));
  // Elsewhere TRIGGER is just a word.
  EXPECT_EQ(statements("CREATE TRIGGER x BEGIN a; END; c", SqlDialect::Postgres),
            (V{"CREATE TRIGGER x BEGIN a", "END", "c"}));
}

// The tokens of a statement are those of its text read alone, wherever the reader says so.
TEST(StatementReader, TokensAreThoseOfThePieceAlone) {
  // Each text puts a cut next to something that changes lexer state: comments before a semicolon,
  // escapes, dollar quotes, DELIMITER lines, executable comments, bracket names, trigger bodies
  // and ClickHouse's comment holding an opener.
  const std::vector<std::pair<std::string, SqlDialect>> texts = {
      {"SELECT 'a' -- c\n; SELECT E'\\'' ; $$;$$", SqlDialect::Postgres},
      {"SELECT 1 #x\n; SELECT \"a\\\"\"; /*!SELECT 1; SELECT 2 */ ; x --", SqlDialect::MySql},
      {"DELIMITER //\nSELECT 1; SELECT 2 //\nDELIMITER ;\nSELECT 3", SqlDialect::MySql},
      {"SELECT [a;b] ; CREATE TRIGGER t BEGIN x; END; y", SqlDialect::Sqlite},
      {"SELECT 1 /* /* */ ; x */ ; $h$;$h$ ; #", SqlDialect::ClickHouse},
  };
  for (const auto& [text, d] : texts) {
    StatementReader r(text, d);
    std::vector<Token> tokens;
    size_t b = 0, e = 0;
    while (r.next(b, e, tokens)) {
      // Only pieces for which exact() is true are compared with a lone relexing; the others are
      // skipped.
      if (!r.exact()) continue;
      const std::string_view piece = std::string_view(text).substr(b, e - b);
      Lexer alone(piece, d);
      Token t;
      size_t i = 0;
      while (alone.next(t)) {
        if (t.kind == TokenKind::Space) continue;
        // ASSERT stops here before tokens[i] is read out of range when the lone lexer finds more
        // tokens than the reader returned.
        ASSERT_LT(i, tokens.size()) << piece;
        EXPECT_EQ(t.kind, tokens[i].kind) << piece;
        // The lone lexer's offsets are relative to piece, so b is added to compare them with the
        // reader's offsets into the whole text.
        EXPECT_EQ(t.begin + b, tokens[i].begin) << piece;
        EXPECT_EQ(t.end + b, tokens[i].end) << piece;
        ++i;
      }
      // Catches the lone lexer finding fewer tokens than the reader returned.
      EXPECT_EQ(i, tokens.size()) << piece;
    }
  }
}

TEST(Lexer, NoiseAndSignificance) {
  EXPECT_TRUE(is_noise(TokenKind::String));
  EXPECT_TRUE(is_noise(TokenKind::ExecOpen));
  EXPECT_FALSE(is_noise(TokenKind::Word));
  EXPECT_FALSE(is_significant(TokenKind::Comment));
  EXPECT_TRUE(is_significant(TokenKind::QuotedName));
}

// Openers without a closer do not each scan the rest of the text (quadratic time would run
// into the test's time-out).
TEST(Lexer, UnclosedOpenersStayLinear) {
  std::string heredocs, dollars, comments;
  for (int i = 0; i < 100000; ++i) {
    heredocs += "$a" + std::to_string(i) + "$ ";
    comments += "/*! '";
  }
  for (auto [text, d] : {std::pair{heredocs, SqlDialect::ClickHouse},
                         {heredocs, SqlDialect::Postgres},
                         {comments, SqlDialect::MySql}}) {
    Lexer lexer(text, d);
    Token t;
    size_t n = 0;
    while (lexer.next(t)) ++n;
    // Only needs the loop to finish; the test's time limit is what catches a rescan per opener.
    EXPECT_GT(n, 0u);
  }
}

TEST(Lexer, BinaryInputIsCoveredWithoutGaps) {
  std::string binary;
  // 131 is odd, so each 256 consecutive values of i give every byte value exactly once, and 1 <<
  // 14 bytes repeat that 64 times.
  for (int i = 0; i < 1 << 14; ++i) binary += static_cast<char>((i * 131) & 0xFF);
  // lex checks coverage itself, so calling it for each dialect is the whole test.
  for (auto d :
       {SqlDialect::Postgres, SqlDialect::MySql, SqlDialect::Sqlite, SqlDialect::ClickHouse})
    lex(binary, d);
}

}  // namespace
}  // namespace quorvane::sql
