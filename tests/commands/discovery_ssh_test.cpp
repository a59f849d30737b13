// discover_services through the test sshd: the fakes reached through its channels give what a
// direct call gives, the login's own error stops the call before any probe, and nothing of
// the session (its channels, its descriptors, its thread) outlives the call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.h"
#include "commands/discovery.h"
#include "discovery/fake_service.h"
#include "discovery/fd_count.h"
#include "discovery/probe.h"
#include "runtime/thread_pool.h"
#include "ssh/session.h"
#include "ssh/ssh_fixture.h"

namespace quorvane::commands::testing {
namespace {

using namespace std::chrono_literals;
using discovery::testing::close_now;
using discovery::testing::FakeService;
using discovery::testing::loopback;
using discovery::testing::open_fd_count;
using discovery::testing::read_bytes;
using discovery::testing::read_until;
using discovery::testing::Script;
using discovery::testing::send;

// The session and its channels close on the SSH I/O thread after their last user lets go;
// this waits for that (the bound only keeps a broken build from hanging).
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits for every SSH connection to end on its own, then joins their finished threads: the
// SSH layer keeps a finished connection's last descriptor until its thread is joined.
bool sessions_ended() {
  const bool ended = eventually([] { return ssh::live_session_threads() == 0; });
  ssh::shutdown_all_sessions();
  return ended;
}

std::string mysql_greeting(const std::string& version) {
  std::string payload = "\x0A" + version + std::string(1, '\0') + std::string(20, 'x');
  std::string header(4, '\0');
  header[0] = static_cast<char>(payload.size());
  return header + payload;
}

struct Fakes {
  const char* name;
  std::vector<std::pair<uint16_t, Script>> listening;
  const char* expected;  // the JSON answer
};

std::vector<Fakes> fake_sets() {
  return {
      {"every engine recognised",
       {{5432, {read_bytes(8), send("S")}},
        {3306, {send(mysql_greeting("10.11.6-MariaDB"))}},
        {6379, {read_bytes(6), send("+PONG\r\n")}},
        {8123, {read_until("\r\n\r\n"), send("HTTP/1.1 200 OK\r\n\r\nOk.\n"), close_now()}}},
       R"j([{"engine":"mysql","port":3306,"detail":"MySQL/MariaDB 10.11.6-MariaDB","confirmed":true},)j"
       R"j({"engine":"postgres","port":5432,"detail":"PostgreSQL (SSL supported)","confirmed":true},)j"
       R"j({"engine":"redis","port":6379,"detail":"Redis/Valkey","confirmed":true},)j"
       R"j({"engine":"clickhouse","port":8123,"detail":"ClickHouse (HTTP interface)","confirmed":true}])j"},
      {"unrecognised, closing, silent and closed ports",
       {{5432, {read_bytes(8), send("E")}},
        {27017, {close_now()}},
        {6379, {}},
        {8123, {read_until("\r\n\r\n"), send("HTTP/1.1 404 Not Found\r\n\r\n"), close_now()}}},
       R"j([{"engine":"postgres","port":5432,"detail":"port is open","confirmed":false},)j"
       R"j({"engine":"clickhouse","port":8123,"detail":"port is open","confirmed":false},)j"
       R"j({"engine":"mongodb","port":27017,"detail":"port is open","confirmed":false}])j"},
      {"nothing listening", {}, "[]"},
  };
}

class DiscoverySshTest : public CommandFixture {
 protected:
  // Descriptors are counted from a state without finished connections of earlier cases.
  DiscoverySshTest() { ssh::shutdown_all_sessions(); }

  // The test sshd's host key recorded in a private HOME, as the user would have it.
  void trust(const ssh::testing::SshServer& srv) {
    home_.write_known_hosts(ssh::testing::known_hosts_line(srv, srv.port, "host_ed25519.pub"));
  }

  static Json ssh_target(const ssh::testing::SshServer& srv, Json auth = {{"kind", "password"}}) {
    return {{"host", srv.host}, {"port", srv.port}, {"username", srv.user}, {"auth", auth}};
  }

  ssh::testing::TempHome home_;
};

TEST_F(DiscoverySshTest, FakesReachedThroughSshdGiveWhatADirectCallGives) {
  QV_REQUIRE_SSHD(srv);
  trust(srv);
  int group = 0;
  for (auto& set : fake_sets()) {
    SCOPED_TRACE(set.name);
    const std::string host = loopback(4, ++group);
    const int fds_before = open_fd_count();
    {
      std::vector<std::unique_ptr<FakeService>> fakes;
      for (auto& [port, script] : set.listening)
        fakes.push_back(std::make_unique<FakeService>(host, port, script));
      auto direct = call("discover_services",
                         Json{{"targetHost", host}, {"ssh", nullptr}, {"sshSecret", nullptr}});
      ASSERT_TRUE(direct.ok) << direct.text;
      EXPECT_EQ(direct.text, set.expected);
      std::vector<int> direct_accepts;
      for (auto& f : fakes) direct_accepts.push_back(f->accepted());

      auto through =
          call("discover_services",
               Json{{"targetHost", host}, {"ssh", ssh_target(srv)}, {"sshSecret", srv.password}});
      ASSERT_TRUE(through.ok) << through.text;
      EXPECT_EQ(through.text, set.expected);
      // Each fake was probed once more: through a channel, not skipped.
      for (size_t i = 0; i < fakes.size(); ++i) {
        EXPECT_EQ(fakes[i]->accepted(), direct_accepts[i] + 1) << set.listening[i].first;
      }
    }
    // The session ends after its last probe: its thread, its channels' sockets and its own.
    EXPECT_TRUE(sessions_ended());
    EXPECT_TRUE(eventually([&] { return open_fd_count() == fds_before; }))
        << open_fd_count() << " descriptors, " << fds_before << " before";
  }
}

TEST_F(DiscoverySshTest, LoginFailuresAnswerTheLoginErrorAndProbeNothing) {
  QV_REQUIRE_SSHD(srv);
  trust(srv);
  const std::string absent_key = (home_.ssh_dir() / "absent").string();
  // A key that never delivers must not hold the command.
  const std::string fifo_key = (home_.ssh_dir() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo_key.c_str(), 0600), 0);
  struct Case {
    const char* name;
    Json auth;
    std::optional<Json> secret;  // nullopt: the key is left out
    std::string message;         // all of code auth
    bool blank_target = false;   // the login is tried even for a host that cannot be probed
  } cases[] = {
      {"wrong password",
       {{"kind", "password"}},
       srv.password + "x",
       "SSH password authentication was rejected by the server."},
      // An empty secret is tried as a password; a null or missing one never reaches the server.
      {"empty secret",
       {{"kind", "password"}},
       "",
       "SSH password authentication was rejected by the server."},
      {"null secret", {{"kind", "password"}}, Json(nullptr), "SSH password was not provided."},
      {"no secret", {{"kind", "password"}}, std::nullopt, "SSH password was not provided."},
      {"missing key file",
       {{"kind", "private_key"}, {"path", absent_key}},
       std::nullopt,
       "Could not load SSH private key '" + absent_key + "': no such file"},
      {"a key that is a FIFO",
       {{"kind", "private_key"}, {"path", fifo_key}},
       std::nullopt,
       "Could not load SSH private key '" + fifo_key + "': it is not a regular file"},
      {"blank target host",
       {{"kind", "password"}},
       srv.password + "x",
       "SSH password authentication was rejected by the server.",
       true},
  };
  const std::string host = loopback(4, 10);
  FakeService pg(host, 5432, {read_bytes(8), send("S")});
  FakeService redis(host, 6379, {read_bytes(6), send("+PONG\r\n")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fds_before = open_fd_count();
    Json args{{"targetHost", c.blank_target ? std::string() : host},
              {"ssh", ssh_target(srv, c.auth)}};
    if (c.secret) args["sshSecret"] = *c.secret;
    auto a = call("discover_services", args);
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(a.value.is_object()) << a.text;
    EXPECT_EQ(a.value["code"], "auth");
    EXPECT_EQ(a.value["message"], c.message);
    EXPECT_EQ(pg.accepted(), 0);
    EXPECT_EQ(redis.accepted(), 0);
    EXPECT_TRUE(sessions_ended());
    EXPECT_TRUE(eventually([&] { return open_fd_count() == fds_before; }));
  }
}

TEST_F(DiscoverySshTest, ABlankTargetAfterAGoodLoginFindsNothing) {
  QV_REQUIRE_SSHD(srv);
  trust(srv);
  auto a = call("discover_services",
                Json{{"targetHost", ""}, {"ssh", ssh_target(srv)}, {"sshSecret", srv.password}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value, Json::array());
  EXPECT_TRUE(sessions_ended());
}

TEST_F(DiscoverySshTest, UnknownHostKeyIsTheLoginError) {
  QV_REQUIRE_SSHD(srv);  // no known_hosts in this HOME
  const std::string host = loopback(4, 11);
  FakeService pg(host, 5432, {read_bytes(8), send("S")});
  auto a = call("discover_services",
                Json{{"targetHost", host}, {"ssh", ssh_target(srv)}, {"sshSecret", srv.password}});
  EXPECT_FALSE(a.ok);
  ASSERT_TRUE(a.value.is_object()) << a.text;
  EXPECT_EQ(a.value["code"], "auth");
  EXPECT_TRUE(a.value["message"].get<std::string>().starts_with(
      "No known_hosts entry for 127.0.0.1:" + std::to_string(srv.port) +
      " (offered key fingerprint SHA256:"))
      << a.text;
  EXPECT_EQ(pg.accepted(), 0);
}

// The probe set on a session that stays up: every channel it opened is closed when it answers.
TEST_F(DiscoverySshTest, ProbeChannelsAreClosedWhileTheSessionLives) {
  QV_REQUIRE_SSHD(srv);
  trust(srv);
  const std::string host = loopback(4, 12);
  FakeService pg(host, 5432, {read_bytes(8), send("N")});
  FakeService redis(host, 6379, {});  // cut off by the time limit
  FakeService mongo(host, 27017, {close_now()});
  const int fds_initial = open_fd_count();
  {
    runtime::BlockingPool pool;
    auto session =
        ssh::SshSession::connect(ssh::testing::password_config(srv), ssh::Secret(srv.password));
    ASSERT_TRUE(session.has_value()) << session.error().message();
    const int fds_with_session = open_fd_count();
    auto opened = std::make_shared<std::atomic<int>>(0);
    auto channels = ssh_channel_opener(*session);
    auto counting = std::make_shared<const discovery::SshChannelOpener>(
        [channels, opened](const std::string& h, uint16_t port) {
          ++*opened;
          return (*channels)(h, port);
        });
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      const auto found = discovery::discover(
          host, counting, [&pool](std::function<void()> job) { return pool.post(std::move(job)); });
      ASSERT_EQ(found.size(), 2u);
      EXPECT_EQ(found[0].detail, "PostgreSQL (SSL not offered)");
      EXPECT_EQ(found[1].port, 27017);
      EXPECT_EQ(opened->load(), 5 * round);
      EXPECT_TRUE(eventually([&] { return open_fd_count() == fds_with_session; }))
          << open_fd_count() << " descriptors, " << fds_with_session << " with the session";
      EXPECT_EQ(session->session_channels(), 0);
      EXPECT_TRUE(session->is_alive());
    }
    EXPECT_EQ(counting.use_count(), 1);
  }
  EXPECT_TRUE(sessions_ended());
  EXPECT_TRUE(eventually([&] { return open_fd_count() == fds_initial; }))
      << open_fd_count() << " descriptors, " << fds_initial << " before";
}

}  // namespace
}  // namespace quorvane::commands::testing
