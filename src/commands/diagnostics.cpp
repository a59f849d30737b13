#include "commands/diagnostics.h"

#include "core/redact.h"

namespace quorvane::commands {

std::string join_problems(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

connectors::ConnectionDiagnostics unsuccessful(std::string_view message) {
  connectors::ConnectionDiagnostics d;
  d.success = false;
  d.message = redact_secrets(message);
  return d;
}

}  // namespace quorvane::commands
