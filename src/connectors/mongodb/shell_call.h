#pragma once
// What the MongoDB query editor answers to a text that is not a shell call. The grammar of the
// shell-call language lives with the risk check (safety/risk_mongo.h), so that the call judged
// is the call run.

namespace quorvane::connectors::mongodb {

inline constexpr const char* kNotAShellCall =
    "expected a shell-style call like db.<collection>.<method>(<args>)";

}  // namespace quorvane::connectors::mongodb
