/*
 * Writes a DiscoveredService as a JSON object and describes it as a wire type, both from one
 * static member table, so the keys and their order cannot differ between the two.
 */
#include "discovery/service.h"

#include "json/json_fields.h"

namespace quorvane::discovery {

namespace {

const std::array<json::Member<DiscoveredService>, 4>& service_members() {
  static const std::array<json::Member<DiscoveredService>, 4> t = {
      json::written("engine", &DiscoveredService::engine,
                    [](json::JsonOut& out, EngineKind k) { out.string(engine_kind_text(k)); }),
      json::written("port", &DiscoveredService::port),
      json::written("detail", &DiscoveredService::detail),
      json::written("confirmed", &DiscoveredService::confirmed),
  };
  return t;
}

}  // namespace

void write_json(json::JsonOut& out, const DiscoveredService& s) {
  json::write_object<DiscoveredService>(out, service_members(), s);
}

std::vector<json::WireType> wire_types() {
  return {json::wire_type<DiscoveredService>("DiscoveredService", service_members())};
}

}  // namespace quorvane::discovery
