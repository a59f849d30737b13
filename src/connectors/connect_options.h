#pragma once
// What an engine's connect step takes besides its ConnectionTarget: the secret that goes with
// the target, the profile's read-only flag, where the connector runs its guarded driver calls,
// and its pool's limits.

#include <optional>
#include <string>

#include "connectors/pool.h"
#include "runtime/runtime.h"

namespace quorvane::connectors {

struct ConnectOptions {
  // The database password (for URL-style engines the one of the URL's user); none when not
  // given. Engines whose driver wants text pass the empty text for none.
  std::optional<std::string> password;
  bool read_only = false;
  // Must outlive the connector; the default is the process's blocking pool and steady clock.
  runtime::BlockingContext run_on;
  PoolOptions pool;  // the application uses the defaults; tests shorten them
};

}  // namespace quorvane::connectors
