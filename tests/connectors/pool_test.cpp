/*
 * Exercises ConnectionPool with fake connections that record every open and close in a shared
 * Book, so a test can count what the factory made and what the pool destroyed. The counting
 * factory numbers connections from 1, so a lease's id shows whether the pool reused an idle
 * connection or opened a new one. The cases cover the eager first open, retried opens, the
 * max_connections cap and waiters, health checks, idle and lifetime expiry by the background
 * reaper, and link-lost reporting over socket pairs. Waits on the reaper are bounded at ten
 * seconds.
 */
#include "connectors/pool.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace quorvane::connectors {
namespace {

using namespace std::chrono_literals;

// Counts opens and closes; lets a test wait for a close made by the pool's reaper.
struct Book {
  // m guards both counters. The factory takes it to bump opened, and close may run on the reaper's
  // thread.
  std::mutex m;
  std::condition_variable cv;
  int opened = 0;
  int closed = 0;
  // Notifies so that wait_closed wakes as soon as the pool destroys a connection, whichever thread
  // does it.
  void close() {
    std::lock_guard l(m);
    ++closed;
    cv.notify_all();
  }
  // Generous bound: the reaper runs within milliseconds; this only keeps a broken pool from
  // hanging the test binary.
  bool wait_closed(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return closed >= n; });
  }
  int closes() {
    std::lock_guard l(m);
    return closed;
  }
};

// Counts exactly one close per live connection. A moved-from instance has a null book_, so its
// destructor counts nothing.
class FakeConn {
 public:
  FakeConn(int id, std::shared_ptr<Book> book) : id_(id), book_(std::move(book)) {}
  // Taking the book pointer leaves the source empty, so the same connection is not counted as
  // closed twice.
  FakeConn(FakeConn&& o) noexcept : id_(o.id_), book_(std::move(o.book_)) {}
  FakeConn& operator=(FakeConn&& o) noexcept {
    if (this != &o) {
      // The connection being overwritten is counted as closed, as a real handle would be when
      // replaced.
      if (book_) book_->close();
      id_ = o.id_;
      book_ = std::move(o.book_);
    }
    return *this;
  }
  ~FakeConn() {
    if (book_) book_->close();
  }
  int id() const { return id_; }

 private:
  int id_;
  std::shared_ptr<Book> book_;
};

using Pool = ConnectionPool<FakeConn>;

// Each call opens a connection whose id is the new opened count: 1, then 2, then 3.
Pool::Factory counting_factory(std::shared_ptr<Book> book) {
  return [book] {
    std::lock_guard l(book->m);
    return OpenResult<FakeConn>::ok(FakeConn(++book->opened, book));
  };
}

// Polls every 5 ms until done returns true, or gives up after ten seconds and returns false. It is
// used where no notification is available to wait on.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The 200 ms acquire_timeout keeps acquires that are expected to fail short. max defaults to 4.
PoolOptions quick(size_t max = 4) {
  PoolOptions o;
  o.max_connections = max;
  o.acquire_timeout = 200ms;
  return o;
}

// Pool::open already opens one connection, so opened is 1 before any acquire. The first lease goes
// back idle at the end of its scope, and the second acquire gets id 1 again without another open.
TEST(ConnectionPool, OpensOneConnectionEagerlyAndReusesIt) {
  auto book = std::make_shared<Book>();
  auto pool = Pool::open(counting_factory(book), quick());
  ASSERT_TRUE(pool.has_value()) << pool.error();
  EXPECT_EQ(book->opened, 1);
  EXPECT_EQ((*pool)->idle_connections(), 1u);
  {
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ((*lease)->id(), 1);
  }
  auto again = (*pool)->acquire();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->id(), 1);
  EXPECT_EQ(book->opened, 1);
}

// A non-retryable error comes back from open verbatim after one factory call. A retryable error
// that clears after 3 failures succeeds on call 4. A retryable error that never clears ends in
// kPoolTimedOut with the last cause appended; the number of calls there depends on timing, so only
// more than one is checked.
TEST(ConnectionPool, OpenFailures) {
  struct Case {
    const char* name;
    bool retryable;
    int fail_times;  // -1 = always
    bool ok;
    std::string error;
    int calls;  // factory calls expected (0 = do not check)
  };
  const Case cases[] = {
      {"not retryable fails at once", false, -1, false, "unable to open database file", 1},
      {"retryable recovers", true, 3, true, "", 4},
      {"retryable forever times out with the cause", true, -1, false,
       std::string(kPoolTimedOut) + " (last error: hook failed)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto book = std::make_shared<Book>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto factory = [&c, book, calls]() -> OpenResult<FakeConn> {
      // n counts calls from 1. With fail_times 3, calls 1 to 3 fail and call 4 succeeds.
      const int n = ++*calls;
      if (c.fail_times < 0 || n <= c.fail_times)
        return OpenResult<FakeConn>::fail(c.retryable ? "hook failed" : c.error, c.retryable);
      return OpenResult<FakeConn>::ok(FakeConn(n, book));
    };
    auto pool = Pool::open(factory, quick());
    EXPECT_EQ(pool.has_value(), c.ok);
    if (!pool) {
      EXPECT_EQ(pool.error(), c.error);
    }
    if (c.calls) {
      EXPECT_EQ(calls->load(), c.calls);
    }
    if (!c.ok && c.retryable) {
      EXPECT_GT(calls->load(), 1);
    }
  }
}

// With max 1 and that connection held, the second acquire waits out the 200 ms and returns a
// query-kind error carrying kPoolTimedOut.
TEST(ConnectionPool, AcquireAsQueryError) {
  auto book = std::make_shared<Book>();
  auto pool = Pool::open(counting_factory(book), quick(1));
  ASSERT_TRUE(pool.has_value());
  auto held = (*pool)->acquire();
  ASSERT_TRUE(held.has_value());
  auto second = (*pool)->acquire();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), ConnectorError::query(kPoolTimedOut));
}

TEST(ConnectionPool, NeverMoreThanMaxConnections) {
  auto book = std::make_shared<Book>();
  auto pool = Pool::open(counting_factory(book), quick(4));
  ASSERT_TRUE(pool.has_value());
  std::vector<Pool::Lease> leases;
  for (int i = 0; i < 4; ++i) {
    auto l = (*pool)->acquire();
    ASSERT_TRUE(l.has_value());
    leases.push_back(std::move(*l));
  }
  EXPECT_EQ((*pool)->open_connections(), 4u);
  EXPECT_FALSE((*pool)->acquire().has_value());
  EXPECT_EQ(book->opened, 4);

  // A waiter is served as soon as one comes back.
  auto waiter = std::async(std::launch::async, [&] { return (*pool)->acquire().has_value(); });
  // Dropping one lease returns its connection to the waiter instead of opening a fifth, so opened
  // stays at 4.
  leases.pop_back();
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(book->opened, 4);
}

// Trace: discard closes connection 1 and leaves no open connections. The next acquire opens id 2,
// which goes back idle. Once healthy is false, the check rejects 2 on the next acquire; the pool
// closes it (closes reaches 2) and opens id 3.
TEST(ConnectionPool, DiscardedAndFailedCheckConnectionsAreClosed) {
  auto book = std::make_shared<Book>();
  std::atomic<bool> healthy{true};
  auto pool =
      Pool::open(counting_factory(book), quick(1), [&](FakeConn&) { return healthy.load(); });
  ASSERT_TRUE(pool.has_value());
  {
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease.has_value());
    lease->discard();
  }
  EXPECT_EQ(book->closes(), 1);
  EXPECT_EQ((*pool)->open_connections(), 0u);
  {
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ((*lease)->id(), 2);
  }
  healthy = false;
  auto lease = (*pool)->acquire();
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ((*lease)->id(), 3);
  EXPECT_EQ(book->closes(), 2);
}

// A waiter that gives up must not hold up the ones that came after it.
TEST(ConnectionPool, WaiterThatTimedOutDoesNotBlockLaterOnes) {
  auto book = std::make_shared<Book>();
  std::mutex gate_m;
  std::condition_variable gate_cv;
  bool block = false, in_check = false, open_gate = false;
  // Once block is set, the check parks its caller while it holds the pool's only connection, and
  // flags in_check so the main thread knows the head is inside.
  auto check = [&](FakeConn&) {
    std::unique_lock l(gate_m);
    if (!block) return true;
    in_check = true;
    gate_cv.notify_all();
    gate_cv.wait(l, [&] { return open_gate; });
    return true;
  };
  auto pool = Pool::open(counting_factory(book), quick(1), check);
  ASSERT_TRUE(pool.has_value());
  {
    std::lock_guard l(gate_m);
    block = true;
  }
  // The head of the queue stalls in the check of the idle connection...
  auto head = std::async(std::launch::async, [&] {
    auto l = (*pool)->acquire();
    return l.has_value();
  });
  {
    // Waiting here guarantees the head already holds the connection, so the following acquire can
    // only time out.
    std::unique_lock l(gate_m);
    gate_cv.wait(l, [&] { return in_check; });
  }
  // ...while the one behind it gives up.
  EXPECT_FALSE((*pool)->acquire().has_value());
  {
    // Lifting the gate lets the head finish with a lease. The final acquire shows the pool still
    // serves after a waiter left the queue.
    std::lock_guard l(gate_m);
    block = false;
    open_gate = true;
  }
  gate_cv.notify_all();
  EXPECT_TRUE(head.get());
  EXPECT_TRUE((*pool)->acquire().has_value());
}

// With idle_timeout 20 ms, the reaper closes the eagerly opened connection with no call from the
// test. The next acquire must then open id 2.
TEST(ConnectionPool, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  auto book = std::make_shared<Book>();
  auto opts = quick();
  opts.idle_timeout = 20ms;
  auto pool = Pool::open(counting_factory(book), opts);
  ASSERT_TRUE(pool.has_value());
  ASSERT_TRUE(book->wait_closed(1));
  EXPECT_EQ((*pool)->open_connections(), 0u);
  EXPECT_TRUE((*pool)->acquire().has_value());
  EXPECT_EQ(book->opened, 2);
}

// The first close comes from the reaper, on connection 1 idle past max_lifetime. Connection 2
// outlives the 20 ms while leased and is closed on return instead of going back idle, making 2
// closes and 0 open.
TEST(ConnectionPool, ConnectionsAreClosedAtTheEndOfTheirLifetime) {
  auto book = std::make_shared<Book>();
  auto opts = quick();
  opts.max_lifetime = 20ms;
  auto pool = Pool::open(counting_factory(book), opts);
  ASSERT_TRUE(pool.has_value());
  ASSERT_TRUE(book->wait_closed(1));  // idle past its lifetime: the reaper
  {
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease.has_value());
    std::this_thread::sleep_for(30ms);  // outlive the lifetime while leased
  }
  EXPECT_EQ(book->closes(), 2);  // closed on its return, not kept
  EXPECT_EQ((*pool)->open_connections(), 0u);
}

// reset drops the test's reference while the lease still keeps the pool alive. Emptying the lease
// makes it the last reference, and the idle connection is closed then: closes goes from 0 to 1.
TEST(ConnectionPool, LastReferenceClosesIdleConnections) {
  auto book = std::make_shared<Book>();
  auto pool = Pool::open(counting_factory(book), quick());
  ASSERT_TRUE(pool.has_value());
  auto lease = (*pool)->acquire();
  ASSERT_TRUE(lease.has_value());
  pool->reset();  // the lease still holds the pool
  EXPECT_EQ(book->closes(), 0);
  *lease = Pool::Lease();
  EXPECT_EQ(book->closes(), 1);
}

// One end of a socket pair stands for a server connection; closing the other end is the server
// going away.
class SocketConn {
 public:
  // Owns fd. A moved-from object holds -1, so only one destructor closes the descriptor.
  explicit SocketConn(int fd) : fd_(fd) {}
  SocketConn(SocketConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SocketConn& operator=(SocketConn&& o) noexcept {
    // Swapping hands this object's old descriptor to the source, whose destructor closes it.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~SocketConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(ConnectionPool, IdleLinkClosedByThePeerIsDroppedAndReportedLost) {
  using SocketPool = ConnectionPool<SocketConn>;
  std::mutex m;
  std::vector<int> peers;  // the server's ends
  std::optional<std::string> refuse;
  auto factory = [&]() -> OpenResult<SocketConn> {
    std::lock_guard l(m);
    if (refuse) return OpenResult<SocketConn>::fail(*refuse);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return OpenResult<SocketConn>::fail("x");
    peers.push_back(pair[1]);
    return OpenResult<SocketConn>::ok(SocketConn(pair[0]));
  };
  // poll with a zero timeout returns 0 when nothing is readable. A peer that has closed makes the
  // end readable at end of file, so the check fails.
  auto quiet = [](SocketConn& c) {
    pollfd p{c.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  };
  // The last argument gives the pool each connection's descriptor. The test then expects the pool
  // to notice a peer closing an idle connection on its own.
  auto pool =
      SocketPool::open(factory, quick(2), quiet, [](const SocketConn& c) { return c.fd(); });
  ASSERT_TRUE(pool.has_value()) << pool.error();
  EXPECT_EQ((*pool)->idle_connections(), 1u);
  EXPECT_FALSE((*pool)->link_lost());

  // The server closes the idle connection: the pool closes its end without being asked.
  {
    std::lock_guard l(m);
    ::close(peers.back());
    peers.pop_back();
    // From now on every reopen fails, so the link stays lost and acquire reports this cause.
    refuse = "Connection refused";
  }
  ASSERT_TRUE(eventually([&] { return (*pool)->open_connections() == 0; }));
  EXPECT_TRUE((*pool)->link_lost());

  // While no new link opens, the next user is told the link is lost, with the cause.
  auto lost = (*pool)->acquire();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), ConnectorError::connection_lost("Connection refused"));

  // A lease given back as broken marks it too; a link that opens again clears it.
  {
    std::lock_guard l(m);
    refuse.reset();
  }
  {
    // No connection is idle, so the acquire opens a new socket pair. That successful open clears
    // link_lost.
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().display();
    EXPECT_FALSE((*pool)->link_lost());
    // Returning a lease as broken closes it and sets link_lost again, even though the peer is
    // still open.
    lease->discard_broken();
  }
  EXPECT_TRUE((*pool)->link_lost());
  EXPECT_EQ((*pool)->open_connections(), 0u);
  EXPECT_TRUE((*pool)->acquire().has_value());
  EXPECT_FALSE((*pool)->link_lost());
  // Closes the server ends still held, since nothing else owns them.
  for (int fd : peers) ::close(fd);
}

}  // namespace
}  // namespace quorvane::connectors
