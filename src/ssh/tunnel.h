#pragma once
// Local port forwards: a listener on 127.0.0.1 whose every accepted connection is carried
// through an SSH connection to a TCP endpoint, a Unix socket, or a Unix socket reached as
// another OS user. Only connections from processes of our own uid are forwarded: on a shared
// machine another user could otherwise use a session that authenticated as us.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/app_error.h"
#include "metadata/models.h"
#include "runtime/cancellation_token.h"

namespace quorvane::ssh {

struct ForwardTarget {
  struct Tcp {  // host is resolved by the SSH server
    std::string host;
    uint16_t port = 0;
  };
  struct UnixSocket {
    std::string path;
  };
  struct UnixSocketAsUser {
    std::string path;
    std::string os_user;
  };
  std::variant<Tcp, UnixSocket, UnixSocketAsUser> value;
};

namespace detail {
class TunnelWorker;
}

// A running forward. Cancelling its token, or releasing the last reference, stops new
// connections at once; connections already forwarded go on until they end. The destructor
// only asks the accept thread to stop; it never waits. Thread-safe.
class SshTunnelHandle {
 public:
  ~SshTunnelHandle();
  SshTunnelHandle(const SshTunnelHandle&) = delete;
  SshTunnelHandle& operator=(const SshTunnelHandle&) = delete;

  uint16_t local_port() const { return port_; }
  const runtime::CancellationToken& token() const { return token_; }

 private:
  friend std::expected<std::shared_ptr<SshTunnelHandle>, AppError> open_tunnel(
      const metadata::SshTunnelConfig&, const std::optional<std::string>&, ForwardTarget);
  SshTunnelHandle(runtime::CancellationToken token, uint16_t port)
      : token_(std::move(token)), port_(port) {}
  runtime::CancellationToken token_;
  runtime::CancellationToken::Registration stop_on_cancel_;
  uint16_t port_;
};

// Connects (see SshSession::connect), binds 127.0.0.1:0 and starts forwarding.
// Errors: the session's, internal "could not bind a local tunnel port: {}".
// Session channels (commands and relays) beyond 9 on one SSH connection, or one the server
// refuses, go over a further SSH connection with the same settings; the secret is kept in
// wiped memory for that, as long as the tunnel runs.
std::expected<std::shared_ptr<SshTunnelHandle>, AppError> open_tunnel(
    const metadata::SshTunnelConfig& config, const std::optional<std::string>& secret,
    ForwardTarget target);

}  // namespace quorvane::ssh
