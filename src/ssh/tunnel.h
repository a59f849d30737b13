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
#include "ssh/session.h"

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
struct TunnelStatus;
}  // namespace detail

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

  // False while the SSH connection the forward runs over is down: it ended (the server
  // restarted or dropped it, the network failed, its keep-alives went unanswered) and no local
  // connection has come since. The listener stays open: the next local connection opens a new
  // SSH connection (the host key is checked again) and is forwarded over it, or, when that
  // fails, is closed with the reason kept in failure().
  bool alive() const;

  // Why the forward failed, for the answer of the command whose connection it broke:
  // - once !alive(): connection "the SSH connection to {host}:{port} ended: {why}", or, after a
  //   local connection found it so and no new SSH connection could be opened, that failure
  //   (as SshSession::connect gives it);
  // - else, when the latest forwarded connection could not reach its end on the SSH host: that
  //   failure (connection "could not open a channel to {host}:{port}: {why}", "could not open a
  //   channel to socket {path}: {why}", "the peer-auth relay on the SSH host failed: {why}";
  //   auth for the relay's switch of user and a missing socat; invalid_input for a bad OS user
  //   name). It is recorded before the local connection is closed, so a client that sees its
  //   connection drop can ask at once. A later forwarded connection that opens clears it.
  // - nullopt otherwise.
  std::optional<AppError> failure() const;

 private:
  friend std::expected<std::shared_ptr<SshTunnelHandle>, AppError> open_tunnel(
      const metadata::SshTunnelConfig&, const std::optional<std::string>&, ForwardTarget,
      const KeepAlive&);
  SshTunnelHandle(runtime::CancellationToken token, uint16_t port,
                  std::shared_ptr<detail::TunnelStatus> status)
      : token_(std::move(token)), port_(port), status_(std::move(status)) {}
  runtime::CancellationToken token_;
  runtime::CancellationToken::Registration stop_on_cancel_;
  uint16_t port_;
  std::shared_ptr<detail::TunnelStatus> status_;
};

// Keep-alives of a tunnel's SSH connections: a server silent for 30 seconds is taken for gone.
inline constexpr KeepAlive kTunnelKeepAlive{std::chrono::seconds(10), 3};

// Connects (see SshSession::connect), binds 127.0.0.1:0 and starts forwarding. Its SSH
// connections send `keepalive`s, so that one whose server stopped answering ends (and is opened
// again by the next local connection) instead of holding every later connection.
// Errors: the session's, internal "could not bind a local tunnel port: {}".
// Session channels (commands and relays) beyond 9 on one SSH connection, or beyond what its
// server took before it refused one (its MaxSessions), go over a further SSH connection with
// the same settings; a refused relay is tried again there, on up to 4 connections in all, and
// then fails saying so. The secret is kept in wiped memory for those and for opening the
// connection again, as long as the tunnel runs.
std::expected<std::shared_ptr<SshTunnelHandle>, AppError> open_tunnel(
    const metadata::SshTunnelConfig& config, const std::optional<std::string>& secret,
    ForwardTarget target, const KeepAlive& keepalive = kTunnelKeepAlive);

}  // namespace quorvane::ssh
