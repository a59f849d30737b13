/*
 * Maps EngineKind to and from its lower-case JSON name through a single table, whose order must
 * match the enumerators.
 */
#include "core/engine_kind.h"

#include <array>

namespace quorvane {

namespace {
constexpr std::array<std::string_view, 6> kEngineTexts = {"postgres", "mysql",   "sqlite",
                                                          "redis",    "mongodb", "clickhouse"};
}

std::string_view engine_kind_text(EngineKind kind) {
  return kEngineTexts[static_cast<size_t>(kind)];
}

json::ReadResult<EngineKind> read_engine_kind(const Json& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "an engine name"));
  const auto& s = v.get_ref<const std::string&>();
  // A linear search whose matching index is cast back to the enum; the comparison is exact and
  // case-sensitive.
  for (size_t i = 0; i < kEngineTexts.size(); ++i)
    if (s == kEngineTexts[i]) return static_cast<EngineKind>(i);
  return std::unexpected(
      json::unknown_variant(s, {"postgres", "mysql", "sqlite", "redis", "mongodb", "clickhouse"}));
}

}  // namespace quorvane
