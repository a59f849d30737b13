#pragma once
// Which local user owns the other end of a loopback TCP connection. The kernel's socket
// diagnostics answer it; /proc/net/tcp is the fallback where those are not available.
// Any thread.

#include <sys/types.h>

#include <optional>

namespace quorvane::ssh {

// The uid owning the peer socket of the accepted IPv4 connection `fd`; nullopt when it cannot
// be found (the peer is already gone, or neither source answers).
std::optional<uid_t> loopback_peer_uid(int fd);

}  // namespace quorvane::ssh
