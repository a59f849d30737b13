#include "ssh/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "ssh/peer_uid.h"
#include "ssh/session.h"
#include "ssh/workers.h"

namespace quorvane::ssh {
namespace detail {
namespace {

// One more session channel here would reach the server's default MaxSessions of 10.
constexpr int kSessionChannelsPerConnection = 9;

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("ssh.tunnel");
  return l;
}

}  // namespace

class TunnelWorker final : public Worker, public std::enable_shared_from_this<TunnelWorker> {
 public:
  TunnelWorker(UniqueFd listener, SshSession first, ForwardTarget target,
               metadata::SshTunnelConfig config, std::optional<Secret> secret)
      : listener_(std::move(listener)),
        wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        target_(std::move(target)),
        config_(std::move(config)),
        secret_(std::move(secret)) {
    sessions_.push_back(std::move(first));
  }
  ~TunnelWorker() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void start() {
    auto self = shared_from_this();
    thread = std::thread([self] {
      self->run();
      self->finished.store(true);
    });
    register_worker(self);
  }

  void request_stop() override {
    std::lock_guard lock(mu_);
    stop_ = true;
    wake();
  }

  // A refused local connection comes back here to be tried on a new SSH connection.
  void retry(UniqueFd local) {
    std::lock_guard lock(mu_);
    if (stop_) return;
    retries_.push_back(std::move(local));
    wake();
  }

 private:
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    const uid_t me = geteuid();
    bool pausing = false;  // after an accept error that persists (no descriptors left)
    while (true) {
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      poll(fds, 2, pausing ? 100 : -1);
      pausing = false;
      std::deque<UniqueFd> again;
      {
        std::lock_guard lock(mu_);
        if (stop_) break;
        again.swap(retries_);
      }
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_fd_, &n, sizeof n);
      }
      for (auto& fd : again) forward(std::move(fd), true);
      if (!(fds[1].revents & POLLIN)) continue;
      UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) {
        pausing = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        continue;
      }
      auto owner = loopback_peer_uid(conn.get());
      if (!owner || *owner != me) {
        logger()->warn("refused a tunnel connection from another local user");
        continue;
      }
      forward(std::move(conn), false);
    }
    // The listener closes now; forwarded connections keep their SSH connection open.
    listener_.reset();
    sessions_.clear();
  }

  void forward(UniqueFd local, bool fresh_connection) {
    std::weak_ptr<TunnelWorker> weak = weak_from_this();
    auto done = [weak](std::optional<ChannelOpenFailure> failure) {
      if (!failure) return;
      if (failure->refused && failure->local) {
        if (auto self = weak.lock()) return self->retry(std::move(failure->local));
      }
      logger()->info("a forwarded connection could not be opened: {}", failure->error.message());
    };
    std::visit(
        [&](const auto& t) {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, ForwardTarget::Tcp>) {
            sessions_.front().open_tcpip_async(t.host, t.port, std::move(local), done);
          } else if constexpr (std::is_same_v<T, ForwardTarget::UnixSocket>) {
            sessions_.front().open_unix_socket_async(t.path, std::move(local), done);
          } else {
            auto session = session_with_room(fresh_connection);
            if (!session) {
              logger()->info("no further SSH connection for a forwarded connection: {}",
                             session.error().message());
              return;
            }
            session->open_unix_socket_as_async(t.path, t.os_user, std::move(local), done);
          }
        },
        target_.value);
  }

  std::expected<SshSession, AppError> session_with_room(bool fresh) {
    std::erase_if(sessions_, [](const SshSession& s) { return !s.is_alive(); });
    if (!fresh) {
      for (auto& s : sessions_) {
        if (s.session_channels() < kSessionChannelsPerConnection) return s;
      }
    }
    auto more = SshSession::connect(config_, secret_);
    if (!more) return more;
    sessions_.push_back(*more);
    return *more;
  }

  UniqueFd listener_;
  int wake_fd_;
  ForwardTarget target_;
  metadata::SshTunnelConfig config_;
  std::optional<Secret> secret_;
  std::vector<SshSession> sessions_;  // accept thread only

  std::mutex mu_;
  bool stop_ = false;             // guarded by mu_
  std::deque<UniqueFd> retries_;  // guarded by mu_
};

}  // namespace detail

SshTunnelHandle::~SshTunnelHandle() {
  token_.cancel();
}

std::expected<std::shared_ptr<SshTunnelHandle>, AppError> open_tunnel(
    const metadata::SshTunnelConfig& config, const std::optional<std::string>& secret,
    ForwardTarget target) {
  std::optional<Secret> kept;
  if (secret) kept.emplace(*secret);
  auto session = SshSession::connect(config, kept);
  if (!session) return std::unexpected(session.error());

  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener.get(), SOMAXCONN) != 0) {
    return std::unexpected(
        AppError(ErrorCode::Internal,
                 fmt::format("could not bind a local tunnel port: {}", std::strerror(errno))));
  }
  socklen_t len = sizeof addr;
  if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(AppError(ErrorCode::Internal, std::strerror(errno)));
  }
  // Only the relay opens further SSH connections, so only it keeps the secret.
  if (!std::holds_alternative<ForwardTarget::UnixSocketAsUser>(target.value)) kept.reset();
  auto worker = std::make_shared<detail::TunnelWorker>(std::move(listener), std::move(*session),
                                                       std::move(target), config, std::move(kept));
  worker->start();
  runtime::CancellationToken token;
  std::shared_ptr<SshTunnelHandle> handle(new SshTunnelHandle(token, ntohs(addr.sin_port)));
  std::weak_ptr<detail::TunnelWorker> weak = worker;
  handle->stop_on_cancel_ = token.on_cancel([weak] {
    if (auto w = weak.lock()) w->request_stop();
  });
  return handle;
}

}  // namespace quorvane::ssh
