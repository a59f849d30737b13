#pragma once
// SshSession: a shared handle to one authenticated SSH connection.
//
// libssh is not thread-safe, so every connection has one I/O thread of its own that makes
// every libssh call for it: it connects, checks the host key, authenticates, then runs an
// event loop. Other threads post requests to it (open a channel, run a command) and wait for
// the answer. An open channel is bridged by the I/O thread to a local socket, so callers get
// a plain file descriptor: end-of-file maps both ways, and each direction buffers a bounded
// amount, so a slow reader slows the remote writer down instead of filling memory.
//
// Copies are cheap and drive the same connection. The connection closes once the last copy
// and every bridged channel have gone. All members are thread-safe; none may be called from
// a callback that runs on the I/O thread, except the *_async ones.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "metadata/models.h"
#include "net/unique_fd.h"
#include "ssh/secret.h"

namespace quorvane::ssh {

namespace detail {
class Connection;
}

// What a finished remote command left behind.
struct RemoteCommandResult {
  uint32_t exit_status = 0;
  std::string standard_output;
  std::string standard_error;
};

// How opening a bridged channel ended: nothing on success. `refused` is set when the server
// refused a session channel while the connection stayed up (its per-connection limit).
// When refused, the local socket is handed back in `local` so that it can be tried on another
// connection.
struct ChannelOpenFailure {
  AppError error;
  bool refused = false;
  net::UniqueFd local;
};

// How a session notices a server that stopped answering (a stream gone half-open: nothing is
// refused, nothing arrives): once `interval` has passed without a packet from the server, a
// keep-alive that asks for an answer goes out (again each `interval`), and once `count`
// intervals have passed without one the connection ends as lost.
struct KeepAlive {
  std::chrono::milliseconds interval{10'000};
  int count = 3;
};

class SshSession {
 public:
  // Connects (TCP, handshake, host-key check against the user's known_hosts, user name,
  // authentication). The TCP connection and the handshake are bounded by 30 s each. A
  // connection the server drops before its banner (its MaxStartups limit) is tried again a few
  // times, waiting about 1.5 s in all.
  // Errors: invalid_input for a NUL in the host, key path or secret and a control character in
  // the user name, before anything is sent; the texts of the host-key check (auth); "Could not
  // reach SSH host {}:{}: {}" (connection), with "the SSH server refused new connections
  // (MaxStartups?)" when every try was dropped; the user-name and authentication texts (auth).
  // No text shows `secret`, even where the server quoted it. Without `keepalive` the session
  // waits for a silent server as long as it stays connected.
  static std::expected<SshSession, AppError> connect(
      const metadata::SshTunnelConfig& config, const std::optional<Secret>& secret,
      const std::optional<KeepAlive>& keepalive = std::nullopt);

  // A direct TCP/IP channel to host:port as seen from the server (originator 127.0.0.1:0).
  // Error: connection "could not open a channel to {}:{}: {}".
  std::expected<net::UniqueFd, AppError> open_tcpip(std::string_view host, uint16_t port) const;
  // A stream-local channel to a Unix socket on the server.
  // Error: connection "could not open a channel to socket {}: {}".
  std::expected<net::UniqueFd, AppError> open_unix_socket(std::string_view path) const;
  // Runs a command on a session channel until the server closes it.
  // Errors: "could not open a channel: {}", "could not run a remote command: {}",
  // "the SSH channel closed before the remote command finished" (all connection).
  std::expected<RemoteCommandResult, AppError> run_to_completion(std::string_view command) const;
  // The socket reached as another OS user through socat started with su or sudo; the stream
  // carries the relay's standard output only. Errors: see elevate.h and the relay texts.
  std::expected<net::UniqueFd, AppError> open_unix_socket_as(std::string_view path,
                                                             std::string_view os_user) const;

  // Asynchronous forms for the tunnels: the channel is bridged to `local` (a connected
  // stream socket the session takes over); `done` runs once on the I/O thread, with nothing
  // when the channel is open and bridged, else the failure (the socket is then closed).
  using OpenDone = std::function<void(std::optional<ChannelOpenFailure>)>;
  void open_tcpip_async(std::string host, uint16_t port, net::UniqueFd local, OpenDone done) const;
  void open_unix_socket_async(std::string path, net::UniqueFd local, OpenDone done) const;
  // `on_relay_error`, when given, runs on the I/O thread (before the local socket closes) if the
  // relay ends having sent only standard error: connection "the peer-auth relay on the SSH host
  // failed: {its standard error}".
  void open_unix_socket_as_async(
      const std::string& path, const std::string& os_user, net::UniqueFd local, OpenDone done,
      const std::function<void(AppError)>& on_relay_error = nullptr) const;

  // Session channels (commands, relays) open or opening on this connection right now.
  int session_channels() const;
  // Whether the connection is still up.
  bool is_alive() const;
  // Runs `f` once when the connection ends (the server closed it, the network failed, its
  // keep-alives went unanswered, or the process stops), with the cause: "the SSH connection to
  // {host}:{port} ended: {why}" ("... ended: the SSH server stopped answering (nothing for {n}
  // seconds)" for the keep-alives) or "... was closed". Runs on the connection's I/O thread before
  // its open channels fail, or at once on the caller's thread when the connection has already
  // ended. A later call replaces an earlier callback.
  void on_end(std::function<void(const std::string& cause)> f) const;

 private:
  struct Handle;
  explicit SshSession(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

// The login name: the given one unless blank, else USER, else USERNAME.
// Error: auth "No SSH username was given, and the local OS username could not be determined."
std::expected<std::string, AppError> resolve_username(const std::optional<std::string>& username);

// Stops every SSH connection of the process (their channels are closed) and joins their
// threads; for process exit and the end of a test run. Connections opened afterwards work.
void shutdown_all_sessions();

// I/O threads alive right now (a finished thread counts until it is joined).
int live_session_threads();

}  // namespace quorvane::ssh
