// Against the Redis 7.0 of scripts/test-services. Each case works in a database of its own
// (the numbers below are unique per case) and empties it first: ctest runs cases in parallel.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connectors/redis/redis_connector.h"
#include "safety/risk.h"
#include "support/test_env.h"

namespace quorvane::connectors::redis {
namespace {

using std::chrono::milliseconds;

struct Server {
  std::string port, user, password, ro_user, tls_port;
};

#define QV_REDIS_SERVER(s)                           \
  QV_REQUIRE_ENV(s##_port, "QV_REDIS_PORT");         \
  QV_REQUIRE_ENV(s##_user, "QV_REDIS_USER");         \
  QV_REQUIRE_ENV(s##_password, "QV_REDIS_PASSWORD"); \
  QV_REQUIRE_ENV(s##_ro, "QV_REDIS_RO_USER");        \
  QV_REQUIRE_ENV(s##_tls, "QV_REDIS_TLS_PORT");      \
  Server s{s##_port, s##_user, s##_password, s##_ro, s##_tls};

std::string url_of(const Server& s, int db) {
  return "redis://127.0.0.1:" + s.port + "/" + std::to_string(db);
}

RedisConnector open(const Server& s, int db, bool read_only = false) {
  auto c = RedisConnector::connect(url_of(s, db), s.user, s.password, read_only);
  EXPECT_TRUE(c) << c.error().display();
  return std::move(*c);
}

ConnectorResult<QueryResult> run(const RedisConnector& c, std::string text, uint32_t max_rows = 0,
                                 uint64_t timeout_ms = 0) {
  return c.execute(ExecuteRequest{std::move(text), std::nullopt, max_rows, timeout_ms},
                   runtime::CancellationToken());
}

// A database of its own, emptied.
RedisConnector fresh(const Server& s, int db) {
  auto c = open(s, db);
  auto flushed = run(c, "FLUSHDB");
  EXPECT_TRUE(flushed) << flushed.error().display();
  return c;
}

std::vector<std::string> ids(const std::vector<ExplorerNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

FetchOptions page(uint32_t limit, uint32_t offset) {
  return FetchOptions{limit, offset, {}, {}};
}

// A loopback listener that answers each command found in what it reads with `reply(command)`
// (empty: answers nothing), and counts the connections it accepted.
class FakeServer {
 public:
  explicit FakeServer(std::function<std::string(const std::string&)> reply) : reply_(reply) {
    fd_ = testing::listen_on_loopback(port_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      std::thread([this, c] {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
          std::string in(buf, static_cast<size_t>(n));
          for (const char* cmd : {"PING", "INFO"})
            if (in.find(cmd) != std::string::npos) {
              auto out = reply_(cmd);
              if (!out.empty()) ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
            }
        }
        ::close(c);
      }).detach();
    }
  }
  std::function<std::string(const std::string&)> reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

std::string bulk(const std::string& s) {
  return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

TEST(RedisServer, ConnectionTest) {
  QV_REDIS_SERVER(s);
  auto c = open(s, 1);
  auto d = c.test_connection();
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_TRUE(d->success);
  EXPECT_EQ(d->message, "Connected to " + url_of(s, 1));
  ASSERT_TRUE(d->server_version);
  EXPECT_TRUE(d->server_version->starts_with("7.")) << *d->server_version;
  EXPECT_TRUE(d->latency_ms);
}

// The test message and every error keep the password out.
TEST(RedisServer, PasswordNeverShown) {
  QV_REDIS_SERVER(s);
  const std::string with_creds =
      "redis://" + s.user + ":" + s.password + "@127.0.0.1:" + s.port + "/1";
  auto c = RedisConnector::connect(with_creds, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(c) << c.error().display();
  auto d = c->test_connection();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->message, "Connected to redis://***:***@127.0.0.1:" + s.port + "/1");
  EXPECT_EQ(c->url(), with_creds);

  auto wrong = RedisConnector::connect(url_of(s, 1), s.user, "n0t-the-Pa55", false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ConnectorError::Kind::Connection);
  EXPECT_EQ(wrong.error().text().find("n0t-the-Pa55"), std::string::npos);
  EXPECT_NE(wrong.error().text().find("WRONGPASS"), std::string::npos) << wrong.error().text();
}

// A connection whose failure is final answers at once with its cause: no retries, no back-off.
TEST(RedisServer, FinalConnectFailuresAnswerWithTheirCause) {
  QV_REDIS_SERVER(s);
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> user, password;
    std::string cause;
  };
  const Case cases[] = {
      {"refused", "redis://127.0.0.1:1/0", std::nullopt, std::nullopt, "Connection refused"},
      {"wrong password", url_of(s, 1), s.user, "wrong", "WRONGPASS"},
      {"no such database", "redis://127.0.0.1:" + s.port + "/999", s.user, s.password,
       "DB index is out of range"},
  };
  for (const auto& k : cases) {
    auto c = RedisConnector::connect(k.url, k.user, k.password, false);
    ASSERT_FALSE(c) << k.name;
    EXPECT_EQ(c.error().kind(), ConnectorError::Kind::Connection) << k.name;
    EXPECT_NE(c.error().text().find(k.cause), std::string::npos)
        << k.name << ": " << c.error().text();
  }
}

TEST(RedisServer, FakeServerAnswers) {
  struct Case {
    const char* name;
    std::string pong, info;
    bool success;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"pong in lower case", "+pong\r\n", bulk("# Server\r\nredis_version: 7.2.4 \r\nx:1\r\n"),
       true, "7.2.4"},
      {"info without a version", "+PONG\r\n", bulk("# Server\r\nvalkey_version:8\r\n"), true,
       std::nullopt},
      {"info failing", "+PONG\r\n", "-ERR no info\r\n", true, std::nullopt},
      {"not pong", "+HELLO\r\n", bulk("redis_version:1\n"), false, "1"},
  };
  for (const auto& c : cases) {
    FakeServer fake([&](const std::string& cmd) { return cmd == "PING" ? c.pong : c.info; });
    const std::string url = "redis://127.0.0.1:" + std::to_string(fake.port());
    auto conn = RedisConnector::connect(url, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(conn) << c.name;
    auto d = conn->test_connection();
    ASSERT_TRUE(d) << c.name << ": " << d.error().display();
    EXPECT_EQ(d->success, c.success) << c.name;
    EXPECT_EQ(d->message, "Connected to " + url) << c.name;
    EXPECT_EQ(d->server_version, c.version) << c.name;
  }
}

// hiredis has no TLS: rediss:// is refused, and no connection is ever opened for it.
TEST(RedisServer, TlsUrlNeverOpenedInClear) {
  QV_REDIS_SERVER(s);
  auto tls =
      RedisConnector::connect("rediss://127.0.0.1:" + s.tls_port + "/0", s.user, s.password, false);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error(), ConnectorError::connection(kTlsUnsupported));
  FakeServer fake([](const std::string&) { return std::string("+PONG\r\n"); });
  auto plain = RedisConnector::connect("rediss://127.0.0.1:" + std::to_string(fake.port()), "u",
                                       "secret", false);
  ASSERT_FALSE(plain);
  EXPECT_EQ(fake.accepted(), 0);
}

// A server that accepts and never answers does not hold a catalogue call forever: the link
// that got no answer is given up.
TEST(RedisServer, SilentServerTimesOutCatalogueCalls) {
  FakeServer silent([](const std::string&) { return std::string(); });
  RedisConnectOptions o;
  o.timeouts.command = milliseconds(200);
  auto c = RedisConnector::connect("redis://127.0.0.1:" + std::to_string(silent.port()),
                                   std::nullopt, std::nullopt, false, o);
  ASSERT_TRUE(c);
  auto b = c->browse({});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), ConnectorError::connection_lost("the server did not answer in time"));
  auto d = c->test_connection();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), ConnectorError::Kind::Connection);
}

TEST(RedisServer, BrowseGroupsByFirstColon) {
  QV_REDIS_SERVER(s);
  auto c = fresh(s, 2);
  ASSERT_TRUE(run(c, "MSET b 1 a:1 1 a:2 1 :x 1 c:d:e 1"));
  struct Case {
    const char* name;
    ObjectPath path;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"root", {}, {"a:", "c:", ":x", "b"}},    {"namespace c:", {"c:"}, {"c:d:e"}},
      {"namespace a:", {"a:"}, {"a:1", "a:2"}}, {"plain key", {"b"}, {}},
      {"two elements", {"a:", "a:1"}, {}},
  };
  for (const auto& k : cases) {
    auto nodes = c.browse(k.path);
    ASSERT_TRUE(nodes) << k.name << ": " << nodes.error().display();
    EXPECT_EQ(ids(*nodes), k.ids) << k.name;
  }
  auto root = *c.browse({});
  EXPECT_EQ(root[0].kind, ObjectKind::KeyNamespace);
  EXPECT_EQ(root[0].name, "a");
  EXPECT_EQ(root[0].qualified_name, "a");
  EXPECT_TRUE(root[0].has_children);
  EXPECT_EQ(root[2].kind, ObjectKind::Key);
  EXPECT_FALSE(root[2].has_children);
}

// A key node opens as itself: its path is its parent's path plus its id, and the id names the
// key exactly, at any depth and whatever it ends with; a namespace's path reads no key.
TEST(RedisServer, KeysOpenAsThemselves) {
  QV_REDIS_SERVER(s);
  auto c = fresh(s, 14);
  const std::vector<std::string> keys = {"user:1", "user", "a:b:c", "t2:colon:", ":x", ":x:"};
  std::string set = "MSET";
  for (const auto& k : keys) set += " '" + k + "' 'value of " + k + "'";
  ASSERT_TRUE(run(c, set));
  ASSERT_TRUE(run(c, "SET t2:colon other"));  // the key the trailing ":" used to be cut to

  std::vector<ObjectPath> key_paths;
  auto root = c.browse({});
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_EQ(ids(*root), (std::vector<std::string>{"a:", "t2:", "user:", ":x", ":x:", "user"}));
  for (const auto& node : *root) {
    if (node.kind == ObjectKind::Key) {
      key_paths.push_back({node.id});
      continue;
    }
    auto children = c.browse({node.id});
    ASSERT_TRUE(children) << node.id << ": " << children.error().display();
    for (const auto& child : *children) {
      EXPECT_EQ(child.kind, ObjectKind::Key) << child.id;
      key_paths.push_back({node.id, child.id});
    }
  }
  runtime::CancellationToken none;
  std::set<std::string> opened;
  for (const auto& path : key_paths) {
    const std::string& key = path.back();
    if (key == "t2:colon") continue;
    auto d = c.describe_object(path);
    ASSERT_TRUE(d) << key << ": " << d.error().display();
    EXPECT_EQ(d->qualified_name, key);
    auto data = c.fetch_data(path, page(10, 0), none);
    ASSERT_TRUE(data) << key << ": " << data.error().display();
    EXPECT_EQ(data->rows.at(0).at(0), CellValue::text("value of " + key)) << key;
    opened.insert(key);
  }
  EXPECT_EQ(opened, std::set<std::string>(keys.begin(), keys.end()));

  // A namespace node names no key, even where a key of its name less the ":" exists.
  for (const ObjectPath& ns : {ObjectPath{"user:"}, ObjectPath{"t2:"}}) {
    EXPECT_EQ(c.describe_object(ns).error(), ConnectorError::invalid_input("expected a key name"));
    EXPECT_EQ(c.fetch_data(ns, page(10, 0), none).error(),
              ConnectorError::invalid_input("expected a key name"));
  }
  // A namespace whose name holds glob characters lists its own keys only.
  ASSERT_TRUE(run(c, "MSET 'g*[x]:1' a 'gz[x]:2' b"));
  auto glob = c.browse({"g*[x]:"});
  ASSERT_TRUE(glob) << glob.error().display();
  EXPECT_EQ(ids(*glob), std::vector<std::string>{"g*[x]:1"});
}

TEST(RedisServer, DescribeEachType) {
  QV_REDIS_SERVER(s);
  auto c = fresh(s, 3);
  ASSERT_TRUE(run(c,
                  "SET str hello; RPUSH lst a b c; SADD st x y; ZADD zs 1 m; HSET hs f v; "
                  "XADD sm * k v; XADD sm * k w; SET user 1; EXPIRE user 1000"));
  struct Case {
    ObjectPath path;
    std::string type;
    Json ttl, size;
  };
  const Case cases[] = {
      {{"str"}, "string", nullptr, 5}, {{"lst"}, "list", nullptr, 3},
      {{"st"}, "set", nullptr, 2},     {{"zs"}, "zset", nullptr, 1},
      {{"hs"}, "hash", nullptr, 1},    {{"sm"}, "stream", nullptr, 2},
      {{"user"}, "string", 1000, 1},
  };
  for (const auto& k : cases) {
    auto d = c.describe_object(k.path);
    ASSERT_TRUE(d) << k.path[0] << ": " << d.error().display();
    EXPECT_EQ(d->kind, ObjectKind::Key);
    ASSERT_TRUE(d->extra);
    EXPECT_EQ(d->extra->dump(),
              Json({{"redisType", k.type}, {"ttlSeconds", k.ttl}, {"size", k.size}}).dump())
        << k.path[0];
  }
  EXPECT_EQ(c.describe_object({"user:1"}).error(),
            ConnectorError::not_found("no such key: user:1"));
  EXPECT_EQ(c.describe_object({}).error(), ConnectorError::invalid_input("expected a key name"));
}

TEST(RedisServer, PagesOfEachType) {
  QV_REDIS_SERVER(s);
  auto c = fresh(s, 4);
  ASSERT_TRUE(
      run(c,
          "RPUSH l 0 1 2 3 4 5 6 7 8 9; SET e \"\"; ZADD z 1.5 a +inf b 2 c; SADD st a b c; "
          "HSET h f1 v1 f2 v2; XADD sm * k v"));
  ASSERT_TRUE(run(c, "SET bin \"\xff\xfe\""));
  runtime::CancellationToken none;
  struct Case {
    const char* name;
    std::string key;
    FetchOptions options;
    size_t rows;
    uint64_t row_count;
  };
  const Case cases[] = {
      {"list limit 3 offset 9", "l", page(3, 9), 1, 10},
      {"list limit 0", "l", page(0, 0), 0, 10},
      {"list from the start", "l", page(4, 0), 4, 10},
      {"zset limit 0", "z", page(0, 0), 0, 3},
      {"zset", "z", page(10, 0), 3, 3},
      {"set", "st", page(2, 1), 2, 3},
      {"hash", "h", page(10, 0), 2, 2},
      {"empty string", "e", page(10, 5), 1, 1},
  };
  for (const auto& k : cases) {
    auto r = c.fetch_data({k.key}, k.options, none);
    ASSERT_TRUE(r) << k.name << ": " << r.error().display();
    EXPECT_EQ(r->rows.size(), k.rows) << k.name;
    EXPECT_EQ(r->row_count, k.row_count) << k.name;
    EXPECT_FALSE(r->truncated) << k.name;
    EXPECT_FALSE(r->rows_affected) << k.name;
  }
  auto z = *c.fetch_data({"z"}, page(10, 0), none);
  EXPECT_EQ(z.columns[1].data_type, "double");
  EXPECT_EQ(z.rows[0][1], CellValue::floating(1.5));
  EXPECT_EQ(z.rows[2][1], CellValue::floating(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(c.fetch_data({"e"}, page(1, 0), none)->rows[0][0], CellValue::text(""));
  EXPECT_EQ(c.fetch_data({"bin"}, page(1, 0), none)->rows[0][0].kind(), CellValue::Kind::Bytes);
  EXPECT_EQ(c.fetch_data({"l"}, page(3, 9), none)->rows[0][0], CellValue::text("9"));
  EXPECT_EQ(c.fetch_data({"sm"}, page(1, 0), none).error(),
            ConnectorError::unsupported(
                "fetching paginated data for Redis type 'stream' is not supported"));
  EXPECT_EQ(c.fetch_data({"nope"}, page(1, 0), none).error(),
            ConnectorError::not_found("no such key: nope"));
}

// Past the scan cap of 5000 a hash page comes back short, and says so.
TEST(RedisServer, HashPageBeyondScanCapIsTruncated) {
  QV_REDIS_SERVER(s);
  auto c = fresh(s, 5);
  std::string cmd = "HSET big";
  for (int i = 0; i < 6000; ++i) cmd += " f" + std::to_string(i) + " v";
  ASSERT_TRUE(run(c, cmd));
  runtime::CancellationToken none;
  auto r = c.fetch_data({"big"}, page(100, 5200), none);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->row_count, 6000u);
  EXPECT_LE(r->rows.size(), 100u);
  EXPECT_TRUE(r->truncated);
  auto first = c.fetch_data({"big"}, page(100, 0), none);
  EXPECT_EQ(first->rows.size(), 100u);
  EXPECT_FALSE(first->truncated);
  // offset + limit beyond 32 bits does not wrap around.
  auto far = c.fetch_data({"big"}, page(4294967295u, 4294967295u), none);
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->rows.empty());
}

TEST(RedisServer, ExecuteResults) {
  QV_REDIS_SERVER(s);
  auto c = fresh(s, 6);
  ASSERT_TRUE(run(c, "SET k1 a; SET k2 b; SET n 10; SET m 0"));
  struct Case {
    const char* name;
    std::string text;
    uint32_t max_rows;
    size_t rows;
    std::optional<uint64_t> row_count, affected;
    bool truncated;
  };
  const Case cases[] = {
      {"DEL of two", "DEL k1 k2", 0, 1, 1, 2, false},
      {"INCR to 11", "INCR n", 0, 1, 1, 11, false},
      {"DECR below 0", "DECR m", 0, 1, 1, 0, false},
      {"reading integer", "STRLEN n", 0, 1, 1, std::nullopt, false},
      {"GET missing", "GET nothing", 0, 1, 1, std::nullopt, false},
      {"quoted command name is a write", "\"INCR\" n", 0, 1, 1, 12, false},
  };
  for (const auto& k : cases) {
    auto r = run(c, k.text, k.max_rows);
    ASSERT_TRUE(r) << k.name << ": " << r.error().display();
    EXPECT_EQ(r->rows.size(), k.rows) << k.name;
    EXPECT_EQ(r->row_count, k.row_count) << k.name;
    EXPECT_EQ(r->rows_affected, k.affected) << k.name;
    EXPECT_EQ(r->truncated, k.truncated) << k.name;
    EXPECT_TRUE(r->notices.empty()) << k.name;
  }
  EXPECT_EQ(run(c, "GET nothing")->rows[0][0], CellValue::null());

  ASSERT_TRUE(run(c, "RPUSH l a b c"));
  auto all = run(c, "LRANGE l 0 -1", 2);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->rows.size(), 2u);
  EXPECT_EQ(all->row_count, 3u);
  EXPECT_TRUE(all->truncated);

  auto two = run(c, "SET a 1; GET a");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->notices.size(), 2u);
  EXPECT_TRUE(two->notices[0].starts_with("Command 1: 1 row(s) (")) << two->notices[0];
  EXPECT_TRUE(two->notices[1].starts_with("Command 2: 1 row(s) (")) << two->notices[1];
  EXPECT_EQ(two->rows[0][0], CellValue::text("1"));
  auto affected = run(c, "SET a 1; DEL a");
  EXPECT_TRUE(affected->notices[1].starts_with("Command 2: 1 row(s) affected ("))
      << affected->notices[1];

  ASSERT_TRUE(run(c, "HSET hh f v g w"));
  EXPECT_EQ(run(c, "HGETALL hh")->rows.size(), 4u);
  EXPECT_EQ(run(c, "SET q \"a'b\\\"c\"; GET q")->rows[0][0], CellValue::text("a'b\"c"));
  EXPECT_EQ(run(c, "SET q ''; STRLEN q")->rows[0][0], CellValue::integer(0));
}

TEST(RedisServer, ExecuteRefusals) {
  QV_REDIS_SERVER(s);
  auto c = fresh(s, 7);
  struct Case {
    const char* name;
    std::string text;
    ConnectorError error;
  };
  const Case cases[] = {
      {"unterminated quote", "SET k \"a",
       ConnectorError::invalid_input("unterminated quote in command: SET k \"a")},
      {"only separators", ";;", ConnectorError::invalid_input("no command to execute")},
      {"only comments", "# one\n  # two", ConnectorError::invalid_input("no command to execute")},
      {"empty word only", "\"\"",
       ConnectorError::query("ERR unknown command '', with args beginning with: ")},
      {"RESP3", "HELLO 3",
       ConnectorError::unsupported("only protocol 2 can be read here: HELLO 3")},
  };
  for (const auto& k : cases) {
    auto r = run(c, k.text);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error(), k.error) << k.name << ": " << r.error().display();
  }
  EXPECT_TRUE(run(c, "HELLO 2"));
  EXPECT_TRUE(run(c, "SET a 1; GET k"));
  // Nothing of a refused text was sent: the first command did not run.
  EXPECT_FALSE(run(c, "DEL a; SET k \"x"));
  EXPECT_EQ(run(c, "EXISTS a")->rows[0][0], CellValue::integer(1));

  auto ro = open(s, 7, true);
  EXPECT_EQ(run(ro, "GET a; DEL a").error(), ConnectorError::unsupported(kReadOnlyRefused));
  EXPECT_EQ(run(ro, "'del' a").error(), ConnectorError::unsupported(kReadOnlyRefused));
  EXPECT_EQ(run(c, "EXISTS a")->rows[0][0], CellValue::integer(1));
  EXPECT_TRUE(run(ro, "GET a"));
}

TEST(RedisServer, FailedCommandStopsTheRun) {
  QV_REDIS_SERVER(s);
  auto c = fresh(s, 8);
  auto r = run(c, "SET a 1; NOSUCHCMD; SET b 2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Query);
  EXPECT_NE(r.error().text().find("unknown command"), std::string::npos) << r.error().text();
  EXPECT_EQ(run(c, "EXISTS a")->rows[0][0], CellValue::integer(1));
  EXPECT_EQ(run(c, "EXISTS b")->rows[0][0], CellValue::integer(0));
}

TEST(RedisServer, ReadOnlyAclUserDeniedWrite) {
  QV_REDIS_SERVER(s);
  auto c = RedisConnector::connect(url_of(s, 9), s.ro_user, s.password, false);
  ASSERT_TRUE(c) << c.error().display();
  auto r = run(*c, "SET k v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Query);
  EXPECT_NE(r.error().text().find("NOPERM"), std::string::npos) << r.error().text();
}

// A blocking command of a run holds only the run's own connection; cancel closes it.
TEST(RedisServer, CancelBlockingRunLeavesSharedConnection) {
  QV_REDIS_SERVER(s);
  auto c = fresh(s, 10);
  ASSERT_TRUE(run(c, "SET other 1"));
  runtime::CancellationToken cancel;
  auto pending = std::async(std::launch::async, [&] {
    return c.execute(ExecuteRequest{"BLPOP waitlist 0", std::nullopt, 0, 0}, cancel);
  });
  // While it blocks, the shared connection serves the catalogue.
  auto nodes = c.browse({});
  ASSERT_TRUE(nodes);
  EXPECT_EQ(ids(*nodes), std::vector<std::string>{"other"});
  std::this_thread::sleep_for(milliseconds(200));
  cancel.cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Cancelled);
  EXPECT_TRUE(c.browse({}));
  // The server no longer holds a BLPOP for us: a pushed element stays.
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_TRUE(run(c, "RPUSH waitlist x"));
  EXPECT_EQ(run(c, "LLEN waitlist")->rows[0][0], CellValue::integer(1));
}

// Redis runs to its end what it received, whoever closes the connection: a cancelled write
// that was sent is waited for and answered by its outcome, and a run stopped after one of its
// writes took effect does not say it was cancelled. Nothing is sent after the cancel.
TEST(RedisServer, CancelledWritesAreAnsweredByWhatTheServerDid) {
  QV_REDIS_SERVER(s);
  auto c = fresh(s, 15);
  const std::string slow_incr =
      "EVAL \"local t = redis.call('TIME') local stop = t[1] * 1000000 + t[2] + 300000 repeat t "
      "= redis.call('TIME') until t[1] * 1000000 + t[2] >= stop return redis.call('INCR', "
      "KEYS[1])\" 1 ";
  struct Case {
    const char* name;
    std::string text;
    ConnectorResult<int64_t> expect;  // the first INCR's reply
  };
  const Case cases[] = {
      {"one write", slow_incr + "a", 1},
      {"a write, then another", slow_incr + "b; SET never 1",
       std::unexpected(ConnectorError::cancelled().unconfirmed())},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    runtime::CancellationToken cancel;
    std::jthread canceller([cancel] {
      std::this_thread::sleep_for(milliseconds(100));
      cancel.cancel();
    });
    auto r = c.execute(ExecuteRequest{k.text, std::nullopt, 0, 0}, cancel);
    if (k.expect) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->rows.at(0).at(0), CellValue::integer(*k.expect));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), k.expect.error());
    }
  }
  auto after = run(c, "MGET a b never");
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->rows.at(0).at(0), CellValue::text("1"));
  EXPECT_EQ(after->rows.at(1).at(0), CellValue::text("1"));
  EXPECT_EQ(after->rows.at(2).at(0), CellValue::null());
}

// Commands that change a connection's state stay inside their run; one after which the server
// sends no answer is refused at once, before anything is sent, instead of waiting out its
// time-out.
TEST(RedisServer, RunConnectionStateDoesNotLeak) {
  QV_REDIS_SERVER(s);
  auto c = fresh(s, 11);
  ASSERT_TRUE(run(c, "SET k 1"));
  for (const char* text : {"CLIENT REPLY OFF; GET k", "client reply skip; SET k 2"}) {
    SCOPED_TRACE(text);
    auto off = run(c, text, 0, 300);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().kind(), ConnectorError::Kind::Unsupported);
    EXPECT_NE(off.error().display().find("sends no answer"), std::string::npos)
        << off.error().display();
  }
  EXPECT_TRUE(c.browse({}));
  EXPECT_TRUE(run(c, "MULTI; SET k 2"));
  EXPECT_EQ(run(c, "GET k")->rows[0][0], CellValue::text("1"));
  EXPECT_TRUE(run(c, "SUBSCRIBE ch"));
  EXPECT_TRUE(run(c, "RESET"));
  EXPECT_EQ(ids(*c.browse({})), std::vector<std::string>{"k"});
  EXPECT_EQ(*c.describe_object({"k"})->extra,
            Json({{"redisType", "string"}, {"ttlSeconds", nullptr}, {"size", 1}}));
}

// The texts that wrote through a read-only connection are refused before anything is sent;
// the reads that were refused run.
TEST(RedisServer, ReadOnlyRefusesWritesAndRunsReads) {
  QV_REDIS_SERVER(s);
  auto rw = fresh(s, 13);
  ASSERT_TRUE(run(rw, "PFADD hll a b c; RPUSH lst b c a; SET \"a;b\" semi"));
  auto ro = open(s, 13, true);
  for (const char* text :
       {"PFDEBUG TODENSE hll", "SYNC", "PSYNC ? -1", "MODULE LOAD /nope.so", "SLOWLOG RESET",
        "REPLCONF listening-port 1", "MONITOR", "SORT lst ALPHA STORE dst", "GET a; FLUSHDB"}) {
    EXPECT_EQ(run(ro, text).error(), ConnectorError::unsupported(kReadOnlyRefused)) << text;
  }
  EXPECT_EQ(run(rw, "PFDEBUG ENCODING hll")->rows[0][0], CellValue::text("sparse"));
  EXPECT_EQ(run(rw, "EXISTS dst")->rows[0][0], CellValue::integer(0));
  struct Case {
    const char* text;
    std::vector<CellValue> first_cells;
  };
  const Case reads[] = {
      {"SORT lst ALPHA", {CellValue::text("a"), CellValue::text("b"), CellValue::text("c")}},
      {"GET \"a;b\"", {CellValue::text("semi")}},
  };
  for (const auto& k : reads) {
    auto r = run(ro, k.text);
    ASSERT_TRUE(r) << k.text << ": " << r.error().display();
    std::vector<CellValue> cells;
    for (const auto& row : r->rows) cells.push_back(row.at(0));
    EXPECT_EQ(cells, k.first_cells) << k.text;
  }
  auto help = run(ro, "XINFO HELP");
  ASSERT_TRUE(help) << help.error().display();
  EXPECT_GT(help->rows.size(), 3u);
}

// Every command and sub-command the server itself lists, with its flags and key specs
// read here from its COMMAND reply: those flagged write, those with a key spec that
// changes the key (RW, OW, RM, INSERT, UPDATE, DELETE) and those flagged admin but for the
// sub-commands that only read are refused on a read-only connection (judged, and refused before
// anything is sent); those flagged readonly and the reading sub-commands are sent; and the
// flags built into the risk check for where no server can be asked agree with this server's.
TEST(RedisServer, ReadOnlyFollowsTheServersCommandFlags) {
  QV_REDIS_SERVER(s);
  auto rw = fresh(s, 12);
  auto ro = open(s, 12, true);
  auto listed = run(rw, "COMMAND");
  ASSERT_TRUE(listed) << listed.error().display();
  struct Entry {
    std::vector<std::string> name;  // the command, or the container and the sub-command
    int64_t arity = 0;
    bool write = false, admin = false, dangerous = false, readonly = false, key_write = false;
  };
  std::vector<Entry> entries;
  auto has = [](const Json& list, std::string_view what) {
    for (const auto& f : list)
      if (f.is_string() && f.get<std::string>() == what) return true;
    return false;
  };
  // The flags of a key spec, a map or a flat list of names and values.
  auto spec_flags = [](const Json& spec) -> Json {
    if (spec.is_object()) return spec.value("flags", Json::array());
    for (size_t i = 0; i + 1 < spec.size(); i += 2)
      if (spec[i] == "flags") return spec[i + 1];
    return Json::array();
  };
  size_t key_specs = 0;
  auto add = [&](const Json& e, std::vector<std::string> name) {
    Entry x{std::move(name), e[1].get<int64_t>()};
    x.write = has(e[2], "write") || has(e[6], "@write");
    x.admin = has(e[2], "admin") || has(e[6], "@admin");
    x.dangerous = has(e[6], "@dangerous");
    x.readonly = has(e[2], "readonly");
    for (const auto& spec : e[8]) {
      ++key_specs;
      for (const char* f : {"RW", "OW", "RM", "insert", "update", "delete"})
        x.key_write = x.key_write || has(spec_flags(spec), f);
    }
    entries.push_back(std::move(x));
  };
  for (const auto& row : listed->rows) {
    const Json& e = row.at(0).as_json();
    ASSERT_TRUE(e.is_array() && e.size() >= 10) << e.dump();
    const std::string name = e[0].get<std::string>();
    if (e[9].empty()) add(e, {name});
    for (const auto& sub : e[9]) {
      const std::string full = sub[0].get<std::string>();  // "container|sub"
      add(sub, {name, full.substr(full.find('|') + 1)});
    }
  }
  EXPECT_GT(key_specs, 100u);
  // The sub-commands that only read though the server calls them admin or dangerous, and INFO.
  const std::set<std::string> reading_admin = {"info",
                                               "config get",
                                               "client list",
                                               "client getname",
                                               "client info",
                                               "client id",
                                               "slowlog get",
                                               "slowlog len",
                                               "script exists",
                                               "function list",
                                               "function dump",
                                               "function stats",
                                               "acl list",
                                               "acl whoami",
                                               "acl cat",
                                               "acl getuser",
                                               "acl users",
                                               "acl dryrun",
                                               "memory usage",
                                               "memory stats",
                                               "memory doctor",
                                               "latency history",
                                               "latency latest",
                                               "latency doctor",
                                               "latency graph",
                                               "latency histogram",
                                               "cluster info",
                                               "cluster nodes",
                                               "cluster slots",
                                               "cluster shards",
                                               "cluster myid",
                                               "cluster links",
                                               "cluster count-failure-reports",
                                               "object encoding",
                                               "object freq",
                                               "object idletime",
                                               "object refcount",
                                               "object help",
                                               "xinfo stream",
                                               "xinfo groups",
                                               "xinfo consumers",
                                               "slowlog help",
                                               "latency help",
                                               "acl help",
                                               "acl log",
                                               "module list",
                                               "lastsave",
                                               "role"};
  size_t key_writers = 0, admin_reads = 0;
  size_t refused = 0, sent = 0;
  for (const auto& e : entries) {
    std::string text = e.name[0];
    if (e.name.size() > 1) text += " " + e.name[1];
    const auto given = static_cast<int64_t>(e.name.size());
    for (int64_t i = given; i < std::max<int64_t>(std::abs(e.arity), given); ++i) text += " k";
    // SORT writes only with STORE; without it, it is the server's SORT_RO (listed as well).
    if (text == "sort k") text += " STORE dst";
    // BITFIELD writes only with SET or INCRBY; with GET alone it is the server's BITFIELD_RO.
    if (text == "bitfield k") text += " SET u8 0 1";
    const bool server_says = ro.assess(text).is_mutating;
    const bool builtin_says = safety::assess_redis(text).is_mutating;
    EXPECT_EQ(server_says, builtin_says) << text;
    std::string lower_name = e.name[0];
    if (e.name.size() > 1) lower_name += " " + e.name[1];
    for (char& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool reads_by_table = reading_admin.contains(lower_name);
    if (e.key_write) {
      if (e.readonly && !e.write) ++key_writers;
      EXPECT_TRUE(server_says) << text << ": a key spec writes";
    }
    if (reads_by_table && !e.write && !e.key_write) {
      ++admin_reads;
      EXPECT_FALSE(server_says) << text;
      auto r = run(ro, text, 0, 5000);
      EXPECT_TRUE(r || r.error().kind() == ConnectorError::Kind::Query)
          << text << ": " << r.error().display();
      ++sent;
    } else if (e.write || e.admin || e.key_write || (e.dangerous && !e.readonly)) {
      ASSERT_TRUE(server_says) << text;  // nothing below may send it
      EXPECT_EQ(run(ro, text).error(), ConnectorError::unsupported(kReadOnlyRefused)) << text;
      ++refused;
    } else if (e.readonly) {
      EXPECT_FALSE(server_says) << text;
      auto r = run(ro, text, 0, 5000);
      // Sent: answered, or refused by the server for its made-up arguments.
      EXPECT_TRUE(r || r.error().kind() == ConnectorError::Kind::Query)
          << text << ": " << r.error().display();
      ++sent;
    }
  }
  EXPECT_GT(refused, 100u);
  EXPECT_GT(sent, 80u);
  EXPECT_GE(key_writers, 1u);  // PFCOUNT on Redis 7
  EXPECT_GT(admin_reads, 20u);
  std::cout << fmt::format(
      "[differential] Redis: {} commands and sub-commands, {} key specs: {} refused, "
      "{} sent; {} flagged readonly but with a writing key spec, {} admin or dangerous "
      "sub-commands that only read\n",
      entries.size(), key_specs, refused, sent, key_writers, admin_reads);
}

// A private server that this test kills and starts again on the same port.
class OwnServer {
 public:
  OwnServer() {
    dir_ = std::make_unique<testing::TempDir>();
    port_ = testing::free_loopback_port();
    std::ofstream conf(*dir_ / "redis.conf");
    conf << "bind 127.0.0.1\nport " << port_ << "\ndir " << dir_->path().string()
         << "\ndaemonize yes\npidfile " << (*dir_ / "redis.pid").string() << "\nlogfile "
         << (*dir_ / "redis.log").string() << "\nsave \"\"\nappendonly no\nrequirepass own-pw\n";
  }
  ~OwnServer() { kill(); }
  bool start() {
    std::string cmd = "redis-server " + (*dir_ / "redis.conf").string();
    if (std::system(cmd.c_str()) != 0) return false;
    for (int i = 0; i < 200; ++i) {
      std::string ping = "redis-cli -p " + std::to_string(port_) +
                         " --no-auth-warning -a own-pw ping 2>/dev/null | grep -q PONG";
      if (std::system(ping.c_str()) == 0) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
  void kill() {
    std::ifstream pidfile(*dir_ / "redis.pid");
    pid_t pid = 0;
    if (pidfile >> pid && pid > 0) {
      ::kill(pid, SIGKILL);
      // Gone when nothing listens any more: its last thread closes the socket.
      for (int i = 0; i < 200 && (alive(pid) || listening()); ++i)
        std::this_thread::sleep_for(milliseconds(25));
    }
    std::filesystem::remove(*dir_ / "redis.pid");
  }
  uint16_t port() const { return port_; }

 private:
  bool listening() const {
    const int s = testing::connect_loopback(port_);
    if (s >= 0) ::close(s);
    return s >= 0;
  }
  // Running: a daemon's parent may never reap it, so a killed one lingers as a zombie.
  static bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    return stat >> id >> name >> state && state != "Z" && state != "X";
  }
  std::unique_ptr<testing::TempDir> dir_;
  uint16_t port_ = 0;
};

// The server dies under a run: the run fails as a lost connection; once the server is back the
// shared connection is re-opened by itself, authenticated and in its database again.
TEST(RedisServer, ServerKilledMidRunThenRestarted) {
  if (std::system("command -v redis-server >/dev/null") != 0) GTEST_SKIP() << "no redis-server";
  OwnServer own;
  ASSERT_TRUE(own.start());
  RedisConnectOptions quick;
  quick.backoff.first = milliseconds(20);
  quick.backoff.factor = 2;
  quick.backoff.max = milliseconds(200);
  const std::string url = "redis://127.0.0.1:" + std::to_string(own.port()) + "/3";
  auto c = RedisConnector::connect(url, std::nullopt, "own-pw", false, quick);
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_TRUE(run(*c, "SET only-in-3 1"));
  ASSERT_TRUE(c->browse({}));

  auto pending = std::async(std::launch::async, [&] { return run(*c, "BLPOP never 0"); });
  std::this_thread::sleep_for(milliseconds(200));
  own.kill();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().lost()) << r.error().display();
  auto down = c->browse({});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().lost()) << down.error().display();

  ASSERT_TRUE(own.start());
  // The next operation reconnects by itself, authenticated and in its database again (the data
  // went with the killed server).
  auto back = c->browse({});
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(back->empty());
  auto d = c->test_connection();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->success);
  ASSERT_TRUE(run(*c, "SET again 1"));
  auto db = *c->browse({});
  EXPECT_EQ(ids(db), std::vector<std::string>{"again"});
  own.kill();
  ASSERT_TRUE(own.start());
  ASSERT_TRUE(std::system(("redis-cli -p " + std::to_string(own.port()) +
                           " --no-auth-warning -a own-pw -n 3 set in3 1 >/dev/null")
                              .c_str()) == 0);
  // Without SELECT after the re-open this would look in database 0.
  auto in3 = c->describe_object({"in3"});
  EXPECT_TRUE(in3) << in3.error().display();
}

// The server stops between two operations: each operation that finds it gone fails at once as
// a lost connection with its cause, and once it is back the next one of each kind works.
TEST(RedisServer, ServerStoppedWhileIdleThenRestarted) {
  if (std::system("command -v redis-server >/dev/null") != 0) GTEST_SKIP() << "no redis-server";
  OwnServer own;
  ASSERT_TRUE(own.start());
  const std::string url = "redis://127.0.0.1:" + std::to_string(own.port()) + "/2";
  auto c = RedisConnector::connect(url, std::nullopt, "own-pw", false);
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_TRUE(run(*c, "SET k v"));
  ASSERT_TRUE(c->browse({}));
  own.kill();
  runtime::CancellationToken none;
  for (const auto& failed :
       {run(*c, "GET k").error(), c->browse({}).error(), c->describe_object({"k"}).error(),
        c->fetch_data({"k"}, page(1, 0), none).error()}) {
    EXPECT_TRUE(failed.lost()) << failed.display();
    EXPECT_EQ(failed.text(), "Connection refused");
  }
  ASSERT_TRUE(own.start());
  EXPECT_TRUE(run(*c, "SET k again"));
  auto data = c->fetch_data({"k"}, page(1, 0), none);
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ(data->rows.at(0).at(0), CellValue::text("again"));
}

}  // namespace
}  // namespace quorvane::connectors::redis
