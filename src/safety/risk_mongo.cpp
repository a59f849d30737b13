// The MongoDB rule of the risk check: the one shell call of the text, parsed as the connector
// parses it, and its pipeline decoded.
#include "safety/risk_mongo.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <utility>

#include "json/json.h"
#include "safety/risk_internal.h"
#include "text/unicode_text.h"

namespace quorvane::safety {

namespace {

// FullMatch anchors the whole text, (?s) lets the arguments span lines, and the three groups fill
// collection, method and argument text in that order in match_shell_call.
const RE2& shell_call_re() {
  // Never destroyed: a run on a pool thread may still judge a call while the process exits.
  static const RE2* re =
      new RE2(R"((?s)^\s*db\.([A-Za-z_][A-Za-z0-9_]*)\.([A-Za-z_][A-Za-z0-9_]*)\((.*)\)\s*;?\s*$)");
  return *re;
}

// Searched linearly by shell_method::parse with whole-string equality, so "find" never matches
// "findOne" and "Find" matches nothing.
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

// The writing stages among the keys of `value` at any depth; iterative, so that no nesting
// the JSON reader accepts can exhaust the stack.
std::vector<std::string> writing_stages(const Json& value) {
  // Flags rather than direct pushes: each stage is reported once however often it occurs, and
  // "$out" always comes before "$merge", whatever order the stack visits keys in.
  bool out = false, merge = false;
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      for (const auto& [key, child] : v->items()) {
        out = out || key == "$out";
        merge = merge || key == "$merge";
        // Only keys are compared; a string value "$out" is pushed as a child but, being no object
        // or array, adds nothing.
        pending.push_back(&child);
      }
    } else if (v->is_array()) {
      for (const auto& child : *v) pending.push_back(&child);
    }
  }
  std::vector<std::string> stages;
  if (out) stages.emplace_back("$out");
  if (merge) stages.emplace_back("$merge");
  return stages;
}

}  // namespace

std::optional<ShellMethod> shell_method::parse(std::string_view name) {
  for (auto [text, method] : kMethods)
    if (text == name) return method;
  return std::nullopt;
}

std::optional<ShellCall> match_shell_call(std::string_view text) {
  ShellCall call;
  re2::StringPiece args;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), shell_call_re(), &call.collection,
                      &call.method, &args))
    return std::nullopt;
  // args points into text, which outlives this call, so the view built from it stays valid while
  // the pieces are copied into strings.
  call.args = split_shell_args(std::string_view(args.data(), args.size()));
  return call;
}

std::vector<std::string> split_shell_args(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  char quote = 0;
  bool escaped = false;
  int32_t depth = 0;
  for (char c : text) {
    if (quote) {
      piece += c;
      if (c == quote && !escaped) quote = 0;
      // A backslash escapes only the next character: in "a\\" the second backslash clears escaped,
      // so the quote after it closes the string.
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
          // Each top-level comma closes the trimmed piece, even an empty one: "a,,b" gives "a",
          // "", "b", while "a," gives only "a" because the empty tail is dropped below.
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
  // An empty or all-blank argument text yields no pieces.
  if (!last.empty()) pieces.emplace_back(last);
  return pieces;
}

namespace {

// The pattern's \s: the blanks around a call.
bool call_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

}  // namespace

std::vector<ShellPiece> read_shell_calls(std::string_view text) {
  std::vector<ShellPiece> pieces;
  size_t start = 0;
  // [b, e) drops the blanks call_blank knows; the extent keeps the untrimmed span from start to
  // the separator.
  auto close = [&](size_t at) {
    size_t b = start, e = at;
    while (b < e && call_blank(text[b])) ++b;
    while (e > b && call_blank(text[e - 1])) --e;
    if (b < e) pieces.push_back({b, e, start, at});
  };
  enum class State { Code, Quoted, LineComment, BlockComment } state = State::Code;
  char quote = 0;
  bool escaped = false;
  int64_t depth = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    switch (state) {
      case State::Quoted:
        if (c == quote && !escaped) state = State::Code;
        escaped = c == '\\' && !escaped;
        break;
      case State::LineComment:
        if (c == '\n') state = State::Code;
        break;
      case State::BlockComment:
        if (c == '*' && i + 1 < n && text[i + 1] == '/') {
          state = State::Code;
          ++i;
        }
        break;
      case State::Code:
        if (c == '"' || c == '\'') {
          state = State::Quoted;
          quote = c;
          // escaped is cleared on opening, so no earlier state can escape this string's first
          // character.
          escaped = false;
        } else if (c == '/' && i + 1 < n && (text[i + 1] == '/' || text[i + 1] == '*')) {
          state = text[i + 1] == '/' ? State::LineComment : State::BlockComment;
          ++i;
        } else if (c == '(' || c == '[' || c == '{') {
          ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
          --depth;
        } else if (c == ';' && depth == 0) {
          close(i);
          start = i + 1;
        }
        break;
    }
  }
  // The tail after the last ";" is closed too; when it is blank, as after a final ";", close adds
  // nothing.
  close(n);
  return pieces;
}

std::vector<std::string> mongo_call_writes(const ShellCall& call) {
  const auto method = shell_method::parse(call.method);
  if (!method) return {};
  switch (*method) {
    case ShellMethod::Find:
    case ShellMethod::FindOne:
    case ShellMethod::CountDocuments:
      return {};
    case ShellMethod::Aggregate: {
      // An aggregate given no argument or more than one yields no reason, and its text is not
      // decoded.
      if (call.args.size() != 1) return {};
      // The same strict reading as the connector's: a text it cannot read is never sent.
      const Json pipeline = Json::parse(call.args[0], nullptr, false);
      if (pipeline.is_discarded()) return {};
      return writing_stages(pipeline);
    }
    default:
      // Every other listed method writes, and its own name is the reason, for example
      // {"deleteMany"}.
      return {call.method};
  }
}

RiskAssessment assess_mongo_shell(std::string_view text) {
  RiskAssessment a;
  // A blank text gets no statement at all, so the assessment reads.
  if (text::trim(text).empty()) return a;
  StatementRisk s;
  s.statement = excerpt(text);
  // Not a call: the connector runs nothing.
  if (auto call = match_shell_call(text)) s.matched_keywords = mongo_call_writes(*call);
  s.is_mutating = !s.matched_keywords.empty();
  a.statements.push_back(std::move(s));
  return detail::finish(std::move(a));
}

}  // namespace quorvane::safety
