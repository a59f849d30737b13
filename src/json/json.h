#pragma once
// The JSON value type of the project. Ordered, because key order is part of several formats
// (MongoDB documents shown as JSON cells, readers that report the first error in key order).
#include <nlohmann/json.hpp>

namespace quorvane {
using Json = nlohmann::ordered_json;
}
