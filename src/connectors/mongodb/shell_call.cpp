/*
 * Recognises a shell-style call such as db.users.find({a: 1}) and breaks it into collection,
 * method name and argument texts. match_shell_call runs one anchored regular expression over the
 * whole text, then hands the captured argument text to split_shell_args, which cuts it at
 * top-level commas. shell_method::parse maps a method name to its ShellMethod by a linear search
 * of a fixed table.
 */
#include "connectors/mongodb/shell_call.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <utility>

#include "text/unicode_text.h"

namespace quorvane::connectors::mongodb {

namespace {

// Built once on first use and shared by later calls; (?s) lets the argument group span lines, and
// the greedy group runs to the last ")" before an optional ";" and trailing space.
const RE2& shell_call_re() {
  static const RE2 re(
      R"((?s)^\s*db\.([A-Za-z_][A-Za-z0-9_]*)\.([A-Za-z_][A-Za-z0-9_]*)\((.*)\)\s*;?\s*$)");
  return re;
}

constexpr std::array<std::pair<std::string_view, ShellMethod>, 11> kMethods = {{
    {"find", ShellMethod::Find},
    {"findOne", ShellMethod::FindOne},
    {"insertOne", ShellMethod::InsertOne},
    {"insertMany", ShellMethod::InsertMany},
    {"updateOne", ShellMethod::UpdateOne},
    {"updateMany", ShellMethod::UpdateMany},
    {"deleteOne", ShellMethod::DeleteOne},
    {"deleteMany", ShellMethod::DeleteMany},
    {"countDocuments", ShellMethod::CountDocuments},
    {"aggregate", ShellMethod::Aggregate},
    {"drop", ShellMethod::Drop},
}};

}  // namespace

// Matching is exact and case-sensitive: "FindOne" or "find " gives nullopt.
std::optional<ShellMethod> shell_method::parse(std::string_view name) {
  for (auto [text, method] : kMethods)
    if (text == name) return method;
  return std::nullopt;
}

// For "db.users.find({a: 1});" the collection is "users", the method "find" and the argument text
// "{a: 1}"; any text the expression rejects yields nullopt.
std::optional<ShellCall> match_shell_call(std::string_view text) {
  ShellCall call;
  re2::StringPiece args;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), shell_call_re(), &call.collection,
                      &call.method, &args))
    return std::nullopt;
  call.args = split_shell_args(std::string_view(args.data(), args.size()));
  return call;
}

// Commas split only outside quotes and at bracket depth 0, so "{a: 1, b: [2, 3]}, 'x,y'" gives two
// pieces; parentheses are not counted.
std::vector<std::string> split_shell_args(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  char quote = 0;
  bool escaped = false;
  int32_t depth = 0;
  for (char c : text) {
    if (quote) {
      piece += c;
      // A quote closes only when the backslash before it is not itself escaped.
      if (c == quote && !escaped) quote = 0;
      escaped = c == '\\' && !escaped;
      continue;
    }
    switch (c) {
      case '"':
      case '\'':
        piece += c;
        quote = c;
        break;
      case ',':
        if (depth == 0) {
          pieces.emplace_back(text::trim(piece));
          piece.clear();
        } else {
          piece += c;
        }
        break;
      case '{':
      case '[':
        ++depth;
        piece += c;
        break;
      case '}':
      case ']':
        --depth;
        piece += c;
        break;
      default:
        piece += c;
    }
  }
  auto last = text::trim(piece);
  // A blank final piece is dropped, so "" gives no arguments, but "a,,b" keeps an empty middle
  // piece.
  if (!last.empty()) pieces.emplace_back(last);
  return pieces;
}

}  // namespace quorvane::connectors::mongodb
