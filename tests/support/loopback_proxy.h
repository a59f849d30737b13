#pragma once
// A TCP proxy on 127.0.0.1 in front of a loopback server, for the fault tests: it passes
// bytes both ways until told to misbehave.
// - garble_after(n): the first connection whose answer passes n bytes (counted from the
//   server since this call) has every later byte of the answer replaced by a random one; only
//   that connection, once.
// - freeze(): every open connection stops forwarding in both directions while its sockets stay
//   open (a half-open stream: nothing is refused, nothing arrives); new connections are
//   accepted and frozen as well until thaw().
// Thread-safe; one thread per connection. The destructor closes everything.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorvane::testing {

class LoopbackProxy {
 public:
  explicit LoopbackProxy(uint16_t upstream_port);
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  uint16_t port() const { return port_; }

  void garble_after(uint64_t bytes, uint64_t seed);
  // Whether a garbled answer has gone out since garble_after.
  bool garbled() const { return garbled_.load(); }
  void freeze() { frozen_.store(true); }
  void thaw() { frozen_.store(false); }
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  void relay(int client);

  uint16_t upstream_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> frozen_{false};
  std::atomic<bool> garbled_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;  // guards the members below
  std::optional<uint64_t> garble_at_;
  uint64_t seed_ = 0;
  uint64_t generation_ = 0;  // counts the calls of garble_after
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace quorvane::testing
