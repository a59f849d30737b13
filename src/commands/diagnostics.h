#pragma once
// Shapes shared by the commands that validate a form and test a connection or an SSH host.

#include <string>
#include <string_view>
#include <vector>

#include "connectors/result_types.h"

namespace quorvane::commands {

// Validation problems as one message, in the order they were found.
std::string join_problems(const std::vector<std::string>& problems);

// A failed test as diagnostics (the test commands answer failures as values); the message is
// bounded as an error's is (redacted, since driver and SSH texts can carry a URL with its
// password, and cut).
connectors::ConnectionDiagnostics unsuccessful(std::string_view message);

}  // namespace quorvane::commands
