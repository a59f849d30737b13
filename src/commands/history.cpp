// The query history: listing (newest first) and clearing. Rows are written by run_statement.
#include "commands/commands.h"
#include "metadata/store.h"

namespace quorvane::commands {

void register_history_commands(CommandTable& table, const Context& ctx) {
  table.add("list_query_history", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("list_query_history", args);
    QV_ARG(connection_id, a.optional("connectionId", json::read_string));
    QV_ARG(limit, a.required("limit", json::read_u32));
    auto list = ctx->state->store().list_history(connection_id, limit);
    if (!list) return reply_error(list.error());
    return reply_list(*list);
  });

  table.add("clear_query_history", RunMode::Async,
            [ctx](const Json&) { return reply_result(ctx->state->store().clear_history()); });
}

}  // namespace quorvane::commands
