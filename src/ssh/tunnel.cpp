#include "ssh/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/mutex.h"
#include "ssh/peer_uid.h"
#include "ssh/session.h"
#include "ssh/workers.h"

namespace quorvane::ssh {
namespace detail {
namespace {

// One more session channel here would reach the server's default MaxSessions of 10.
constexpr int kSessionChannelsPerConnection = 9;
// A relayed connection whose session channel is refused this many times, each time on another
// SSH connection, is given up.
constexpr int kChannelTries = 4;

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("ssh.tunnel");
  return l;
}

}  // namespace

// What the handle can ask of a running forward.
struct TunnelStatus {
  mutable core::Mutex mu;
  bool alive QV_GUARDED_BY(mu) = true;
  std::optional<AppError> failure QV_GUARDED_BY(mu);

  void connection_failed(AppError error) {
    core::MutexLock lock(mu);
    if (alive) failure = std::move(error);
  }
  void connection_opened() {
    core::MutexLock lock(mu);
    if (alive) failure.reset();
  }
  // Each first SSH connection of the forward has its number: the end of one that was already
  // replaced says nothing of the forward.
  uint64_t first_lane QV_GUARDED_BY(mu) = 0;

  void session_ended(const std::string& cause, uint64_t which) {
    core::MutexLock lock(mu);
    if (which != first_lane) return;
    alive = false;
    failure = AppError(ErrorCode::Connection, cause);
  }
  uint64_t session_opened() {
    core::MutexLock lock(mu);
    alive = true;
    failure.reset();
    return ++first_lane;
  }
  uint64_t current_lane() const {
    core::MutexLock lock(mu);
    return first_lane;
  }
  void reconnect_failed(AppError error) {
    core::MutexLock lock(mu);
    failure = std::move(error);
  }
};

// One SSH connection of a forward, and how many session channels it takes: fewer than the
// default once its server refused one (a lower MaxSessions).
struct Lane {
  explicit Lane(SshSession s) : session(std::move(s)) {}
  SshSession session;
  std::atomic<int> room{kSessionChannelsPerConnection};
};

class TunnelWorker final : public Worker, public std::enable_shared_from_this<TunnelWorker> {
 public:
  TunnelWorker(net::UniqueFd listener, SshSession first, ForwardTarget target,
               metadata::SshTunnelConfig config, std::optional<Secret> secret,
               std::optional<KeepAlive> keepalive, std::shared_ptr<TunnelStatus> status)
      : listener_(std::move(listener)),
        wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        target_(std::move(target)),
        config_(std::move(config)),
        secret_(std::move(secret)),
        keepalive_(keepalive),
        status_(std::move(status)) {
    lanes_.push_back(std::make_shared<Lane>(std::move(first)));
  }
  ~TunnelWorker() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void start() {
    auto self = shared_from_this();
    watch_first_lane(status_->current_lane());
    thread = std::thread([self] {
      self->run();
      self->finished.store(true);
    });
    register_worker(self);
  }

  void request_stop() override {
    core::MutexLock lock(mu_);
    stop_ = true;
    wake();
  }

  // A refused local connection comes back here to be tried on another SSH connection.
  void retry(net::UniqueFd local, int tries) {
    core::MutexLock lock(mu_);
    if (stop_) return;
    retries_.emplace_back(std::move(local), tries);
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
      std::deque<std::pair<net::UniqueFd, int>> again;
      {
        core::MutexLock lock(mu_);
        if (stop_) break;
        again.swap(retries_);
      }
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_fd_, &n, sizeof n);
      }
      for (auto& [fd, tries] : again) forward(std::move(fd), tries);
      if (!(fds[1].revents & POLLIN)) continue;
      net::UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) {
        pausing = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        continue;
      }
      auto owner = loopback_peer_uid(conn.get());
      if (!owner || *owner != me) {
        logger()->warn("refused a tunnel connection from another local user");
        continue;
      }
      const int one = 1;
      setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      forward(std::move(conn), 0);
    }
    // The listener closes now; forwarded connections keep their SSH connection open.
    listener_.reset();
    lanes_.clear();
  }

  // The forward's state follows its first SSH connection: when that ends, the tunnel says so
  // (and why) until a later local connection has opened a new one.
  void watch_first_lane(uint64_t which) {
    lanes_.front()->session.on_end([status = status_, which](const std::string& cause) {
      status->session_ended(cause, which);
    });
  }

  // A first SSH connection that is up, opened again (host key checked again) when the one
  // before has ended; false, with the reason recorded, when it cannot be.
  bool first_lane_up() {
    if (lanes_.front()->session.is_alive()) return true;
    auto again = SshSession::connect(config_, secret_, keepalive_);
    if (!again) {
      logger()->info("the SSH connection of a tunnel could not be opened again: {}",
                     again.error().message());
      status_->reconnect_failed(std::move(again.error()));
      return false;
    }
    std::erase_if(lanes_, [](const std::shared_ptr<Lane>& l) { return !l->session.is_alive(); });
    lanes_.insert(lanes_.begin(), std::make_shared<Lane>(std::move(*again)));
    watch_first_lane(status_->session_opened());
    return true;
  }

  // `tries`: how many SSH connections have refused this local connection's channel so far.
  // A forward whose SSH connection cannot be opened again closes `local` without a word.
  void forward(net::UniqueFd local, int tries) {
    if (!first_lane_up()) return;
    std::weak_ptr<TunnelWorker> weak = weak_from_this();
    auto status = status_;
    // Set for the relay, whose session channels a server may refuse, before its channel opens.
    auto lane = std::make_shared<std::shared_ptr<Lane>>();
    auto done = [weak, status, lane, tries](std::optional<ChannelOpenFailure> failure) {
      if (!failure) return status->connection_opened();
      if (failure->refused && failure->local) {
        // The connection is full at what it holds now; later channels go elsewhere.
        if (*lane) (*lane)->room.store(std::max(1, (*lane)->session.session_channels()));
        if (tries + 1 < kChannelTries) {
          if (auto self = weak.lock()) return self->retry(std::move(failure->local), tries + 1);
        } else {
          failure->error = AppError(
              failure->error.code(),
              fmt::format("{} (refused on {} SSH connections in turn: the server's limit of "
                          "sessions per connection, MaxSessions?)",
                          failure->error.message(), kChannelTries));
        }
      }
      logger()->info("a forwarded connection could not be opened: {}", failure->error.message());
      status->connection_failed(std::move(failure->error));
    };
    std::visit(
        [&](const auto& t) {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, ForwardTarget::Tcp>) {
            lanes_.front()->session.open_tcpip_async(t.host, t.port, std::move(local), done);
          } else if constexpr (std::is_same_v<T, ForwardTarget::UnixSocket>) {
            lanes_.front()->session.open_unix_socket_async(t.path, std::move(local), done);
          } else {
            auto found = lane_with_room(tries > 0);
            if (!found) {
              logger()->info("no further SSH connection for a forwarded connection: {}",
                             found.error().message());
              status->connection_failed(std::move(found.error()));
              return;
            }
            *lane = *found;
            (*found)->session.open_unix_socket_as_async(
                t.path, t.os_user, std::move(local), done,
                [status](AppError error) { status->connection_failed(std::move(error)); });
          }
        },
        target_.value);
  }

  // `fresh`: a new SSH connection, for a channel that was refused: one that holds nothing yet
  // refuses only what its server never allows.
  std::expected<std::shared_ptr<Lane>, AppError> lane_with_room(bool fresh) {
    // The first connection stays: its end ends the forward.
    const auto first = lanes_.front();
    std::erase_if(lanes_, [&](const std::shared_ptr<Lane>& l) {
      return l != first && !l->session.is_alive();
    });
    for (auto& l : lanes_) {
      if (fresh) break;
      if (l->session.is_alive() && l->session.session_channels() < l->room.load()) return l;
    }
    auto more = SshSession::connect(config_, secret_, keepalive_);
    if (!more) return std::unexpected(more.error());
    lanes_.push_back(std::make_shared<Lane>(std::move(*more)));
    return lanes_.back();
  }

  // Set before the accept thread starts; then that thread's own.
  net::UniqueFd listener_ QV_UNGUARDED("the accept thread's own");
  int wake_fd_ QV_UNGUARDED("set before the accept thread starts");
  ForwardTarget target_ QV_UNGUARDED("set before the accept thread starts");
  metadata::SshTunnelConfig config_ QV_UNGUARDED("set before the accept thread starts");
  std::optional<Secret> secret_ QV_UNGUARDED("set before the accept thread starts");
  std::optional<KeepAlive> keepalive_ QV_UNGUARDED("set before the accept thread starts");
  // The first is the forward's.
  std::vector<std::shared_ptr<Lane>> lanes_ QV_UNGUARDED("the accept thread's own");
  std::shared_ptr<TunnelStatus> status_ QV_UNGUARDED("set before the accept thread starts");

  core::Mutex mu_;
  bool stop_ QV_GUARDED_BY(mu_) = false;
  std::deque<std::pair<net::UniqueFd, int>> retries_ QV_GUARDED_BY(mu_);
};

}  // namespace detail

SshTunnelHandle::~SshTunnelHandle() {
  token_.cancel();
}

bool SshTunnelHandle::alive() const {
  core::MutexLock lock(status_->mu);
  return status_->alive;
}

std::optional<AppError> SshTunnelHandle::failure() const {
  core::MutexLock lock(status_->mu);
  return status_->failure;
}

std::expected<std::shared_ptr<SshTunnelHandle>, AppError> open_tunnel(
    const metadata::SshTunnelConfig& config, const std::optional<std::string>& secret,
    ForwardTarget target, const KeepAlive& keepalive) {
  std::optional<Secret> kept;
  if (secret) kept.emplace(*secret);
  auto session = SshSession::connect(config, kept, keepalive);
  if (!session) return std::unexpected(session.error());

  net::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
  auto status = std::make_shared<detail::TunnelStatus>();
  auto worker = std::make_shared<detail::TunnelWorker>(std::move(listener), std::move(*session),
                                                       std::move(target), config, std::move(kept),
                                                       std::optional<KeepAlive>(keepalive), status);
  worker->start();
  runtime::CancellationToken token;
  std::shared_ptr<SshTunnelHandle> handle(
      new SshTunnelHandle(token, ntohs(addr.sin_port), std::move(status)));
  std::weak_ptr<detail::TunnelWorker> weak = worker;
  handle->stop_on_cancel_ = token.on_cancel([weak] {
    if (auto w = weak.lock()) w->request_stop();
  });
  return handle;
}

}  // namespace quorvane::ssh
