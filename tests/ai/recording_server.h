#pragma once
// An HTTP peer on 127.0.0.1 (random port) standing in for an OpenAI-compatible service: it
// records every request (method, path, headers, body) and answers each with the reply set for
// the case: a status, a body and an optional delay. A delayed reply waits until the delay ends
// or release() is called, so a test can tell whether a client waited for it.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"

namespace quorvane::testing {

class RecordingServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    std::string location;  // a Location header when not empty
  };

  RecordingServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::unique_lock lock(mutex_);
        requests_.push_back({req.method, req.path, req.headers, req.body});
        reply = reply_;
        changed_.notify_all();
        if (reply.delay.count() > 0) {
          changed_.wait_for(lock, reply.delay, [this] { return released_; });
          ++delays_finished_;
        }
      }
      res.status = reply.status;
      if (!reply.location.empty()) res.set_header("Location", reply.location);
      res.set_content(reply.body, "application/json");
    };
    server_.Post(".*", handler);
    server_.Get(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections wait in the backlog until the loop accepts.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost, and the join would wait forever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~RecordingServer() {
    release();
    server_.stop();
    thread_.join();
  }

  void answer(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  void answer(int status, std::string body) { answer(Reply{status, std::move(body), {}}); }

  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Blocks until `n` requests have arrived.
  void wait_for_requests(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return requests_.size() >= n; });
  }

  // Ends every delay now.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // How many delayed replies have ended (by time or by release()).
  int delays_finished() const {
    std::lock_guard lock(mutex_);
    return delays_finished_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::vector<Request> requests_;
  Reply reply_;
  bool released_ = false;
  int delays_finished_ = 0;
};

// A chat-completions answer whose first choice says `content`, with keys the provider ignores.
inline std::string chat_answer(const std::string& content) {
  Json message = {{"role", "assistant"}, {"content", content}, {"refusal", nullptr}};
  Json choice = {{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
  return Json{{"id", "x"}, {"choices", Json::array({choice})}, {"usage", {{"total_tokens", 9}}}}
      .dump();
}

}  // namespace quorvane::testing
