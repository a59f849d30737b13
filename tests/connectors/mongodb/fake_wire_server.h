#pragma once
// A small scripted MongoDB wire peer for the paths the JavaScript test server lacks (SCRAM,
// unique keys, killOp, quirky replies). Loopback only, random port. It speaks OP_MSG and the
// legacy OP_QUERY handshake that libmongoc 1.23 still opens a connection with, answers every
// command by its name from a script (replies written as canonical Extended JSON), records
// what it received, and can stay silent.
//
// Thread-safe: one thread per connection; the script and the records are guarded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"

namespace quorvane::connectors::mongodb::testing {

class FakeWireServer {
 public:
  // The reply to a command (canonical Extended JSON), or nullopt to never answer it.
  using Handler = std::function<std::optional<std::string>(const Json& command)>;

  FakeWireServer();
  ~FakeWireServer();
  FakeWireServer(const FakeWireServer&) = delete;
  FakeWireServer& operator=(const FakeWireServer&) = delete;

  uint16_t port() const { return port_; }
  std::string uri(const std::string& rest = "/") const;

  void on(const std::string& command, Handler handler);
  void reply(const std::string& command, std::string json) {
    on(command, [json](const Json&) { return std::optional<std::string>(json); });
  }
  void silent(const std::string& command) {
    on(command, [](const Json&) { return std::nullopt; });
  }

  // Commands received under a name, in arrival order (relaxed Extended JSON, with "$db").
  std::vector<Json> received(const std::string& command) const;
  int connections() const { return connections_.load(); }
  // Closes every connection and the listener; idempotent.
  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  std::optional<std::string> answer(const Json& command);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, Handler> handlers_;
  std::vector<std::pair<std::string, Json>> received_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace quorvane::connectors::mongodb::testing
