// The connection and run commands where a server, a URL or a caller misbehaves: a server that
// takes the connection and never answers, secrets a driver or a server quotes back, a URL that
// the URL rules and a driver would read differently, and two runs under one query token.
// Against the real servers of scripts/test-services and listeners of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_fixture.h"

namespace quorvane::commands::testing {
namespace {

// Accepts connections on loopback and never writes a byte; counts what it accepted.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::quorvane::testing::listen_on_loopback(port_);
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        accepted_.push_back(c);
        ++count_;
      }
    });
  }
  ~SilentListener() {
    done_ = true;
    thread_.join();
    for (int c : accepted_) close(c);
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // Waits until more than `seen` clients have connected; false after `limit`.
  bool wait_accepted(int seen, std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (count_ <= seen && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return count_ > seen;
  }
  int accepted() const { return count_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> count_{0};
  std::vector<int> accepted_;  // only the accepting thread touches it until the join
  std::thread thread_;
};

class ProfileFaultsTest : public CommandFixture {
 protected:
  Json profile(const std::string& id, const Json& target) {
    Json p = sqlite_profile(id, "unused.db");
    p["target"] = target;
    return p;
  }
  // Saves profile `id` of the PostgreSQL server of scripts/test-services with its password;
  // the test is skipped (failed in CI) when the server's variables are missing.
  void save_postgres(const std::string& id) {
    QV_REQUIRE_ENV(host, "QV_PG_HOST");
    QV_REQUIRE_ENV(port, "QV_PG_PORT");
    QV_REQUIRE_ENV(user, "QV_PG_USER");
    QV_REQUIRE_ENV(password, "QV_PG_PASSWORD");
    QV_REQUIRE_ENV(db, "QV_PG_DB");
    const Json pg = {{"engine", "postgres"}, {"host", host},   {"port", std::stoi(port)},
                     {"username", user},     {"database", db}, {"sslMode", "disable"},
                     {"peerAuth", nullptr}};
    ASSERT_TRUE(call("save_connection",
                     Json{{"profile", profile(id, pg)}, {"secret", {{"password", password}}}})
                    .ok);
  }
  // Every byte of the metadata store's files, its write-ahead log included.
  std::string store_bytes() {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().rfind("metadata.sqlite3", 0) != 0) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }
};

// A connect to a server that never answers ends when the connection is disconnected, for
// every engine whose client would otherwise wait: it answers "could not connect: …", and
// nothing is left connected.
TEST_F(ProfileFaultsTest, AConnectToASilentServerEndsOnDisconnect) {
  SilentListener silent;
  const std::string port = std::to_string(silent.port());
  const std::vector<std::pair<std::string, Json>> targets = {
      {"clickhouse",
       {{"engine", "clickhouse"},
        {"url", "http://127.0.0.1:" + port},
        {"username", "qv"},
        {"database", "default"}}},
      {"redis", {{"engine", "redis"}, {"url", "redis://127.0.0.1:" + port + "/0"}}},
      {"mongodb", {{"engine", "mongodb"}, {"uri", "mongodb://127.0.0.1:" + port + "/db"}}},
  };
  for (const auto& [id, target] : targets) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(call("save_connection", Json{{"profile", profile(id, target)}}).ok);
    int seen = silent.accepted();
    auto pending = start("connect_connection", Json{{"id", id}});
    ASSERT_TRUE(silent.wait_accepted(seen, std::chrono::seconds(20)));
    EXPECT_TRUE(call("disconnect_connection", Json{{"id", id}}).ok);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const Answer answer = parse(pending.get());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "cancelled") << answer.text;
    EXPECT_EQ(answer.value["message"], "could not connect: operation was cancelled");
    EXPECT_EQ(call("connection_is_connected", Json{{"id", id}}).value, false);
    // The next connect is a connect of its own, not one cancelled before it began.
    seen = silent.accepted();
    auto again = start("connect_connection", Json{{"id", id}});
    ASSERT_TRUE(silent.wait_accepted(seen, std::chrono::seconds(20)));
    EXPECT_TRUE(call("disconnect_connection", Json{{"id", id}}).ok);
    EXPECT_EQ(parse(again.get()).value["code"], "cancelled");
  }
}

// The profile's own secrets never leave in an answer nor reach the store, whatever a driver
// quotes: MongoDB's parser quoting a password with a raw ":" and "@", and a server's syntax
// error quoting the password a user typed into a statement.
TEST_F(ProfileFaultsTest, ErrorsNeverShowTheProfilesSecrets) {
  QV_REQUIRE_ENV(mongo_host, "QV_MONGO_HOST");
  QV_REQUIRE_ENV(mongo_port, "QV_MONGO_PORT");
  QV_REQUIRE_ENV(pg_host, "QV_PG_HOST");
  QV_REQUIRE_ENV(pg_port, "QV_PG_PORT");
  QV_REQUIRE_ENV(pg_user, "QV_PG_USER");
  QV_REQUIRE_ENV(pg_password, "QV_PG_PASSWORD");
  QV_REQUIRE_ENV(pg_db, "QV_PG_DB");
  const std::vector<std::string> pieces = {"Sec:ret9", "ret9", "Tail77"};
  std::string answers;
  auto keep = [&](const Answer& a) {
    answers += a.text + "\n";
    return a;
  };

  for (const std::string password : {"Sec:ret9", "Sec:ret9@Tail77"}) {
    const Json target = {{"engine", "mongodb"},
                         {"uri", "mongodb://qv:" + password + "@" + mongo_host + ":" + mongo_port +
                                     "/db?authSource=admin"}};
    keep(call("test_connection", Json{{"profile", profile("m", target)}}));
    keep(call("save_connection", Json{{"profile", profile("m", target)}}));
    keep(call("list_connections", "{}"));
    keep(call("connect_connection", R"({"id":"m"})"));
  }

  const Json pg = {{"engine", "postgres"}, {"host", pg_host},   {"port", std::stoi(pg_port)},
                   {"username", pg_user},  {"database", pg_db}, {"sslMode", "disable"},
                   {"peerAuth", nullptr}};
  ASSERT_TRUE(call("save_connection",
                   Json{{"profile", profile("pg", pg)}, {"secret", {{"password", pg_password}}}})
                  .ok);
  ASSERT_TRUE(call("connect_connection", R"({"id":"pg"})").ok);
  const Answer quoted = keep(run("pg", "SELECT * FROM \"" + pg_password + "\"", true));
  EXPECT_EQ(quoted.value["code"], "query") << quoted.text;
  EXPECT_NE(quoted.text.find("***"), std::string::npos) << quoted.text;
  keep(call("list_query_history", Json{{"connectionId", "pg"}, {"limit", 10}}));

  const std::string stored = store_bytes();
  EXPECT_FALSE(stored.empty());
  for (const std::string& piece : pieces) {
    EXPECT_EQ(answers.find(piece), std::string::npos) << piece << " in " << answers;
    EXPECT_EQ(stored.find(piece), std::string::npos) << piece << " in the store";
  }
  // The history keeps the statement as the user wrote it; its error lost the password.
  const Json h = history("pg");
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h[0]["errorMessage"].get<std::string>().find(pg_password), std::string::npos);
}

// A URL whose password holds a raw "@" that the URL rules and a driver would read differently,
// or that leaves no host, is refused alike by save, test and connect, and nothing of it is
// stored or answered.
TEST_F(ProfileFaultsTest, AUrlThatDoesNotReadOneWayIsRefusedEverywhere) {
  const std::vector<std::pair<std::string, Json>> targets = {
      {"redis", {{"engine", "redis"}, {"url", "redis://u:Zq9:@/?#x@127.0.0.1:6379/0"}}},
      {"redis-query", {{"engine", "redis"}, {"url", "redis://u:Zq9:@?a=Wv8@127.0.0.1:6379/0"}}},
      {"mongodb", {{"engine", "mongodb"}, {"uri", "mongodb://u:Zq9:@/?#Wv8@127.0.0.1:27017/db"}}},
      {"clickhouse",
       {{"engine", "clickhouse"},
        {"url", "http://u:Zq9:@/#Wv8@127.0.0.1:8123/"},
        {"username", "u"},
        {"database", "default"}}},
  };
  std::string answers;
  for (const auto& [id, target] : targets) {
    SCOPED_TRACE(id);
    const Answer saved = call("save_connection", Json{{"profile", profile(id, target)}});
    answers += saved.text;
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.value["code"], "invalid_input") << saved.text;
    EXPECT_NE(saved.text.find("percent-encoded"), std::string::npos) << saved.text;
    const Answer tested = call("test_connection", Json{{"profile", profile(id, target)}});
    answers += tested.text;
    EXPECT_EQ(tested.value["success"], false);
    EXPECT_NE(tested.text.find("percent-encoded"), std::string::npos) << tested.text;
  }
  EXPECT_EQ(call("list_connections", "{}").value, Json::array());
  EXPECT_TRUE(secrets_->size() == 0);

  // A profile stored before the rule is held to it when it connects.
  metadata::ConnectionProfile old =
      metadata::read_connection_profile(profile("old", targets[0].second)).value();
  ASSERT_TRUE(state_->store().upsert_connection_profile(old).has_value());
  const Answer connected = call("connect_connection", R"({"id":"old"})");
  EXPECT_EQ(connected.value["code"], "invalid_input") << connected.text;
  EXPECT_NE(connected.text.find("percent-encoded"), std::string::npos) << connected.text;
  ASSERT_TRUE(state_->store().delete_connection_profile("old").has_value());

  const std::string stored = store_bytes();
  for (const char* piece : {"Zq9", "Wv8"}) {
    EXPECT_EQ(answers.find(piece), std::string::npos) << piece << " in " << answers;
  }
  EXPECT_EQ(stored.find("Wv8"), std::string::npos);
}

// The credential store's states as a connect meets them: a locked keyring stops the connect
// before anything goes out, with its own text; a store whose items were lost (the keyring's
// default collection deleted) lets a profile that needs no password connect, and one whose
// server wants the password is told that the saved one is gone.
TEST_F(ProfileFaultsTest, AConnectSaysWhatTheKeyringSaid) {
  save_postgres("pg");
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(call("save_connection", Json{{"profile", sqlite_profile("file", "file.db")}}).ok);
  std::atomic<int> built{0};
  before_build_ = [&](const metadata::ConnectionProfile&) { ++built; };

  const std::string locked = "the desktop keyring is locked, and it stayed locked when asked.";
  secrets_->fail_with(locked);
  const Answer refused = call("connect_connection", R"({"id":"pg"})");
  EXPECT_EQ(refused.value["code"], "secrets") << refused.text;
  EXPECT_EQ(refused.value["message"], locked);
  EXPECT_EQ(built, 0);  // nothing went out without the saved password
  secrets_->fail_with(std::nullopt);
  ASSERT_TRUE(call("connect_connection", R"({"id":"pg"})").ok);
  ASSERT_TRUE(call("disconnect_connection", R"({"id":"pg"})").ok);

  secrets_->lose_items("the default collection of the keyring was deleted");
  const Answer gone = call("connect_connection", R"({"id":"pg"})");
  EXPECT_EQ(gone.value["code"], "secrets") << gone.text;
  const std::string message = gone.value["message"];
  EXPECT_TRUE(
      message.starts_with("any password saved for 'db pg' is gone: the default collection "
                          "of the keyring was deleted. Without it the connection failed ("))
      << message;
  EXPECT_TRUE(message.ends_with("). Save the connection with its password again.")) << message;
  EXPECT_FALSE(state_->is_connected("pg"));
  EXPECT_TRUE(call("connect_connection", R"({"id":"file"})").ok);
  // Saved again with its password, it connects.
  save_postgres("pg");
  EXPECT_TRUE(call("connect_connection", R"({"id":"pg"})").ok);
}

// Two runs under one query token: the second is refused while the first runs, and a cancel by
// the token reaches the first.
TEST_F(ProfileFaultsTest, ASecondRunUnderARunningTokenIsRefused) {
  save_postgres("pg");
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(call("connect_connection", R"({"id":"pg"})").ok);
  auto request = [&](const std::string& sql) {
    return Json{{"connectionId", "pg"}, {"statement", sql},  {"maxRows", 10},
                {"timeoutMs", 0},       {"confirmed", true}, {"queryToken", "shared"},
                {"database", nullptr}};
  };
  auto first = start("run_statement", request("SELECT pg_sleep(60)"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!state_->is_running("shared") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(state_->is_running("shared"));

  const size_t before = history("pg").size();
  const Answer second = call("run_statement", request("SELECT 1"));
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value["code"], "invalid_input") << second.text;
  EXPECT_EQ(second.value["message"], "a statement with this query token is already running");
  EXPECT_EQ(history("pg").size(), before);  // it ran nothing

  EXPECT_EQ(call("cancel_query", R"({"queryToken":"shared"})").value, true);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(parse(first.get()).value["code"], "cancelled");
  EXPECT_FALSE(state_->is_running("shared"));
  // The token is free again once its run is over.
  EXPECT_TRUE(call("run_statement", request("SELECT 1")).ok);
}

}  // namespace
}  // namespace quorvane::commands::testing
