// Saved SSH host commands: the host dialog's check.
#include "commands/commands.h"
#include "metadata/validation.h"

namespace quorvane::commands {

void register_ssh_host_commands(CommandTable& table, const Context& /*ctx*/) {
  table.add("validate_ssh_host_input", RunMode::Sync, [](const Json& args) {
    ArgReader a("validate_ssh_host_input", args);
    QV_ARG(host, a.required("host", metadata::read_ssh_host));
    return reply_strings(metadata::validate_ssh_host(host));
  });
}

}  // namespace quorvane::commands
