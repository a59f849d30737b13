#pragma once
// An in-test TCP server on one loopback address and port that plays a script to each
// connection it accepts: read what the client sends, send bytes, pause, close, or stay silent
// until the client leaves. Cases bind the fixed default ports on their own 127.x.y.z address,
// so they never clash with real servers or with each other.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::discovery::testing {

struct Step {
  enum class Kind { Read, ReadUntil, Send, Pause, Close } kind;
  std::string bytes;  // Send: what to send; ReadUntil: the marker
  size_t count = 0;   // Read: how many bytes
  int ms = 0;         // Pause
};

inline Step read_bytes(size_t n) {
  return {Step::Kind::Read, {}, n, 0};
}
inline Step read_until(std::string marker) {
  return {Step::Kind::ReadUntil, std::move(marker), 0, 0};
}
inline Step send(std::string bytes) {
  return {Step::Kind::Send, std::move(bytes), 0, 0};
}
inline Step pause_ms(int ms) {
  return {Step::Kind::Pause, {}, 0, ms};
}
inline Step close_now() {
  return {Step::Kind::Close, {}, 0, 0};
}

using Script = std::vector<Step>;

// A script without Close stays silent until the client closes or the fake stops.
class FakeService {
 public:
  FakeService(const std::string& ip, uint16_t port, Script script)
      : script_(std::move(script)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0) {
      ::close(listener_);
      ::close(stop_);
      throw std::runtime_error("cannot listen on " + ip + ":" + std::to_string(port));
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeService() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(listener_);
    ::close(stop_);
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Everything the clients sent so far.
  std::string received() const {
    std::lock_guard lock(m_);
    return received_;
  }
  int accepted() const { return accepted_; }

 private:
  // Waits for `fd` or the stop signal; false on stop.
  bool wait(int fd, short events, int timeout_ms = -1) const {
    pollfd p[2] = {{fd, events, 0}, {stop_, POLLIN, 0}};
    if (::poll(p, 2, timeout_ms) < 0) return false;
    return p[1].revents == 0;
  }

  void serve() {
    for (;;) {
      if (!wait(listener_, POLLIN)) return;
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      play(c);
      ::close(c);
    }
  }

  // Reads one chunk into received_; false at the end of the stream or on stop.
  bool read_chunk(int c, std::string& got) {
    if (!wait(c, POLLIN)) return false;
    char buf[4096];
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    std::lock_guard lock(m_);
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }

  void play(int c) {
    std::string got;
    for (const auto& s : script_) {
      switch (s.kind) {
        case Step::Kind::Read:
          while (got.size() < s.count)
            if (!read_chunk(c, got)) return;
          got.erase(0, s.count);
          break;
        case Step::Kind::ReadUntil: {
          size_t at;
          while ((at = got.find(s.bytes)) == std::string::npos)
            if (!read_chunk(c, got)) return;
          got.erase(0, at + s.bytes.size());
          break;
        }
        case Step::Kind::Send:
          if (::send(c, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) < 0) return;
          break;
        case Step::Kind::Pause:
          if (!wait(stop_, POLLIN, s.ms)) return;
          break;
        case Step::Kind::Close:
          return;
      }
    }
    while (read_chunk(c, got)) {
    }
  }

  Script script_;
  int stop_ = -1;
  int listener_ = -1;
  std::thread thread_;
  mutable std::mutex m_;
  std::string received_;  // guarded by m_
  std::atomic<int> accepted_{0};
};

// 127.77.<group>.<n>: each test case picks its own address.
inline std::string loopback(int group, int n) {
  return "127.77." + std::to_string(group) + "." + std::to_string(n);
}

}  // namespace quorvane::discovery::testing
