#pragma once
// A small blocking connection pool shared by the SQL engines (SQLite, PostgreSQL, MySQL).
//
// - At most `max_connections` connections; none opened until needed (except the eager first
//   one of open()) and none kept when idle: an idle connection is closed after `idle_timeout`
//   by the pool's own reaper thread, and every connection once it is `max_lifetime` old (on
//   its return, or by the reaper while idle).
// - Waiters are served in arrival order: only the oldest waiter may take a connection; one
//   that gives up (time-out) leaves the queue and the next one moves up.
// - acquire() waits at most `acquire_timeout` (including opening a new connection).
// - Opening is the engine's factory (which also runs the after-connect hook). A failure the
//   factory marks retryable (hook failed, server busy) is retried: the
//   first retry after 10 ms, each further pause doubled, no pause longer than a fifth of the
//   time that was left when the opening began; once the acquire time-out has run out the
//   opening fails with kPoolTimedOut followed by " (last error: {the factory's last text})".
//   A failure not marked retryable (refused, unreachable, a failed login) ends it at once with
//   the factory's text.
// - The optional check (a ping) runs before an idle connection is handed out again; false
//   closes it and the waiter takes another one.
// - With the optional socket function the reaper also watches the sockets of idle connections:
//   one that becomes readable (the server closed it, or sent a message) is checked at once and
//   closed when the check fails, so a server that went away leaves no half-closed socket behind.
// - A link found broken (a failed check of a pool with a socket function, or a lease given back
//   with discard_broken()) marks the
//   pool until a new connection opens: acquire() then reports ConnectorError::connection_lost
//   with the cause, so the run that finds a dead server says so.
// - A Lease hands one connection to one thread at a time. Dropping the lease returns the
//   connection, unless discard() was called (work abandoned by a cancel or time-out, or session
//   state that must not leak): then the connection is closed.
//
// Thread-safe. The pool lives as long as its last shared reference (leases hold one); when it
// goes, the reaper stops and the idle connections are closed. Connections are always closed
// (their Conn destroyed) outside the pool's lock.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector_error.h"
#include "core/mutex.h"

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
  static OpenResult fail(std::string e, bool retry = false) {
    return {std::nullopt, std::move(e), retry};
  }
};

// Conn: a movable owner of one native connection; destroying it closes the connection.
template <class Conn>
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool<Conn>> {
  using Clock = std::chrono::steady_clock;
  struct Idle {
    Conn conn;
    Clock::time_point created;
    Clock::time_point idle_since;
    uint64_t id = 0;  // names the entry across an unlocked poll of its socket
  };
  // Why an acquire failed: the text, and whether it was the opening (not the wait) that failed.
  struct Failure {
    std::string text;
    bool open_failed = false;
  };

 public:
  using Factory = std::function<OpenResult<Conn>()>;
  using Check = std::function<bool(Conn&)>;
  // The socket of a connection, or -1 when it has none to watch.
  using Socket = std::function<int(const Conn&)>;

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept { take(other); }
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        take(other);
      }
      return *this;
    }
    ~Lease() { release(); }

    explicit operator bool() const { return conn_.has_value(); }
    // NOLINTBEGIN(bugprone-unchecked-optional-access): as with a pointer, the caller tests first
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return &*conn_; }
    // NOLINTEND(bugprone-unchecked-optional-access)
    // Close the connection instead of returning it.
    void discard() { discard_ = true; }
    // The same for a connection found broken (the server went away): later acquires that
    // cannot open a new one report the link as lost.
    void discard_broken() { discard_ = broken_ = true; }

   private:
    friend class ConnectionPool;
    void take(Lease& other) {
      pool_ = std::move(other.pool_);
      conn_ = std::move(other.conn_);
      other.conn_.reset();
      created_ = other.created_;
      discard_ = other.discard_;
      broken_ = other.broken_;
    }
    void release() {
      if (pool_ && conn_) pool_->give_back(std::move(*conn_), created_, discard_, broken_);
      conn_.reset();
      pool_.reset();
    }
    std::shared_ptr<ConnectionPool> pool_;
    std::optional<Conn> conn_;
    Clock::time_point created_{};
    bool discard_ = false;
    bool broken_ = false;
  };

  // Builds the pool and opens one connection at once (returned to the pool), so that a bad
  // target fails here. The error is the factory's text (or kPoolTimedOut).
  static std::expected<std::shared_ptr<ConnectionPool>, std::string> open(Factory factory,
                                                                          PoolOptions options = {},
                                                                          Check check = {},
                                                                          Socket socket = {}) {
    auto pool = std::shared_ptr<ConnectionPool>(new ConnectionPool(
        std::move(factory), std::move(options), std::move(check), std::move(socket)));
    auto lease = pool->acquire_text();
    if (!lease) return std::unexpected(lease.error());
    return pool;
  }

  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  ~ConnectionPool() {
    {
      core::MutexLock lock(mutex_);
      stopping_ = true;
      // A prewarm posted elsewhere uses this pool until it has run.
      cv_.wait(lock, [&] {
        mutex_.assert_held();
        return prewarms_pending_ == 0;
      });
    }
    wake_reaper();
    if (reaper_.joinable()) reaper_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    // idle_ is destroyed with the members: the connections close here, no lock held.
  }

  // A connection within the acquire time-out. The error: connection_lost with the factory's
  // text when a link of this pool was found broken and no new one opens; otherwise a Query
  // error with the factory's or the pool's text (map_driver_err).
  ConnectorResult<Lease> acquire() {
    auto lease = acquire_impl();
    if (lease) return std::move(*lease);
    Failure& f = lease.error();
    if (f.open_failed) {
      core::MutexLock lock(mutex_);
      if (broken_) return std::unexpected(ConnectorError::connection_lost(std::move(f.text)));
    }
    return std::unexpected(map_driver_err(std::move(f.text)));
  }

  // The same with the bare error text (engines use it at connect time).
  std::expected<Lease, std::string> acquire_text() {
    auto lease = acquire_impl();
    if (!lease) return std::unexpected(std::move(lease.error().text));
    return std::move(*lease);
  }

  // An idle connection at once, or none: never waits for one, never opens one. For work beside
  // a run that must not queue behind it (a KILL QUERY). Checked as acquire() checks it unless
  // `check` is false (the caller copes with a dead link itself; the reaper closes most of them).
  std::optional<Lease> try_idle(bool check = true) {
    std::vector<Conn> to_close;
    core::MutexLock lock(mutex_);
    while (queue_.empty() && !idle_.empty()) {
      Idle entry = std::move(idle_.front());
      idle_.pop_front();
      if (expired(entry, Clock::now())) {
        --open_count_;
        to_close.push_back(std::move(entry.conn));
        continue;
      }
      lock.unlock();
      const bool alive = !check || !check_ || check_(entry.conn);
      lock.lock();
      if (alive) {
        lock.unlock();
        return make_lease(std::move(entry.conn), entry.created);
      }
      --open_count_;
      if (socket_) broken_ = true;
      to_close.push_back(std::move(entry.conn));
    }
    return std::nullopt;
  }

  // prewarm() as a job handed to `post` (a blocking pool's post; false when it refuses), so the
  // caller never waits for it. The job holds no reference: the pool's destructor waits for it
  // instead, so the pool is never destroyed on the job's thread.
  void prewarm_with(const std::function<bool(std::function<void()>)>& post, size_t keep = 1) {
    {
      core::MutexLock lock(mutex_);
      if (stopping_ || prewarming_ || idle_.size() >= keep) return;
      ++prewarms_pending_;
    }
    auto done = [this] {
      core::MutexLock lock(mutex_);
      --prewarms_pending_;
      cv_.notify_all();
    };
    if (!post([this, done, keep] {
          prewarm(keep);
          done();
        }))
      done();
  }

  // Opens connections into the idle list, one at a time, until `keep` are idle or there is no
  // room, so that try_idle() finds one; one attempt each, no retry. Blocking: run it beside the
  // work.
  void prewarm(size_t keep = 1) {
    while (true) {
      {
        core::MutexLock lock(mutex_);
        if (stopping_ || idle_.size() >= keep || prewarming_ ||
            open_count_ >= options_.max_connections)
          return;
        ++open_count_;
        prewarming_ = true;
      }
      OpenResult<Conn> r = factory_();
      core::MutexLock lock(mutex_);
      prewarming_ = false;
      if (!r.connection || stopping_) {
        --open_count_;
        cv_.notify_all();
        return;  // a connection opened while stopping closes here
      }
      broken_ = false;
      idle_.push_back(Idle{std::move(*r.connection), Clock::now(), Clock::now(), next_idle_id_++});
      cv_.notify_all();
      lock.unlock();
      wake_reaper();
    }
  }

  // Whether a link was found broken since the last connection opened (for tests).
  bool link_lost() const {
    core::MutexLock lock(mutex_);
    return broken_;
  }

  // Open connections, leased and idle (for tests and diagnostics).
  size_t open_connections() const {
    core::MutexLock lock(mutex_);
    return open_count_;
  }
  size_t idle_connections() const {
    core::MutexLock lock(mutex_);
    return idle_.size();
  }

 private:
  std::expected<Lease, Failure> acquire_impl() {
    const auto deadline = Clock::now() + options_.acquire_timeout;
    std::vector<Conn> to_close;  // closed after the lock is released, in every return path
    core::MutexLock lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    while (true) {
      if (queue_.front() == ticket) {
        while (!idle_.empty()) {
          Idle entry = std::move(idle_.front());
          idle_.pop_front();
          if (expired(entry, Clock::now())) {
            --open_count_;
            to_close.push_back(std::move(entry.conn));
            continue;
          }
          if (check_) {
            // Still at the head of the queue, so nobody overtakes while the lock is released.
            lock.unlock();
            const bool alive = check_(entry.conn);
            lock.lock();
            if (!alive) {
              --open_count_;
              // A failed check of a network link is a lost link; a file's (SQLite, locked by
              // another process) is not.
              if (socket_) broken_ = true;
              to_close.push_back(std::move(entry.conn));
              continue;
            }
          }
          leave_queue(ticket);
          lock.unlock();
          to_close.clear();
          return make_lease(std::move(entry.conn), entry.created);
        }
        if (open_count_ < options_.max_connections) {
          ++open_count_;
          leave_queue(ticket);
          lock.unlock();
          to_close.clear();
          auto opened = open_with_retry(deadline);
          lock.lock();
          if (!opened) {
            --open_count_;
            cv_.notify_all();
            return std::unexpected(Failure{std::move(opened.error()), true});
          }
          broken_ = false;
          lock.unlock();
          return make_lease(std::move(*opened), Clock::now());
        }
      }
      if (!to_close.empty()) {
        lock.unlock();
        to_close.clear();
        lock.lock();
        continue;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
        leave_queue(ticket);
        lock.unlock();
        to_close.clear();
        return std::unexpected(Failure{std::string(kPoolTimedOut), false});
      }
    }
  }

  ConnectionPool(Factory f, PoolOptions o, Check c, Socket sock)
      : factory_(std::move(f)),
        options_(o),
        check_(std::move(c)),
        socket_(std::move(sock)),
        wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    reaper_ = std::thread([this] { reap(); });
  }

  void wake_reaper() {
    if (wake_fd_ < 0) return reaper_cv_.notify_all();
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  bool expired(const Idle& e, Clock::time_point now) const {
    return now - e.idle_since >= options_.idle_timeout || now - e.created >= options_.max_lifetime;
  }

  void leave_queue(uint64_t ticket) QV_REQUIRES(mutex_) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    cv_.notify_all();
  }

  Lease make_lease(Conn c, Clock::time_point created) {
    Lease l;
    l.pool_ = this->shared_from_this();
    l.conn_.emplace(std::move(c));
    l.created_ = created;
    return l;
  }

  std::expected<Conn, std::string> open_with_retry(Clock::time_point deadline) {
    using std::chrono::milliseconds;
    const auto max_pause = std::max(
        milliseconds(1), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()) / 5);
    auto pause = milliseconds(10);
    while (true) {
      OpenResult<Conn> r = factory_();
      if (r.connection) return std::move(*r.connection);
      if (!r.retryable) return std::unexpected(std::move(r.error));
      const auto wait = std::min(pause, max_pause);
      if (Clock::now() + wait >= deadline) {
        std::this_thread::sleep_until(deadline);
        // The cause is what the user can act on (a refused port, a wrong password).
        return std::unexpected(std::string(kPoolTimedOut) + " (last error: " + r.error + ")");
      }
      std::this_thread::sleep_for(wait);
      pause *= 2;
    }
  }

  void give_back(Conn c, Clock::time_point created, bool discard, bool broken) {
    core::MutexLock lock(mutex_);
    if (broken) broken_ = true;
    if (discard || stopping_ || Clock::now() - created >= options_.max_lifetime) {
      --open_count_;
      cv_.notify_all();
      lock.unlock();
      return;  // `c` is destroyed (closed) here, outside the lock
    }
    idle_.push_back(Idle{std::move(c), created, Clock::now(), next_idle_id_++});
    cv_.notify_all();
    lock.unlock();
    wake_reaper();
  }

  // Waits for a wake-up, the next expiry or (with a socket function) an idle socket becoming
  // readable; checks each such connection outside the lock and closes the dead ones.
  // Called with mutex_ held, which it gives up while it waits and checks; held again on return.
  void wait_and_watch(std::optional<Clock::time_point> next) QV_REQUIRES(mutex_) {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    fds.push_back(pollfd{wake_fd_, POLLIN, 0});
    if (socket_) {
      for (const auto& e : idle_) {
        const int fd = socket_(e.conn);
        if (fd < 0) continue;
        fds.push_back(pollfd{fd, POLLIN, 0});
        ids.push_back(e.id);
      }
    }
    int timeout_ms = -1;
    if (next) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left + 1, 0, 60'000));
    }
    mutex_.unlock();
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      uint64_t drained = 0;
      [[maybe_unused]] auto n = ::read(wake_fd_, &drained, sizeof drained);
    }
    mutex_.lock();
    if (ready <= 0) return;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0 || stopping_) continue;
      auto it = std::find_if(idle_.begin(), idle_.end(),
                             [&](const Idle& e) { return e.id == ids[i - 1]; });
      if (it == idle_.end()) continue;  // taken or closed meanwhile
      Idle entry = std::move(*it);
      idle_.erase(it);
      mutex_.unlock();
      // A socket still readable after a check that passed holds nothing but its end.
      bool alive = check_ && check_(entry.conn);
      if (alive) {
        pollfd again{socket_(entry.conn), POLLIN, 0};
        alive = again.fd >= 0 && ::poll(&again, 1, 0) == 0;
      }
      mutex_.lock();
      if (alive) {
        idle_.push_back(std::move(entry));
        continue;
      }
      --open_count_;
      broken_ = true;
      cv_.notify_all();
      mutex_.unlock();
      std::optional<Idle> closing(std::move(entry));
      closing.reset();
      mutex_.lock();
    }
  }

  // Closes idle connections as they pass the idle time-out or the lifetime, or go dead.
  void reap() {
    core::MutexLock lock(mutex_);
    while (!stopping_) {
      const auto now = Clock::now();
      std::vector<Conn> to_close;
      std::optional<Clock::time_point> next;
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (expired(*it, now)) {
          to_close.push_back(std::move(it->conn));
          it = idle_.erase(it);
          --open_count_;
        } else {
          const auto due =
              std::min(it->idle_since + options_.idle_timeout, it->created + options_.max_lifetime);
          if (!next || due < *next) next = due;
          ++it;
        }
      }
      if (!to_close.empty()) {
        cv_.notify_all();
        lock.unlock();
        to_close.clear();
        lock.lock();
        continue;
      }
      if (wake_fd_ >= 0) {
        wait_and_watch(next);
      } else if (next) {
        reaper_cv_.wait_until(lock, *next);
      } else {
        reaper_cv_.wait(lock);
      }
    }
  }

  Factory factory_ QV_UNGUARDED("set by the constructor, only called after");
  const PoolOptions options_;
  Check check_ QV_UNGUARDED("set by the constructor, only called after");
  Socket socket_ QV_UNGUARDED("set by the constructor, only called after");
  const int wake_fd_;  // the reaper's wake-up; -1 when none could be made
  mutable core::Mutex mutex_;
  core::CondVar cv_;                             // waiters: a connection came back or a place freed
  core::CondVar reaper_cv_;                      // the reaper without a wake-up descriptor
  std::deque<Idle> idle_ QV_GUARDED_BY(mutex_);  // oldest returned first
  size_t open_count_ QV_GUARDED_BY(mutex_) = 0;  // leased + idle + being opened
  uint64_t next_ticket_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t next_idle_id_ QV_GUARDED_BY(mutex_) = 0;
  std::deque<uint64_t> queue_ QV_GUARDED_BY(mutex_);  // tickets of the waiters, in arrival order
  bool stopping_ QV_GUARDED_BY(mutex_) = false;
  // A link was found broken since the last connection opened.
  bool broken_ QV_GUARDED_BY(mutex_) = false;
  bool prewarming_ QV_GUARDED_BY(mutex_) = false;
  size_t prewarms_pending_ QV_GUARDED_BY(mutex_) = 0;  // posted by prewarm_with and not done
  std::thread reaper_ QV_UNGUARDED("started last, joined by the destructor");
};

}  // namespace quorvane::connectors
