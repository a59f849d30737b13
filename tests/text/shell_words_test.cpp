/*
 * Tests splitting text into words with shell-like quoting, and the reverse, quoting.
 * split_shell_words returns either the words or an error message. Single quotes keep everything
 * literally, while double quotes honour escapes of '"', '$', '\' and a line break. '#' starts a
 * comment only at the start of a word. shell_quote and shell_join must produce text that splits
 * back to the same words.
 */
#include "text/shell_words.h"

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

using Words = std::vector<std::string>;

TEST(ShellWords, Split) {
  struct Case {
    const char* name;
    std::string in;
    Words out;
  };
  // Inside double quotes a backslash before 'n' stays as two characters, and backslash-newline
  // vanishes both inside and outside quotes. The comment row shows that an unbalanced quote after
  // '#' does not matter, because the rest of the line is dropped.
  const Case cases[] = {
      {"blanks", "a b  c", {"a", "b", "c"}},
      {"tabs and line breaks", "  lead\ttab\r\nnl  ", {"lead", "tab", "nl"}},
      {"nothing", "", {}},
      {"only blanks", " \t\n", {}},
      {"single quotes keep everything", R"('a "b" \c $d' x)", {R"(a "b" \c $d)", "x"}},
      {"double quote escapes", R"("q \"x\" \$v \\ \n")", {R"(q "x" $v \ \n)"}},
      {"double quote line continuation", "\"a\\\nb\"", {"ab"}},
      {"backslash outside quotes", R"(a\ b \'c)", {"a b", "'c"}},
      {"line continuation", "a\\\nb c", {"ab", "c"}},
      {"empty quoted words", R"('' "")", {"", ""}},
      {"adjacent quoted parts", R"(mi'x'"ed"\!)", {"mixed!"}},
      {"quote inside single quotes", R"('it'\''s')", {"it's"}},
      {"comment to end of line", "x # note 'unbalanced\ny", {"x", "y"}},
      {"hash inside a word", "a#b", {"a#b"}},
      {"comment at start", "# all comment", {}},
      {"utf-8 passes through", "h\xc3\xa9llo 'w\xc3\xb6rld'", {"h\xc3\xa9llo", "w\xc3\xb6rld"}},
  };
  for (const auto& c : cases) {
    auto got = split_shell_words(c.in);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.out) << c.name;
  }
}

TEST(ShellWords, SplitErrors) {
  struct Case {
    std::string in;
    const char* error;
  };
  // In "a \"b\\\"" the backslash escapes the last quote, so the double-quoted word never closes.
  const Case cases[] = {
      {"psql -h 'db", "unterminated single quote"},
      {"psql \"db", "unterminated double quote"},
      {"a \"b\\\"", "unterminated double quote"},
      {"a\\", "trailing backslash"},
  };
  for (const auto& c : cases) {
    auto got = split_shell_words(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error(), c.error) << c.in;
  }
}

TEST(ShellWords, LongUnbalancedInputFailsQuickly) {
  // The lone quote halfway through 4 MiB opens a double-quoted word that never ends, so the call
  // must fail; the test checks only that result and has no timer of its own.
  std::string text(4 * 1024 * 1024, 'x');
  text[text.size() / 2] = '"';
  EXPECT_FALSE(split_shell_words(text).has_value());
}

TEST(ShellWords, Quote) {
  struct Case {
    std::string in;
    const char* out;
  };
  // Words made only of safe characters stay bare. The others are wrapped in single quotes, with an
  // inner ' written as '\''. A leading '~' or '=' and a bare '*' are quoted too, and the empty
  // word becomes ''.
  const Case cases[] = {
      {"", "''"},
      {"plain-word_1.2,3:4@5%6+7", "plain-word_1.2,3:4@5%6+7"},
      {"/var/run/postgresql/.s.PGSQL.5432", "/var/run/postgresql/.s.PGSQL.5432"},
      {"two words", "'two words'"},
      {"it's", R"('it'\''s')"},
      {"$HOME", "'$HOME'"},
      {"`id`", "'`id`'"},
      {"a;rm -rf /", "'a;rm -rf /'"},
      {"~root", "'~root'"},
      {"=cmd", "'=cmd'"},
      {"*", "'*'"},
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

TEST(ShellWords, JoinSplitsBackToTheSameWords) {
  // The 17 words include the empty word, quotes, a backslash, a line break, a tab, '#', and shell
  // operators. Joining and splitting again must return all of them unchanged and in order.
  const Words words = {"",         "plain",        "two words", "it's", "\"dq\"", "back\\slash",
                       "$(id)",    "#not-comment", "'",         "''",   "a\nb",   "tab\there",
                       "\xc3\xa9", "-h",           "!",         "&&",   "|"};
  auto got = split_shell_words(shell_join(words));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, words);
}

}  // namespace
}  // namespace quorvane::text
