#include "discovery/service.h"

namespace quorvane::discovery {

void write_json(json::JsonOut& out, const DiscoveredService& s) {
  out.begin_object();
  out.key("engine");
  out.string(engine_kind_text(s.engine));
  out.key("port");
  out.unsigned_integer(s.port);
  out.key("detail");
  out.string(s.detail);
  out.key("confirmed");
  out.boolean(s.confirmed);
  out.end_object();
}

}  // namespace quorvane::discovery
