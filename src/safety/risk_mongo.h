#pragma once
// The shell-call language of the MongoDB query editor, one call db.<collection>.<method>(args)
// with strict-JSON arguments, and what such a call does. It sits here, beside the risk check,
// so that the check and the MongoDB connector read a text with the same grammar: the request
// judged is the request sent.
//
// Pure functions; thread-safe (the pattern is compiled once).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::safety {

struct ShellCall {
  std::string collection;
  std::string method;
  std::vector<std::string> args;
};

enum class ShellMethod {
  Find,
  FindOne,
  InsertOne,
  InsertMany,
  UpdateOne,
  UpdateMany,
  DeleteOne,
  DeleteMany,
  CountDocuments,
  Aggregate,
  Drop
};

namespace shell_method {
// Exact, case-sensitive; nullopt for every other name.
std::optional<ShellMethod> parse(std::string_view name);
}  // namespace shell_method

// The call when `text` (untrimmed) matches the pattern, else nullopt. The argument text runs
// to the last ")" that is followed only by blanks, an optional ";" and blanks.
std::optional<ShellCall> match_shell_call(std::string_view text);

// Cuts the argument text at top-level commas (outside quotes and brackets); pieces trimmed.
std::vector<std::string> split_shell_args(std::string_view text);

// One call of an editor text, in bytes: [begin, end) is the call as a run sends it, without
// the blanks around it (those the pattern's \s skips); [extent_begin, extent_end) reaches from
// just after the ";" before it to its own ";" (the text's end for the last).
struct ShellPiece {
  size_t begin = 0;
  size_t end = 0;
  size_t extent_begin = 0;
  size_t extent_end = 0;
  bool operator==(const ShellPiece&) const = default;
};

// The calls of `text`, in order: it is cut at each ";" outside quotes ("…" and '…', a backslash
// escaping the next character, as split_shell_args reads them), brackets ((), [] and {},
// counted, not matched) and comments (// to the line's end, /* … */), so a ";" closing one call
// never lets a second ride along with it. Blank pieces are left out; comments stay in the piece
// they stand in; an unclosed quote, bracket or comment holds the rest of the text. A piece read
// again is one piece, itself: what the editor sends is read as one call.
std::vector<ShellPiece> read_shell_calls(std::string_view text);

// Why running `call` may write, empty when it only reads: the name of a method that writes,
// or "$out" and / or "$merge" for an aggregate whose decoded pipeline holds that key at any
// depth (stages, $facet, $lookup and $unionWith pipelines; escapes such as "\u0024out" are
// decoded first). Field values and collection names do not count. A call the connector would
// refuse before sending anything (an unknown method, arguments that are not JSON) reads.
std::vector<std::string> mongo_call_writes(const ShellCall& call);

}  // namespace quorvane::safety
