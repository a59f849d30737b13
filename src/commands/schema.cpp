// Schema browsing: the explorer's levels, one object's structure and what the connection's
// engine offers, straight from the open connector.
#include "commands/commands.h"
#include "commands/live_connection.h"
#include "connectors/handle/connector_handle.h"

namespace quorvane::commands {

namespace {

// Runs one catalogue operation on the connection's connector.
template <class F>
CommandReply on_connector(const CommandContext& ctx, const std::string& id, F operation) {
  const auto profile = saved_profile(ctx, id);
  auto live = use_connector(ctx, id, profile ? &*profile : nullptr);
  if (!live) return reply_error(live.error());
  auto result = operation(*live->connector);
  if (!result) {
    return reply_error(
        operation_failed(ctx, id, *live, result.error(), profile ? profile->name : id));
  }
  return reply_value(*result);
}

}  // namespace

void register_schema_commands(CommandTable& table, const Context& ctx) {
  table.add("browse_schema", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("browse_schema", args);
    QV_ARG(connection_id, a.required("connectionId", json::read_string));
    QV_ARG(path, a.required("path", read_string_list));
    return on_connector(*ctx, connection_id, [&](const auto& c) { return c.browse(path); });
  });

  table.add("describe_object", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("describe_object", args);
    QV_ARG(connection_id, a.required("connectionId", json::read_string));
    QV_ARG(path, a.required("path", read_string_list));
    return on_connector(*ctx, connection_id,
                        [&](const auto& c) { return c.describe_object(path); });
  });

  table.add("connector_capabilities", RunMode::Sync, [ctx](const Json& args) {
    ArgReader a("connector_capabilities", args);
    QV_ARG(id, a.required("connectionId", json::read_string));
    auto connector = ctx->state->get_connector(id);
    if (!connector) return reply_error(not_connected_error(id));
    const connectors::ConnectorCapabilities caps = connector->capabilities();
    // This is the main thread: should a disconnect have raced us, ours is the last reference.
    ctx->state->dispose(std::move(connector));
    return reply_value(caps);
  });
}

}  // namespace quorvane::commands
