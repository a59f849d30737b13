#pragma once
// The shell-call language of the MongoDB query editor. Its grammar lives with the risk check
// (safety/risk_mongo.h), so that the call judged is the call run; these are its names here.

#include "safety/risk_mongo.h"

namespace quorvane::connectors::mongodb {

using safety::match_shell_call;
using safety::ShellCall;
using safety::ShellMethod;
using safety::split_shell_args;
namespace shell_method = safety::shell_method;

inline constexpr const char* kNotAShellCall =
    "expected a shell-style call like db.<collection>.<method>(<args>)";

}  // namespace quorvane::connectors::mongodb
