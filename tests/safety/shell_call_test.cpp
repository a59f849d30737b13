// The shell-call pattern, the argument splitter and the method names.

#include <gtest/gtest.h>

#include "safety/risk_mongo.h"

namespace quorvane::safety {
namespace {

using Args = std::vector<std::string>;

// The table shows how split_shell_args splits: on commas outside quotes and outside [] or {}, with
// blanks trimmed. Parentheses are not counted, so "f(a, b)" splits in two. A closer with no opener
// drives the depth below zero, and after that no comma splits. An unclosed quote keeps the rest of
// the text in one piece.
TEST(SplitShellArgs, Table) {
  struct Case {
    const char* name;
    std::string text;
    Args want;
  };
  // Empty pieces count only before a comma. "a,,b" keeps its middle "", and ",a" gives {"", "a"},
  // but the piece after a trailing comma is dropped, so "a," gives {"a"}.
  const Case cases[] = {
      {"empty", "", {}},
      {"blanks", "  \n\t ", {}},
      {"one object", R"({"a": 1})", {R"({"a": 1})"}},
      {"two trimmed", R"( {"a":1} ,  {"b":2} )", {R"({"a":1})", R"({"b":2})"}},
      {"empty middle", "a,,b", {"a", "", "b"}},
      {"trailing comma adds nothing", "a,", {"a"}},
      {"leading comma", ",a", {"", "a"}},
      {"comma inside braces",
       R"({"a": 1, "b": [1, 2]}, {"c": 3})",
       {R"({"a": 1, "b": [1, 2]})", R"({"c": 3})"}},
      {"comma and brackets in a string", R"({"s": "x, {y] z"}, 2)", {R"({"s": "x, {y] z"})", "2"}},
      {"escaped quote then comma", R"({"s": "a\", b"}, 2)", {R"({"s": "a\", b"})", "2"}},
      {"doubled backslash ends string", R"({"s": "a\\"}, 2)", {R"({"s": "a\\"})", "2"}},
      {"single quotes", R"({'s': 'a, b'}, 2)", {R"({'s': 'a, b'})", "2"}},
      {"unclosed quote keeps the rest", R"({"s": "abc, 2, 3)", {R"({"s": "abc, 2, 3)"}},
      {"negative depth blocks commas", "], a, b", {"], a, b"}},
      {"parentheses not counted", "f(a, b)", {"f(a", "b)"}},
  };
  // Each check streams the case's name, so a failure names the row, and EXPECT lets the remaining
  // rows still run.
  for (const auto& c : cases) EXPECT_EQ(split_shell_args(c.text), c.want) << c.name;
}

// The rows show what match_shell_call accepts. The text is db.<collection>.<method>(...) with
// blanks around it and at most one semicolon after it. Each name starts with a letter or
// underscore and holds no dash or dot. The argument text runs from the first "(" to the last ")",
// so a chained call or a second statement lands in one argument.
TEST(MatchShellCall, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool matches;
    std::string collection, method, args0;
    size_t nargs;
  };
  const Case cases[] = {
      {"plain", "db.users.find()", true, "users", "find", "", 0},
      {"blanks and one semicolon", "  \n db.users.find({}) ; \n", true, "users", "find", "{}", 1},
      {"two semicolons", "db.users.find();;", false, "", "", "", 0},
      {"multi-line args", "db.u.insertOne({\n  \"a\": 1\n})", true, "u", "insertOne",
       "{\n  \"a\": 1\n}", 1},
      {"chained call is one arg", "db.u.find({}).limit(5)", true, "u", "find", "{}).limit(5", 1},
      {"two calls", "db.a.find({}); db.b.find({})", true, "a", "find", "{}); db.b.find({}", 1},
      {"dash in collection", "db.my-coll.find()", false, "", "", "", 0},
      {"dot in collection", "db.a.b.find()", false, "", "", "", 0},
      {"digit first", "db.1a.find()", false, "", "", "", 0},
      {"underscore names", "db._x1._m()", true, "_x1", "_m", "", 0},
      {"no db prefix", "users.find()", false, "", "", "", 0},
      {"not closed", "db.u.find(", false, "", "", "", 0},
  };
  for (const auto& c : cases) {
    auto call = match_shell_call(c.text);
    // ASSERT ends the whole test here, since the fields below exist only on a match.
    ASSERT_EQ(call.has_value(), c.matches) << c.name;
    if (!call) continue;
    EXPECT_EQ(call->collection, c.collection) << c.name;
    EXPECT_EQ(call->method, c.method) << c.name;
    // Checking the count with ASSERT first keeps args[0] from being read on an empty list.
    ASSERT_EQ(call->args.size(), c.nargs) << c.name;
    if (c.nargs) {
      EXPECT_EQ(call->args[0], c.args0) << c.name;
    }
  }
}

// The rows show how read_shell_calls cuts text at semicolons. Semicolons inside brackets, quotes,
// block comments or line comments are skipped. An unclosed string or comment, or a stray closer,
// keeps the rest as one piece. Blank pieces are dropped.
TEST(ReadShellCalls, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"blank", " \n;\t; ", {}},
      {"one call and its semicolon", " db.a.find() ;\n", {"db.a.find()"}},
      {"two calls", "db.a.find({});db.b.drop()", {"db.a.find({})", "db.b.drop()"}},
      {"nested brackets",
       "db.a.aggregate([{\"$match\": {}}, ';']); x",
       {"db.a.aggregate([{\"$match\": {}}, ';'])", "x"}},
      {"single-quoted semicolon", "db.a.find({'a;': 1}); x", {"db.a.find({'a;': 1})", "x"}},
      {"doubled backslash ends a string", "db.a.find(\"\\\\\"); x", {"db.a.find(\"\\\\\")", "x"}},
      {"unclosed quote holds the rest", "db.a.find(\"; x", {"db.a.find(\"; x"}},
      {"unclosed block comment holds the rest", "x /* ; y", {"x /* ; y"}},
      {"line comment ends at the line", "x // ;\n; y", {"x // ;", "y"}},
      {"comment-only piece", "x; // note", {"x", "// note"}},
      {"lone slash", "a / b; c", {"a / b", "c"}},
      {"a stray closer holds the rest", "db.a.find()); x", {"db.a.find()); x"}},
      {"only the pattern's blanks are trimmed", "\v x \u00a0; y", {"\v x \u00a0", "y"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    for (const auto& p : read_shell_calls(c.text)) {
      // Each piece's trimmed [begin, end) must lie inside its [extent_begin, extent_end).
      EXPECT_LE(p.extent_begin, p.begin) << c.name;
      EXPECT_LE(p.end, p.extent_end) << c.name;
      calls.push_back(c.text.substr(p.begin, p.end - p.begin));
    }
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

// Only the exact, case-sensitive names parse; a trailing blank or a different case fails.
TEST(ShellMethodParse, ExactNamesOnly) {
  const char* known[] = {"find",           "findOne",    "insertOne", "insertMany",
                         "updateOne",      "updateMany", "deleteOne", "deleteMany",
                         "countDocuments", "aggregate",  "drop"};
  // The 11 names are listed in enumerator order, so each must map to the value of its position,
  // e.g. "drop" to 10.
  for (int i = 0; i < 11; ++i) {
    auto m = shell_method::parse(known[i]);
    ASSERT_TRUE(m) << known[i];
    EXPECT_EQ(static_cast<int>(*m), i) << known[i];
  }
  for (const char* other : {"findone", "Find", "FIND", "insert", "", "find "})
    EXPECT_FALSE(shell_method::parse(other)) << other;
}

}  // namespace
}  // namespace quorvane::safety
