#pragma once
// What an engine's connect step takes besides its ConnectionTarget: the secret that goes with
// the target, the profile's read-only flag and whether its writes are confirmed first, where the
// connector runs its guarded driver calls, and its pool's limits.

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
  // A writable profile whose writes are confirmed first (staging, production): its sessions are
  // read-only in the engine by default, so that what the risk check calls reading is tried
  // under the server's own read-only mode, and only a run whose writes the user confirmed
  // (ExecuteRequest::writes_confirmed) runs read-write.
  bool confirm_writes = false;
  // Must outlive the connector; the default is the process's blocking pool and steady clock.
  runtime::BlockingContext run_on;
  PoolOptions pool;  // the application uses the defaults; tests shorten them
};

}  // namespace quorvane::connectors
