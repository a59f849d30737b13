#pragma once
// The shell-call language of the MongoDB query editor: one call db.<collection>.<method>(args)
// with strict-JSON arguments. Pure functions; thread-safe (the pattern is compiled once).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::connectors::mongodb {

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

inline constexpr const char* kNotAShellCall =
    "expected a shell-style call like db.<collection>.<method>(<args>)";

// The call when `text` (untrimmed) matches the pattern, else nullopt. The argument text runs
// to the last ")" that is followed only by blanks, an optional ";" and blanks.
std::optional<ShellCall> match_shell_call(std::string_view text);

// Cuts the argument text at top-level commas (outside quotes and brackets); pieces trimmed.
std::vector<std::string> split_shell_args(std::string_view text);

}  // namespace quorvane::connectors::mongodb
