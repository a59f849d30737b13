#include "commands/command_dispatcher.h"
#include "commands/commands.h"

namespace quorvane::commands {

std::shared_ptr<const CommandTable> make_command_table(const Context& ctx) {
  auto table = std::make_shared<CommandTable>();
  register_connection_commands(*table, ctx);
  register_query_commands(*table, ctx);
  register_statement_commands(*table);
  register_schema_commands(*table, ctx);
  register_history_commands(*table, ctx);
  register_settings_commands(*table, ctx);
  register_ssh_host_commands(*table, ctx);
  register_export_commands(*table, ctx);
  register_ai_commands(*table, ctx);
  register_discovery_commands(*table, ctx);
  return table;
}

std::unique_ptr<Dispatcher> make_dispatcher(const Context& ctx) {
  runtime::Runtime* rt = ctx->runtime;
  // Every asynchronous command reads the store or waits for a connector: none may hold a fixed
  // task worker while it waits.
  return std::make_unique<CommandDispatcher>(
      make_command_table(ctx),
      [rt](std::function<void()> job) { return rt->commands().post(std::move(job)); });
}

}  // namespace quorvane::commands
