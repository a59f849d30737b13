// Redis and MongoDB texts through run_statement against the servers of scripts/test-services:
// on a read-only profile the texts that wrote are refused and the reads that were refused run;
// on a writable production profile the same writes ask for confirmation and run nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "command_fixture.h"

namespace quorvane::commands::testing {
namespace {

Json profile(const std::string& id, const std::string& environment, bool read_only, Json target) {
  return Json{{"id", id},
              {"name", "kv " + id},
              {"environment", environment},
              {"color", "#3b82f6"},
              {"readOnly", read_only},
              {"aiEnabled", false},
              {"target", std::move(target)},
              {"sshTunnel", nullptr},
              {"createdAt", "2024-01-01T00:00:00Z"},
              {"updatedAt", "2024-01-01T00:00:00Z"}};
}

// Three profiles of one server: "rw" for fixtures and checks, "ro" read-only, "prod" a
// writable production profile.
class KvRuns : public CommandFixture {
 protected:
  void connect_all(const Json& target, const std::optional<std::string>& password) {
    const std::tuple<const char*, const char*, bool> profiles[] = {
        {"rw", "local", false}, {"ro", "local", true}, {"prod", "production", false}};
    for (const auto& [id, environment, read_only] : profiles) {
      Json secret = password ? Json{{"password", *password}} : Json(nullptr);
      auto saved =
          call("save_connection",
               Json{{"profile", profile(id, environment, read_only, target)}, {"secret", secret}});
      ASSERT_TRUE(saved.ok) << saved.text;
      auto connected = call("connect_connection", Json{{"id", id}});
      ASSERT_TRUE(connected.ok) << connected.text;
      ASSERT_EQ(connected.value["success"], true) << connected.text;
    }
  }
  void expect_refused(const std::string& text) {
    SCOPED_TRACE(text);
    auto r = run("ro", text);
    ASSERT_FALSE(r.ok) << r.text;
    EXPECT_EQ(r.value["code"], "unsupported") << r.text;
    EXPECT_EQ(r.value["message"],
              "'kv ro' is set to read-only. Turn off Read-only in the connection's settings to "
              "run write statements.")
        << r.text;
  }
  void expect_confirmation(const std::string& text) {
    SCOPED_TRACE(text);
    auto r = run("prod", text);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["type"], "confirmationRequired") << r.text;
  }
  Json expect_runs(const std::string& id, const std::string& text) {
    SCOPED_TRACE(text);
    auto r = run(id, text);
    EXPECT_TRUE(r.ok) << r.text;
    if (!r.ok) return Json();
    EXPECT_EQ(r.value["type"], "completed") << r.text;
    return r.value["result"];
  }
};

// A database of each test's own, from 48 on (the connector tests use the low numbers, the
// browser test 42): ctest runs these tests side by side, and each one empties its database.
int own_database() {
  const auto& unit = *::testing::UnitTest::GetInstance();
  const auto* suite = unit.current_test_suite();
  for (int i = 0; i < suite->total_test_count(); ++i)
    if (suite->GetTestInfo(i) == unit.current_test_info()) return 48 + i;
  return -1;
}

class RedisRuns : public KvRuns {
 protected:
  void SetUp() override {
    QV_REQUIRE_ENV(port, "QV_REDIS_PORT");
    QV_REQUIRE_ENV(user, "QV_REDIS_USER");
    QV_REQUIRE_ENV(password, "QV_REDIS_PASSWORD");
    const int database = own_database();
    // The server has 64 (scripts/test-services).
    ASSERT_TRUE(database >= 48 && database < 64) << database;
    connect_all(Json{{"engine", "redis"},
                     {"url", fmt::format("redis://127.0.0.1:{}/{}", port, database)},
                     {"username", user}},
                password);
    if (HasFatalFailure()) return;
    expect_runs("rw", "FLUSHDB; PFADD hll a b c; RPUSH lst b c a; SET \"a;b\" semi");
  }
};

TEST_F(RedisRuns, WritesTheServerFlagsAreRefusedOrAskForConfirmation) {
  for (const char* text : {"PFDEBUG TODENSE hll", "SYNC", "PSYNC ? -1", "MODULE LOAD /nope.so",
                           "SLOWLOG RESET", "REPLCONF listening-port 1", "MONITOR",
                           "SORT lst ALPHA STORE dst", "GET lst; NOSUCHCOMMAND"}) {
    expect_refused(text);
    expect_confirmation(text);
  }
  EXPECT_EQ(expect_runs("rw", "PFDEBUG ENCODING hll")["rows"][0][0]["v"], "sparse");
  EXPECT_EQ(expect_runs("rw", "EXISTS dst")["rows"][0][0]["v"], 0);
}

TEST_F(RedisRuns, ReadsRunOnReadOnlyAndProductionWithoutAsking) {
  for (const char* id : {"ro", "prod"}) {
    auto sorted = expect_runs(id, "SORT lst ALPHA");
    EXPECT_EQ(sorted["rows"], Json::parse(R"([[{"t":"Text","v":"a"}],[{"t":"Text","v":"b"}],)"
                                          R"([{"t":"Text","v":"c"}]])"));
    EXPECT_EQ(expect_runs(id, "GET \"a;b\"")["rows"][0][0]["v"], "semi");
    EXPECT_GT(expect_runs(id, "XINFO HELP")["rows"].size(), 3u);
  }
}

// INFO and the sub-commands that only read (the server puts them among its admin or dangerous
// commands) run on read-only profiles and never ask on production.
TEST_F(RedisRuns, InfoAndReadingSubcommandsRunWithoutAsking) {
  for (const char* text : {"INFO",
                           "INFO memory",
                           "CONFIG GET maxmemory",
                           "CLIENT LIST",
                           "CLIENT GETNAME",
                           "CLIENT ID",
                           "SLOWLOG GET 1",
                           "SLOWLOG LEN",
                           "ACL WHOAMI",
                           "ACL LOG",
                           "ACL LOG 5",
                           "LASTSAVE",
                           "ROLE",
                           "MODULE LIST",
                           "COMMAND",
                           "COMMAND COUNT",
                           "BITFIELD bits GET u8 0",
                           "BITFIELD bits OVERFLOW SAT GET i4 4",
                           "LATENCY HISTOGRAM get",
                           "ACL DRYRUN qv get k",
                           "CLUSTER COUNT-FAILURE-REPORTS abc"}) {
    for (const char* id : {"ro", "prod"}) {
      SCOPED_TRACE(std::string(id) + ": " + text);
      auto r = run(id, text);
      // The login may lack the right to some of them: the server's refusal is no write.
      if (r.ok) {
        EXPECT_EQ(r.value["type"], "completed") << r.text;
      } else {
        EXPECT_EQ(r.value["message"].get<std::string>().find("is set to read-only"),
                  std::string::npos)
            << r.text;
      }
    }
  }
  EXPECT_FALSE(expect_runs("ro", "INFO server")["rows"].empty());
  for (const char* text : {"ACL LOG RESET", "BITFIELD bits SET u8 0 255"}) {
    expect_refused(text);
    expect_confirmation(text);
  }
  EXPECT_EQ(expect_runs("rw", "EXISTS bits")["rows"][0][0]["v"], 0);
}

// PFCOUNT is flagged readonly, but its key spec says RW: a stale cached count is
// written back into the key.
TEST_F(RedisRuns, PfcountCountsAsWriting) {
  expect_refused("PFCOUNT hll");
  expect_confirmation("PFCOUNT hll");
  EXPECT_EQ(expect_runs("rw", "PFCOUNT hll")["rows"][0][0]["v"], 3);
}

// A subscriber of its own, on a plain socket: what reaches it is what PUBLISH delivered.
class Subscriber {
 public:
  Subscriber(uint16_t port, const std::string& user, const std::string& password,
             const std::string& command) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
    send(fmt::format("AUTH {} {}\r\n{}\r\n", user, password, command));
    // +OK, then one confirmation per channel.
    ok_ = read_for(std::chrono::seconds(5), "subscribe");
  }
  ~Subscriber() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Whether `word` arrives within `wait` (what arrived before is kept and searched too).
  bool read_for(std::chrono::milliseconds wait, std::string_view word) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (seen_.find(word) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), 0); }
  int fd_ = -1;
  bool ok_ = false;
  std::string seen_;
};

// PUBLISH and SPUBLISH are flagged pubsub, not write, but a message reaches every subscriber:
// refused on read-only, asked on production, and the subscriber receives nothing.
TEST_F(RedisRuns, PublishIsNoRead) {
  QV_REQUIRE_ENV(port, "QV_REDIS_PORT");
  QV_REQUIRE_ENV(user, "QV_REDIS_USER");
  QV_REQUIRE_ENV(password, "QV_REDIS_PASSWORD");
  const std::string channel = fmt::format("qvch{}", ::quorvane::testing::process_tag());
  for (const char* verb : {"PUBLISH", "SPUBLISH"}) {
    SCOPED_TRACE(verb);
    Subscriber sub(static_cast<uint16_t>(std::stoi(port)), user, password,
                   fmt::format("{}SUBSCRIBE {}", verb[0] == 'S' ? "S" : "", channel));
    ASSERT_TRUE(sub.ok()) << "the subscriber could not subscribe";
    const std::string text = fmt::format("{} {} hi", verb, channel);
    expect_refused(text);
    expect_confirmation(text);
    expect_refused(fmt::format("GET a; {}", text));
    EXPECT_FALSE(sub.read_for(std::chrono::milliseconds(300), "hi")) << "a message was delivered";
    // Confirmed, it is delivered: the subscriber is listening.
    auto sent = run("prod", text, true);
    ASSERT_TRUE(sent.ok) << sent.text;
    EXPECT_EQ(sent.value["result"]["rows"][0][0]["v"], 1) << sent.text;
    EXPECT_TRUE(sub.read_for(std::chrono::seconds(5), "hi"));
  }
}

// After CLIENT REPLY OFF or SKIP the server sends no answer: such a run is refused at once, on
// every profile, instead of waiting for its time-out; after MONITOR or a subscription the replies
// no longer answer the commands one by one, so those may only end a run.
TEST_F(RedisRuns, CommandsWithoutAnAnswerPerCommandAreRefusedAtOnce) {
  for (const char* text :
       {"CLIENT REPLY OFF", "client reply skip; GET a", "CLIENT REPLY SKIP", "MONITOR; GET a",
        "SUBSCRIBE a b; PING", "PSUBSCRIBE a*; GET a", "UNSUBSCRIBE; GET a"}) {
    for (const char* id : {"rw", "prod"}) {
      SCOPED_TRACE(std::string(id) + ": " + text);
      // Confirmed on production too: so it reaches the connector also where the check asks.
      auto r = run(id, text, std::string(id) == "prod", "tok", 20000);
      ASSERT_FALSE(r.ok) << r.text;
      EXPECT_EQ(r.value["code"], "unsupported") << r.text;
    }
  }
  EXPECT_EQ(expect_runs("rw", "CLIENT REPLY ON")["rows"][0][0]["v"], "OK");
  EXPECT_EQ(expect_runs("rw", "GET a; SUBSCRIBE a")["rows"].size(), 3u);
}

class MongoRuns : public KvRuns {
 protected:
  void SetUp() override {
    QV_REQUIRE_ENV(port, "QV_MONGO_PORT");
    connect_all(Json{{"engine", "mongodb"},
                     {"uri", fmt::format("mongodb://127.0.0.1:{}/qvkv_{}", port,
                                         ::quorvane::testing::process_tag())}},
                std::nullopt);
    if (HasFatalFailure()) return;
    expect_runs("rw", R"(db.drop.insertOne({"a": 1}))");
    expect_runs("rw", R"(db.src.insertOne({"a": 1}))");
  }
  void TearDown() override {
    run("rw", "db.drop.drop()", true);
    run("rw", "db.src.drop()", true);
  }
};

TEST_F(MongoRuns, EscapedAndNestedWritingStagesAreRefusedOrAskForConfirmation) {
  for (
      const char* text :
      {R"(db.src.aggregate([{"\u0024out": []}]))", R"(db.src.aggregate([{"$\u006fut": "c"}]))",
       R"(db.src.aggregate([{"$match": {}}, {"\u0024merge": {"into": "c"}}]))",
       R"(db.src.aggregate([{"$unionWith": {"coll": "src", "pipeline": [{"$out": "c"}]}}]))",
       R"(db.src.aggregate([{"$lookup": {"from": "src", "as": "x", "pipeline": [{"$merge": "c"}]}}]))",
       R"(db.src.aggregate([{"$facet": {"f": [{"$\u006fut": "c"}]}}]))", "db.src.insertOne({})"}) {
    expect_refused(text);
    expect_confirmation(text);
  }
}

TEST_F(MongoRuns, ValuesNamedLikeWritesRunWithoutAsking) {
  for (const char* id : {"ro", "prod"}) {
    EXPECT_EQ(expect_runs(id, "db.drop.find({})")["rowCount"], 1) << id;
    EXPECT_EQ(expect_runs(id, R"(db.src.aggregate([{"$project": {"o": "$out"}}]))")["rowCount"], 1)
        << id;
  }
}

}  // namespace
}  // namespace quorvane::commands::testing
