#pragma once
// One probe of one port, and the probe set that checks a host's five default ports at once.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/open.h"
#include "discovery/probe_io.h"
#include "discovery/service.h"

namespace quorvane::discovery {

inline constexpr std::chrono::milliseconds kProbeLimit{1500};

// Opens a stream to (host, port), runs the engine's exchange and closes the stream. nullopt
// when opening failed or the token was cancelled; "port is open", not confirmed, when the
// answer was not recognised.
std::optional<DiscoveredService> probe_one(const std::string& host, EngineKind engine,
                                           uint16_t port, const SharedSshChannelOpener& ssh,
                                           const ProbeContext& ctx);

// Whether `host` can be probed at all: not empty, and free of control characters and spaces
// (it is written into a request line, so it must not be able to add header lines).
bool host_is_probeable(std::string_view host);

// Probes every row of the probe table at once, each job posted through `spawn`, and answers
// the services found, sorted by port. Every probe is cut off at kProbeLimit; a cut-off probe,
// and one that throws, gives nothing. Returns only after every probe has released its stream.
// A host that is not probeable answers an empty list at once.
std::vector<DiscoveredService> discover(const std::string& host, const SharedSshChannelOpener& ssh,
                                        const BlockingSpawn& spawn);

}  // namespace quorvane::discovery
