// Schema browsing: the explorer's levels, one object's structure and what the connection's
// engine offers, straight from the open connector.
#include "commands/commands.h"
#include "connectors/connector_handle.h"

namespace quorvane::commands {

void register_schema_commands(CommandTable& table, const Context& ctx) {
  table.add("browse_schema", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("browse_schema", args);
    QV_ARG(connection_id, a.required("connectionId", json::read_string));
    QV_ARG(path, a.required("path", read_string_list));
    auto connector = require_connector(*ctx->state, connection_id);
    if (!connector) return reply_error(connector.error());
    auto nodes = (*connector)->browse(path);
    if (!nodes) return reply_error(AppError::from(nodes.error()));
    return reply_value(*nodes);
  });

  table.add("describe_object", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("describe_object", args);
    QV_ARG(connection_id, a.required("connectionId", json::read_string));
    QV_ARG(path, a.required("path", read_string_list));
    auto connector = require_connector(*ctx->state, connection_id);
    if (!connector) return reply_error(connector.error());
    auto structure = (*connector)->describe_object(path);
    if (!structure) return reply_error(AppError::from(structure.error()));
    return reply_value(*structure);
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
