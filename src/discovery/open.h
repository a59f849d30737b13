#pragma once
// Opening a probe's stream: directly over TCP, or as a direct TCP/IP channel of an SSH
// session.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "discovery/probe_io.h"

namespace quorvane::discovery {

// Opens a direct TCP/IP channel to (host, port) through one SSH session and answers the plain
// descriptor the channel is bridged to, or the reason it could not. Blocking; callable from
// several threads at once. Each copy holds a reference to the session, which stays open while
// a copy or a channel exists.
using SshChannelOpener = std::function<std::expected<net::UniqueFd, std::string>(
    const std::string& host, uint16_t port)>;
using SharedSshChannelOpener = std::shared_ptr<const SshChannelOpener>;

// A stream to (host, port): through `ssh` when given (the SSH server resolves the host),
// otherwise over TCP to the first address the system resolver gives that accepts. Name
// resolution and the channel open run on ctx.spawn so that a cancelled token abandons them.
// The error text only says why; no one shows it.
std::expected<ProbeIo, std::string> open(const std::string& host, uint16_t port,
                                         const SharedSshChannelOpener& ssh,
                                         const ProbeContext& ctx);

}  // namespace quorvane::discovery
