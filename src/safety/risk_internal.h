#pragma once
// Helpers the per-engine rules of the risk check share; not part of its interface.

#include <string>
#include <string_view>

#include "safety/risk.h"

namespace quorvane::safety::detail {

// The assessment with is_mutating set from its statements.
RiskAssessment finish(RiskAssessment a);

}  // namespace quorvane::safety::detail
