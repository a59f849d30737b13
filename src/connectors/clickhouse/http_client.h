#pragma once
// One HTTP POST to a ClickHouse server on libcurl's multi interface, so that another thread can
// wake the transfer and drop it at once (TransferStop). Never follows redirects, always verifies
// TLS, never prints anything (curl's verbose output carries the Authorization header) and
// bypasses any proxy of the environment for loopback hosts, the local ends of SSH tunnels.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/connector_error.h"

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
  void stop();
  bool stopped() const;
  // Between these two the transfer's multi handle may be woken; attach fails once stopped.
  bool attach(void* multi);
  void detach();

 private:
  mutable std::mutex mutex_;  // guards both below
  void* multi_ = nullptr;
  bool stopped_ = false;
};

struct HttpPost {
  std::string url;  // base URL, then "/" and the form-encoded parameters
  std::string user;
  std::optional<std::string> password;  // none is sent as the empty password
  std::string body;
  std::chrono::milliseconds limit{0};  // 0: no time limit of the client's own
};

// The bytes of an answer as they arrive. Grown by realloc, which moves a large block's pages
// instead of copying them: an answer of megabytes is then written into memory once.
class ReceivedBytes {
 public:
  ReceivedBytes() = default;
  ReceivedBytes(ReceivedBytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  ReceivedBytes& operator=(ReceivedBytes&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    return *this;
  }
  ~ReceivedBytes() { std::free(data_); }

  // False when no memory is left for them.
  bool append(const char* p, size_t n);
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct HttpAnswer {
  long status = 0;
  ReceivedBytes body;  // as received, not yet decoded
};

// "{base}/?{k}={v}&…" with every value form-encoded; the base without its trailing "/"s.
std::string query_url(std::string_view base_url,
                      const std::vector<std::pair<std::string, std::string>>& params);

// Whether the URL's host is a loopback name or address (localhost, 127.0.0.0/8, ::1).
bool loopback_url(std::string_view url);

// Sends the POST and reads the whole answer. Connection error with the client's text when the
// host cannot be resolved or reached, the TLS handshake fails or the limit passes; Cancelled
// after stop; Query error with the client's text for any other failure (a URL that does not
// parse, a broken answer). Blocks; any thread.
ConnectorResult<HttpAnswer> http_post(const HttpClient& client, const HttpPost& post,
                                      TransferStop* stop);

}  // namespace quorvane::connectors::clickhouse
