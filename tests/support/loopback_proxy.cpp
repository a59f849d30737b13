/*
 * Relays TCP connections accepted on a loopback port to a fixed loopback upstream port, so tests
 * can freeze or corrupt the stream under a client. The constructor starts the accepting thread,
 * and each accepted client gets its own relay thread that connects upstream and copies both ways
 * until either side ends. Descriptors and relay threads are kept in lists under mu_ for the
 * destructor. garble_after and the frozen_ flag are read by the relays while they run.
 */
#include "support/loopback_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "support/test_env.h"

namespace quorvane::testing {

// A negative listen_fd_ means no listener was made; then no acceptor starts and the destructor
// skips it.
LoopbackProxy::LoopbackProxy(uint16_t upstream_port) : upstream_(upstream_port) {
  listen_fd_ = listen_on_loopback(port_);
  if (listen_fd_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
}

// Shutting the listener wakes accept4, so the acceptor is joined before threads_ is taken and no
// relay is added later. Descriptors are closed only after every relay has joined.
LoopbackProxy::~LoopbackProxy() {
  stopping_.store(true);
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  for (int fd : fds_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Bumping generation_ makes each relay not yet garbling restart its byte count at its next server
// read; garbled_ stays false until bytes are actually altered.
void LoopbackProxy::garble_after(uint64_t bytes, uint64_t seed) {
  std::lock_guard lock(mu_);
  garble_at_ = bytes;
  seed_ = seed;
  ++generation_;
  garbled_.store(false);
}

void LoopbackProxy::accept_loop() {
  while (!stopping_.load()) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_.load()) return;
      continue;
    }
    connections_.fetch_add(1);
    std::lock_guard lock(mu_);
    fds_.push_back(client);
    threads_.emplace_back([this, client] { relay(client); });
  }
}

void LoopbackProxy::relay(int client) {
  const int server = connect_loopback(upstream_);
  if (server < 0) return;
  {
    std::lock_guard lock(mu_);
    fds_.push_back(server);
  }
  uint64_t from_server = 0;  // since the latest garble_after
  uint64_t generation = 0;
  std::optional<uint64_t> garble_from;  // this connection's answer turns random from here
  std::mt19937_64 random;
  char buf[64 * 1024];
  auto send_all = [](int fd, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  while (!stopping_.load()) {
    // While frozen, nothing is read either way: data waits in kernel buffers and both ends see a
    // silent stream, not a closed one.
    if (frozen_.load()) {
      ::usleep(20'000);
      continue;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(server, buf, static_cast<size_t>(n))) break;
    }
    if (frozen_.load()) continue;  // what arrives from now on stays where it is
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      uint64_t end = from_server + static_cast<uint64_t>(n);
      if (!garble_from) {
        std::lock_guard lock(mu_);
        if (generation != generation_) {
          generation = generation_;
          from_server = 0;
          end = static_cast<uint64_t>(n);
        }
        // For example, after garble_after(100) reads of 50 and then 60 bytes give end 110, so
        // garble_from becomes max(100, 50) = 100. Resetting garble_at_ means only the first relay
        // to cross the mark garbles.
        if (garble_at_ && end > *garble_at_) {
          garble_from = std::max(*garble_at_, from_server);
          random.seed(seed_);
          garble_at_.reset();
        }
      }
      if (garble_from) {
        // Here i counts bytes since the mark, and i - from_server is the offset into this read:
        // bytes 50 to 59 in the example.
        for (uint64_t i = std::max(*garble_from, from_server); i < end; ++i)
          buf[i - from_server] = static_cast<char>(random());
        garbled_.store(true);
      }
      from_server = end;
      if (!send_all(client, buf, static_cast<size_t>(n))) break;
    }
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
}

}  // namespace quorvane::testing
