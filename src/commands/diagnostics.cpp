/*
 * Helpers that turn validation problems and test failures into the texts and diagnostics the test
 * commands answer with.
 */
#include "commands/diagnostics.h"

#include "core/app_error.h"

namespace quorvane::commands {

std::string join_problems(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) {
    // A space goes only between problems, so {"a","b"} gives "a b".
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

connectors::ConnectionDiagnostics unsuccessful(std::string_view message) {
  connectors::ConnectionDiagnostics d;
  d.success = false;
  d.message = bounded_error_text(message);
  return d;
}

}  // namespace quorvane::commands
