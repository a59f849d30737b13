#pragma once
// A small blocking connection pool shared by the SQL engines (SQLite, PostgreSQL, MySQL).
//
// - At most `max_connections` connections; none opened until needed (except the eager first
//   one of open()); waiters are served in arrival order.
// - acquire() waits at most `acquire_timeout` (including opening a new connection); an idle
//   connection is closed after `idle_timeout`, every connection after `max_lifetime`.
// - Opening is the engine's factory (which also runs the after-connect hook). A failure the
//   factory marks retryable (connection refused, hook failed, server busy) is retried with a
//   pause of 10 ms doubling each time, never beyond a fifth of the time left when the attempt
//   began, until the acquire time-out; then the pool's time-out error. Other failures end the
//   attempt at once with the factory's error.
// - A Lease hands one connection to one thread at a time. Dropping the lease returns the
//   connection, unless discard() was called (work abandoned by a cancel or time-out, or session
//   state that must not leak): then the connection is closed.
//
// Thread-safe. The pool lives as long as its last shared reference (leases hold one); when it
// goes, idle connections are closed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "connectors/connector_error.h"

namespace quorvane::connectors {

struct PoolOptions {
  size_t max_connections = 4;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
};

inline constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";

// What the engine's factory answers: a connection, or an error and whether to retry it.
template <class Conn>
struct OpenResult {
  std::optional<Conn> connection;
  std::string error;
  bool retryable = false;
  static OpenResult ok(Conn c) { return {std::move(c), {}, false}; }
  static OpenResult fail(std::string e, bool retry = false) { return {std::nullopt, std::move(e), retry}; }
};

// Conn: a movable owner of one native connection; destroying it closes the connection.
// The optional `check` runs before an idle connection is handed out again (a ping); false
// means the connection is dead and is closed.
template <class Conn>
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool<Conn>> {
  using Clock = std::chrono::steady_clock;
  struct Idle {
    Conn conn;
    Clock::time_point created;
    Clock::time_point idle_since;
  };

 public:
  using Factory = std::function<OpenResult<Conn>()>;
  using Check = std::function<bool(Conn&)>;

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
        created_ = other.created_;
        discard_ = other.discard_;
      }
      return *this;
    }
    ~Lease() { release(); }

    Conn& operator*() { return *conn_; }
    Conn* operator->() { return &*conn_; }
    // Close the connection instead of returning it.
    void discard() { discard_ = true; }

   private:
    friend class ConnectionPool;
    void release() {
      if (pool_ && conn_) pool_->give_back(std::move(*conn_), created_, discard_);
      conn_.reset();
      pool_.reset();
    }
    std::shared_ptr<ConnectionPool> pool_;
    std::optional<Conn> conn_;
    Clock::time_point created_{};
    bool discard_ = false;
  };

  // Builds the pool and opens one connection at once (returned to the pool), so that a bad
  // target fails here. The error is the factory's text (or the pool's time-out text).
  static std::expected<std::shared_ptr<ConnectionPool>, std::string> open(Factory factory,
                                                                          PoolOptions options = {},
                                                                          Check check = {}) {
    auto pool = std::shared_ptr<ConnectionPool>(
        new ConnectionPool(std::move(factory), std::move(options), std::move(check)));
    auto lease = pool->acquire_text();
    if (!lease) return std::unexpected(lease.error());
    return pool;
  }

  // A connection within the acquire time-out; the error is a Query error with the pool's or
  // the factory's text (map_driver_err).
  ConnectorResult<Lease> acquire() {
    auto lease = acquire_text();
    if (!lease) return std::unexpected(map_driver_err(std::move(lease.error())));
    return std::move(*lease);
  }

  // The same with the bare error text (engines use it at connect time).
  std::expected<Lease, std::string> acquire_text() {
    const auto deadline = Clock::now() + options_.acquire_timeout;
    std::unique_lock lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    // Arrival order: wait until every earlier waiter has been served.
    while (true) {
      if (serving_ == ticket) {
        // Take an idle connection that is still fresh.
        while (!idle_.empty()) {
          Idle entry = std::move(idle_.front());
          idle_.pop_front();
          const auto now = Clock::now();
          if (now - entry.idle_since >= options_.idle_timeout ||
              now - entry.created >= options_.max_lifetime) {
            --open_count_;
            continue;  // destroyed here: closed
          }
          if (check_) {
            lock.unlock();
            const bool alive = check_(entry.conn);
            lock.lock();
            if (!alive) {
              --open_count_;
              continue;
            }
          }
          ++serving_;
          cv_.notify_all();
          return make_lease(std::move(entry.conn), entry.created);
        }
        if (open_count_ < options_.max_connections) {
          ++open_count_;
          ++serving_;
          cv_.notify_all();
          lock.unlock();
          auto opened = open_with_retry(deadline);
          if (!opened) {
            lock.lock();
            --open_count_;
            cv_.notify_all();
            return std::unexpected(std::move(opened.error()));
          }
          return make_lease(std::move(*opened), Clock::now());
        }
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
        if (serving_ == ticket) ++serving_;
        else abandoned_.push_back(ticket);
        skip_abandoned();
        cv_.notify_all();
        return std::unexpected(std::string(kPoolTimedOut));
      }
    }
  }

  ~ConnectionPool() = default;

 private:
  ConnectionPool(Factory f, PoolOptions o, Check c)
      : factory_(std::move(f)), options_(std::move(o)), check_(std::move(c)) {}

  Lease make_lease(Conn c, Clock::time_point created) {
    Lease l;
    l.pool_ = this->shared_from_this();
    l.conn_.emplace(std::move(c));
    l.created_ = created;
    return l;
  }

  std::expected<Conn, std::string> open_with_retry(Clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(10);
    while (true) {
      const auto attempt_start = Clock::now();
      OpenResult<Conn> r = factory_();
      if (r.connection) return std::move(*r.connection);
      if (!r.retryable) return std::unexpected(std::move(r.error));
      const auto now = Clock::now();
      if (now >= deadline) return std::unexpected(std::string(kPoolTimedOut));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - attempt_start);
      const auto wait = std::min(pause, std::max(std::chrono::milliseconds(1), left / 5));
      if (now + wait >= deadline) {
        std::this_thread::sleep_until(deadline);
        return std::unexpected(std::string(kPoolTimedOut));
      }
      std::this_thread::sleep_for(wait);
      pause *= 2;
    }
  }

  void give_back(Conn c, Clock::time_point created, bool discard) {
    std::unique_lock lock(mutex_);
    if (discard || Clock::now() - created >= options_.max_lifetime) {
      --open_count_;
      cv_.notify_all();
      lock.unlock();
      return;  // `c` is destroyed (closed) outside the lock
    }
    idle_.push_back(Idle{std::move(c), created, Clock::now()});
    cv_.notify_all();
  }

  // Tickets of waiters that gave up must not block the ones behind them.
  void skip_abandoned() {
    bool moved = true;
    while (moved) {
      moved = false;
      for (auto it = abandoned_.begin(); it != abandoned_.end(); ++it) {
        if (*it == serving_) {
          abandoned_.erase(it);
          ++serving_;
          moved = true;
          break;
        }
      }
    }
  }

  Factory factory_;
  const PoolOptions options_;
  Check check_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  size_t open_count_ = 0;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  std::deque<uint64_t> abandoned_;
};

}  // namespace quorvane::connectors
