#pragma once
// One HTTP POST to a ClickHouse server on libcurl's multi interface, so that another thread can
// wake the transfer and drop it at once (TransferStop). Never follows redirects, always verifies
// TLS, never prints anything (curl's verbose output carries the Authorization header) and
// bypasses any proxy of the environment for loopback hosts, the local ends of SSH tunnels.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/connector_error.h"
#include "connectors/run_guarded.h"
#include "core/mutex.h"

namespace quorvane::connectors::clickhouse {

// The connection cache and DNS cache shared by every transfer of one connector (and by its kill
// requests, which may outlive it). Thread-safe.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  void* share() const { return share_; }

 private:
  void* share_ = nullptr;  // CURLSH
  std::mutex locks_[8];    // one per curl_lock_data
  friend struct ShareLock;
};

// Lets another thread end a transfer: stop() wakes it, and it ends with Cancelled. A stop that
// comes before the transfer starts ends it before anything is sent. Thread-safe.
class TransferStop {
 public:
  // With `gate` (run_guarded.h), every transfer start counts as sent, and none starts once the
  // guard has its verdict.
  explicit TransferStop(std::shared_ptr<SendGate> gate = nullptr) : gate_(std::move(gate)) {}
  void stop();
  bool stopped() const;
  // Between these two the transfer's multi handle may be woken; attach fails once stopped, or
  // once the gate is closed.
  bool attach(void* multi);
  void detach();

 private:
  const std::shared_ptr<SendGate> gate_;
  mutable core::Mutex mutex_;
  void* multi_ QV_GUARDED_BY(mutex_) = nullptr;
  bool stopped_ QV_GUARDED_BY(mutex_) = false;
};

struct HttpPost {
  std::string url;  // base URL, then "/" and the form-encoded parameters
  std::string user;
  std::optional<std::string> password;  // none is sent as the empty password
  std::string body;
  std::chrono::milliseconds limit{0};  // 0: no time limit of the client's own
  // For reaching the server (TCP and TLS): a host that never answers a connect is given up
  // after it, whatever `limit` is.
  std::chrono::milliseconds connect_limit{10'000};
  // On a connection of its own, closed after: a cached one may have been closed by the server
  // while idle, and through a tunnel that shows only once the request has waited for it.
  bool own_connection = false;
};

// Receives an answer's body piece by piece as it arrives, with the answer's status; false ends
// the transfer (a Query error).
using BodyChunk = std::function<bool(long status, std::string_view bytes)>;

// "{base}/?{k}={v}&…" with every value form-encoded; the base without its trailing "/"s.
std::string query_url(std::string_view base_url,
                      const std::vector<std::pair<std::string, std::string>>& params);

// Whether the URL's host is a loopback name or address (localhost, 127.0.0.0/8, ::1).
bool loopback_url(std::string_view url);

// Sends the POST and hands the answer's body to `on_body` as it arrives; the answer's status.
// Connection error with the client's text when the host cannot be resolved or reached or the
// TLS handshake fails; Timeout when the post's limit passes; Cancelled after stop; Query error
// with the client's text for any other failure (a URL that does not parse, a broken answer).
// Blocks; any thread; `on_body` runs on the calling thread.
ConnectorResult<long> http_post(const HttpClient& client, const HttpPost& post, TransferStop* stop,
                                const BodyChunk& on_body);

}  // namespace quorvane::connectors::clickhouse
