#pragma once
// Our connection management over hiredis 0.14, which offers one blocking connection and no
// more: a RedisLink is one authenticated connection (AUTH and SELECT run on every open), and a
// RedisManager keeps the connector's one shared link, re-opening it after a drop with the
// back-off below. hiredis has no TLS; callers refuse rediss:// before anything is opened.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "connectors/connector_error.h"
#include "connectors/redis/redis_value.h"

struct redisContext;

namespace quorvane::connectors::redis {

// Where and as whom to connect; read from the connection URL.
struct RedisEndpoint {
  std::string host;  // without IPv6 brackets
  uint16_t port = 6379;
  std::optional<std::string> username;  // decoded; used only together with a password
  std::optional<std::string> password;  // decoded; absent or empty: no AUTH
  int64_t database = 0;                 // SELECT after AUTH when not 0
};

// Attempts of the first connection and between re-opens of a dropped one: after attempt n
// fails the next waits min(first * factor^(n-1), max), lengthened by a random 0-100 %.
// `retries` bounds the retries of the first connection.
struct RedisBackoff {
  int retries = 6;
  std::chrono::milliseconds first{1000};
  int64_t factor = 100;
  std::chrono::milliseconds max{60'000};
  bool jitter = true;
  std::chrono::milliseconds delay_after(int failed_attempts) const;
};

struct RedisTimeouts {
  std::chrono::milliseconds connect{10'000};
  // Socket time-out of the shared link's commands, so a silent server cannot hold a caller
  // forever. Links of statement runs have none: a run is bounded by its guard instead.
  std::chrono::milliseconds command{30'000};
};

// A failed open: the text, and whether trying again may help (the network, not a refusal by
// the server such as wrong credentials or a database number it does not have).
struct LinkOpenError {
  std::string text;
  bool retryable = false;
};

// One connection. Not thread-safe, except interrupt(), which any thread may call.
class RedisLink {
 public:
  static std::expected<std::unique_ptr<RedisLink>, LinkOpenError> open(
      const RedisEndpoint& endpoint, std::chrono::milliseconds connect_timeout,
      std::optional<std::chrono::milliseconds> command_timeout);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // Sends one command and reads its reply. A server error reply is a reply (Kind::Error);
  // the error side is a failure of the connection (then broken() is true) in one line.
  std::expected<RedisValue, std::string> command(const std::vector<std::string>& words);
  // As command(), with a server error reply turned into a failure with its text.
  std::expected<RedisValue, std::string> call(const std::vector<std::string>& words);

  // Shuts the socket down: a command blocked on it returns with a failure. Harmless after
  // the link has been closed.
  void interrupt();
  bool broken() const { return broken_; }
  // True when the server has closed the idle connection (checked without a round trip).
  bool peer_closed() const;

 private:
  explicit RedisLink(redisContext* ctx);
  redisContext* ctx_;
  bool broken_ = false;
  mutable std::mutex fd_mutex_;  // guards fd_ against interrupt() racing with close
  int fd_ = -1;
};

// The shared link of one connector. with_link() runs an operation on it under the manager's
// lock, re-opening it first when it is broken or the server dropped it; a re-open that fails
// arms the back-off, and until it runs out operations fail at once with the last error.
// Thread-safe.
class RedisManager {
 public:
  RedisManager(RedisEndpoint endpoint, RedisTimeouts timeouts, RedisBackoff backoff);

  // The first connection, with up to backoff.retries retries of network failures.
  std::expected<void, std::string> connect_first();

  // Runs `op(link)` with the lock held; `op_id` names the operation for interrupt().
  template <class F>
  auto with_link(uint64_t op_id, F&& op) -> decltype(op(std::declval<RedisLink&>())) {
    using Error = typename decltype(op(std::declval<RedisLink&>()))::error_type;
    std::lock_guard lock(mutex_);
    if (auto ready = ensure_link(); !ready) {
      if constexpr (std::is_same_v<Error, std::string>)
        return std::unexpected(std::move(ready.error()));
      else
        return std::unexpected(ConnectorError::query(std::move(ready.error())));
    }
    set_active(op_id);
    auto outcome = op(*link_);
    set_active(0);
    if (link_->broken()) drop_link();
    return outcome;
  }

  // Interrupts the shared link when operation `op_id` is the one using it.
  void interrupt(uint64_t op_id);

  const RedisEndpoint& endpoint() const { return endpoint_; }
  const RedisTimeouts& timeouts() const { return timeouts_; }

  // A fresh link for one statement run (no socket time-out); one attempt.
  std::expected<std::unique_ptr<RedisLink>, LinkOpenError> open_run_link() const;

  static uint64_t next_op_id();

 private:
  std::expected<void, std::string> ensure_link();
  void set_active(uint64_t op_id);
  void drop_link();

  const RedisEndpoint endpoint_;
  const RedisTimeouts timeouts_;
  const RedisBackoff backoff_;
  std::mutex mutex_;  // guards everything below but active_op_
  std::unique_ptr<RedisLink> link_;
  int failed_reopens_ = 0;
  std::chrono::steady_clock::time_point next_attempt_{};
  std::string last_error_;
  std::mutex active_mutex_;  // guards active_op_ (interrupt() must not wait for mutex_)
  uint64_t active_op_ = 0;
  RedisLink* active_link_ = nullptr;
};

}  // namespace quorvane::connectors::redis
