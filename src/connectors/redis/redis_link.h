#pragma once
// Our connection management for Redis: hiredis 0.14 opens the socket (with its connect
// time-out); commands are written and replies read by our own RESP2 code, so that a reply of
// hundreds of thousands of elements is taken apart as it arrives instead of being held as one
// tree. A RedisLink is one authenticated connection (AUTH and SELECT on every open), and a
// RedisManager keeps the connector's one shared link, re-opening it when it is found broken.
// hiredis has no TLS; callers refuse rediss:// before anything is opened.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector_error.h"
#include "connectors/redis/redis_value.h"
#include "core/mutex.h"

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

// The pause after a re-open of a dropped link timed out: operations fail at once with that
// failure until it has passed, so that not every one of them waits out the connect time-out.
// After attempt n fails the next waits min(first * factor^(n-1), max), lengthened by a random
// 0-100 %. Failures that answer at once (refused, unknown host, a refusal by the server) are
// tried again by the next operation.
struct RedisBackoff {
  std::chrono::milliseconds first{1000};
  int64_t factor = 2;
  std::chrono::milliseconds max{30'000};
  bool jitter = true;
  std::chrono::milliseconds delay_after(int failed_attempts) const;
};

struct RedisTimeouts {
  std::chrono::milliseconds connect{10'000};
  // Socket time-out of the shared link's commands, so a silent server cannot hold a caller
  // forever. Links of statement runs have none: a run is bounded by its guard instead.
  std::chrono::milliseconds command{30'000};
};

// A failed open: the text, and whether it timed out (the other failures answer at once and
// the same way when tried again: refused, unreachable, unknown host, refused by the server).
struct LinkOpenError {
  std::string text;
  bool timed_out = false;
  bool refused_by_server = false;  // AUTH or SELECT answered an error
};

// A failed command: the text in one line, and whether the link is lost (the connection broke,
// or the reply could not be read) rather than the server having answered an error.
struct LinkFailure {
  std::string text;
  bool link_lost = false;
};

// Reads RESP2 replies from a socket through its own buffer, which grows only as far as one
// reply's largest string needs. Not thread-safe.
class RespStream {
 public:
  explicit RespStream(int fd);
  ~RespStream();
  RespStream(const RespStream&) = delete;
  RespStream& operator=(const RespStream&) = delete;

  // One whole reply; error replies (also nested) are Error values in it.
  std::expected<RedisValue, LinkFailure> read_value();
  // One reply handed to `sink`: an array element by element (nested arrays whole), anything
  // else as one item. Elements `sink` does not keep are read past without being held. A
  // server error reply, an error element or an item the sink refuses fails the call with its
  // text once the whole reply has been read, so the stream stays in step.
  std::expected<void, LinkFailure> read_into(ReplySink& sink);
  // Bytes received and not yet read.
  size_t buffered() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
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

  // Sends one command and reads its whole reply; a server error reply, also one inside the
  // reply, is a failure with its text.
  std::expected<RedisValue, LinkFailure> call(const std::vector<std::string>& words);
  // Sends one command and hands its reply to `sink` as it is read (RespStream::read_into).
  std::expected<void, LinkFailure> call_into(const std::vector<std::string>& words,
                                             ReplySink& sink);

  // The socket time-out of each later read and write; none: wait as long as it takes.
  bool set_timeout(std::optional<std::chrono::milliseconds> timeout);

  // Shuts the socket down: a command blocked on it returns with a failure. Harmless after
  // the link has been closed.
  void interrupt();
  // A command failed with the link lost; the link is of no further use.
  bool broken() const { return broken_; }
  // True when the server has closed the idle connection (checked without a round trip).
  bool peer_closed() const;

 private:
  explicit RedisLink(redisContext* ctx);
  std::expected<void, LinkFailure> send(const std::vector<std::string>& words);
  // Notes a lost link.
  LinkFailure failed(LinkFailure f);

  // The link is used by one caller at a time; fd_mutex_ guards only what interrupt() touches.
  redisContext* ctx_ QV_UNGUARDED("the caller's own");
  std::unique_ptr<RespStream> stream_ QV_UNGUARDED("the caller's own");
  std::string out_ QV_UNGUARDED("the caller's own");  // the encoded command, kept for its capacity
  bool broken_ QV_UNGUARDED("the caller's own") = false;
  mutable core::Mutex fd_mutex_;  // interrupt() must not race with close
  int fd_ QV_GUARDED_BY(fd_mutex_) = -1;
};

// The shared link of one connector. with_link() runs an operation on it under the manager's
// lock, re-opening it first when it is broken or the server dropped it. A link that breaks
// during an operation, or cannot be re-opened, fails the operation with connection_lost.
// Thread-safe.
class RedisManager {
 public:
  RedisManager(RedisEndpoint endpoint, RedisTimeouts timeouts, RedisBackoff backoff);

  // The first connection: one attempt, whose failure is the answer.
  std::expected<void, std::string> connect_first();

  // Runs `op(link)` (which returns a ConnectorResult) with the lock held; `op_id` names the
  // operation for interrupt().
  template <class F>
  auto with_link(uint64_t op_id, F&& op) -> decltype(op(std::declval<RedisLink&>())) {
    core::MutexLock lock(mutex_);
    if (auto ready = ensure_link(); !ready) return std::unexpected(std::move(ready.error()));
    set_active(op_id);
    auto outcome = op(*link_);
    set_active(0);
    if (link_->broken()) {
      drop_link();
      if (!outcome) return std::unexpected(lost(outcome.error()));
    }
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
  std::expected<void, ConnectorError> ensure_link() QV_REQUIRES(mutex_);
  static ConnectorError lost(const ConnectorError& failure);
  void set_active(uint64_t op_id) QV_REQUIRES(mutex_);
  void drop_link() QV_REQUIRES(mutex_);

  const RedisEndpoint endpoint_;
  const RedisTimeouts timeouts_;
  const RedisBackoff backoff_;
  core::Mutex mutex_;
  // Changed also under active_mutex_, so that interrupt() never reaches a link being dropped.
  std::unique_ptr<RedisLink> link_ QV_GUARDED_BY(mutex_);
  int timed_out_reopens_ QV_GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point next_attempt_ QV_GUARDED_BY(mutex_){};
  std::string last_error_ QV_GUARDED_BY(mutex_);
  core::Mutex active_mutex_;  // interrupt() must not wait for mutex_
  uint64_t active_op_ QV_GUARDED_BY(active_mutex_) = 0;
  RedisLink* active_link_ QV_GUARDED_BY(active_mutex_) = nullptr;
};

}  // namespace quorvane::connectors::redis
