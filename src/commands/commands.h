#pragma once
// The command groups of the back end and the one table that holds them all.
//
// Each register_* adds its group's commands to the table; their handlers share the context.
// make_dispatcher builds the table and answers requests with it: sync commands inline, async
// ones as detached tasks on the context's runtime.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "commands/command_table.h"
#include "commands/context.h"
#include "commands/dispatcher.h"
#include "core/app_error.h"
#include "core/engine_kind.h"
#include "metadata/store.h"
#include "sql/lexer.h"

namespace quorvane::commands {

using Context = std::shared_ptr<const CommandContext>;

void register_connection_commands(CommandTable& table, const Context& ctx);
void register_query_commands(CommandTable& table, const Context& ctx);
void register_schema_commands(CommandTable& table, const Context& ctx);
void register_history_commands(CommandTable& table, const Context& ctx);
void register_settings_commands(CommandTable& table, const Context& ctx);
void register_ssh_host_commands(CommandTable& table, const Context& ctx);
void register_export_commands(CommandTable& table, const Context& ctx);
void register_ai_commands(CommandTable& table, const Context& ctx);
void register_discovery_commands(CommandTable& table, const Context& ctx);
void register_statement_commands(CommandTable& table);

std::shared_ptr<const CommandTable> make_command_table(const Context& ctx);
std::unique_ptr<Dispatcher> make_dispatcher(const Context& ctx);

// The dialect of an engine that runs SQL text; nullopt for Redis and MongoDB, which have
// readers of their own.
std::optional<SqlDialect> sql_dialect(EngineKind engine);

// The not-connected error of a connection id (code connection, "'{}' is not connected", with
// the hint to connect from the sidebar).
AppError not_connected_error(std::string_view id);

}  // namespace quorvane::commands
