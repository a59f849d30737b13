// The commands with SSH against the real sshd, PostgreSQL and MariaDB of scripts/test-services:
// testing a saved host, connecting profiles through a tunnel and running a query, and what a
// reconnect or a disconnect leaves behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>

#include "command_fixture.h"
#include "ssh/session.h"
#include "ssh/ssh_fixture.h"
#include "ssh/tunnel.h"

namespace quorvane::commands::testing {
namespace {

using ssh::testing::SshServer;

// Whether something accepts TCP connections on 127.0.0.1:port.
bool listening(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Waits (bounded, generously) for a condition that follows from a release on another thread.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

class SshCommandsTest : public CommandFixture {
 protected:
  void SetUp() override {
    auto s = ssh::testing::ssh_server();
    if (!s) {
      if (quorvane::testing::running_in_ci()) FAIL() << "the test sshd is not running";
      GTEST_SKIP() << "QV_SSH_PORT is not set (start scripts/test-services)";
    }
    srv_ = *s;
    home_.emplace();
    home_->write_known_hosts(ssh::testing::known_hosts_line(srv_, srv_.port, "host_ed25519.pub"));
    after_build_ = [this](const BuiltConnector& b) {
      std::lock_guard lock(ports_mutex_);
      last_port_ = b.tunnel
                       ? std::static_pointer_cast<const ssh::SshTunnelHandle>(b.tunnel->forward)
                             ->local_port()
                       : 0;
    };
  }
  void TearDown() override {
    // Let the connectors and tunnels go before the session threads are counted.
    for (const auto& id : state_->connected_ids()) call("disconnect_connection", Json{{"id", id}});
    EXPECT_TRUE(eventually([] { return ssh::live_session_threads() == 0; }));
  }

  uint16_t last_tunnel_port() {
    std::lock_guard lock(ports_mutex_);
    return last_port_;
  }

  Json saved_host(const std::string& id) const {
    return Json{{"id", id},
                {"name", "bastion"},
                {"host", srv_.host},
                {"port", srv_.port},
                {"username", srv_.user},
                {"auth", {{"kind", "password"}}},
                {"createdAt", "2024-01-01T00:00:00Z"},
                {"updatedAt", "2024-01-01T00:00:00Z"}};
  }

  Json tunnel(const Json& saved_host_id) const {
    return Json{{"enabled", true},
                {"host", srv_.host},
                {"port", srv_.port},
                {"username", srv_.user},
                {"auth", {{"kind", "password"}}},
                {"savedHostId", saved_host_id}};
  }

  Json server_profile(const std::string& id, const std::string& engine, const std::string& port,
                      const std::string& user, const std::string& db) {
    Json p = sqlite_profile(id, "unused.db");
    p["target"] = Json{{"engine", engine},   {"host", "127.0.0.1"}, {"port", std::stoi(port)},
                       {"username", user},   {"database", db},      {"sslMode", "prefer"},
                       {"peerAuth", nullptr}};
    return p;
  }

  // Saves the host with its password and a profile that tunnels through it, connects, runs a
  // query, then reconnects without the tunnel and disconnects.
  void connect_through_tunnel_and_run(Json profile, const std::string& password) {
    ASSERT_TRUE(
        call("save_ssh_host", Json{{"host", saved_host("bastion")}, {"secret", srv_.password}}).ok);
    profile["sshTunnel"] = tunnel("bastion");
    auto saved =
        call("save_connection", Json{{"profile", profile}, {"secret", {{"password", password}}}});
    ASSERT_TRUE(saved.ok) << saved.text;
    const std::string id = profile["id"];

    auto tested =
        call("test_connection", Json{{"profile", profile}, {"secret", {{"password", password}}}});
    EXPECT_EQ(tested.value["success"], true) << tested.text;
    const uint16_t tested_port = last_tunnel_port();
    ASSERT_NE(tested_port, 0);
    EXPECT_TRUE(eventually([&] { return !listening(tested_port); }))
        << "the test's tunnel still listens";

    auto connected = call("connect_connection", Json{{"id", id}});
    ASSERT_TRUE(connected.ok) << connected.text;
    const uint16_t port = last_tunnel_port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(state_->has_tunnel(id));
    EXPECT_TRUE(listening(port));

    auto ran = run(id, "SELECT 41 + 1 AS answer");
    ASSERT_TRUE(ran.ok) << ran.text;
    EXPECT_EQ(ran.value["result"]["rows"], Json::parse(R"([[{"t":"Int","v":42}]])"));

    // Reconnecting the profile without its tunnel leaves no tunnel behind.
    profile["sshTunnel"] = nullptr;
    ASSERT_TRUE(call("save_connection", Json{{"profile", profile}, {"secret", nullptr}}).ok);
    auto direct = call("connect_connection", Json{{"id", id}});
    ASSERT_TRUE(direct.ok) << direct.text;
    EXPECT_FALSE(state_->has_tunnel(id));
    EXPECT_TRUE(eventually([&] { return !listening(port); })) << "the old tunnel still listens";
    ASSERT_TRUE(run(id, "SELECT 1").ok);

    // Connect through the tunnel again, then disconnect: the listener goes.
    profile["sshTunnel"] = tunnel("bastion");
    ASSERT_TRUE(call("save_connection", Json{{"profile", profile}, {"secret", nullptr}}).ok);
    ASSERT_TRUE(call("connect_connection", Json{{"id", id}}).ok);
    const uint16_t again = last_tunnel_port();
    ASSERT_TRUE(state_->has_tunnel(id));
    ASSERT_TRUE(call("disconnect_connection", Json{{"id", id}}).ok);
    EXPECT_FALSE(state_->has_tunnel(id));
    EXPECT_TRUE(eventually([&] { return !listening(again); })) << "the tunnel still listens";

    // The engine refuses the login through a working tunnel: its error, nothing stored, and
    // the tunnel opened for it is closed again.
    Json wrong = profile;
    wrong["id"] = id + "-wrong";
    ASSERT_TRUE(
        call("save_connection", Json{{"profile", wrong}, {"secret", {{"password", "nope"}}}}).ok);
    auto refused = call("connect_connection", Json{{"id", wrong["id"]}});
    EXPECT_EQ(refused.value["code"], "connection") << refused.text;
    EXPECT_FALSE(state_->has_tunnel(wrong["id"].get<std::string>()));
    EXPECT_FALSE(state_->is_connected(wrong["id"].get<std::string>()));
  }

  SshServer srv_;
  std::optional<ssh::testing::TempHome> home_;
  std::mutex ports_mutex_;
  uint16_t last_port_ = 0;  // guarded by ports_mutex_
};

TEST_F(SshCommandsTest, TestSshHost) {
  struct Case {
    const char* name;
    Json secret;
    bool success;
    std::string message;
  };
  const Case cases[] = {
      {"password", srv_.password, true,
       "Connected to " + srv_.host + ":" + std::to_string(srv_.port)},
      {"wrong password", "wrong", false, "SSH password authentication was rejected by the server."},
      {"no password", nullptr, false, "SSH password was not provided."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("test_ssh_host", Json{{"host", saved_host("h")}, {"secret", c.secret}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["success"], c.success) << r.text;
    EXPECT_EQ(r.value["message"], c.message);
    EXPECT_EQ(r.value["latencyMs"].is_number_unsigned(), c.success) << r.text;
    EXPECT_TRUE(r.value["serverVersion"].is_null());
  }
  // The test uses only the secret it is given, never a saved one.
  ASSERT_TRUE(call("save_ssh_host", Json{{"host", saved_host("h")}, {"secret", srv_.password}}).ok);
  auto r = call("test_ssh_host", Json{{"host", saved_host("h")}, {"secret", nullptr}});
  EXPECT_EQ(r.value["message"], "SSH password was not provided.") << r.text;
}

TEST_F(SshCommandsTest, PostgreSqlThroughATunnel) {
  QV_REQUIRE_ENV(port, "QV_PG_PORT");
  QV_REQUIRE_ENV(user, "QV_PG_USER");
  QV_REQUIRE_ENV(password, "QV_PG_PASSWORD");
  QV_REQUIRE_ENV(db, "QV_PG_DB");
  connect_through_tunnel_and_run(server_profile("pg", "postgres", port, user, db), password);
}

// Through a tunnel the run is judged by the functions of the server at its end: SQL given as
// text to ts_rewrite is refused on a read-only profile and asks on production.
TEST_F(SshCommandsTest, PostgreSqlThroughATunnelJudgesCallsByTheServersFunctions) {
  QV_REQUIRE_ENV(port, "QV_PG_PORT");
  QV_REQUIRE_ENV(user, "QV_PG_USER");
  QV_REQUIRE_ENV(password, "QV_PG_PASSWORD");
  QV_REQUIRE_ENV(db, "QV_PG_DB");
  ASSERT_TRUE(
      call("save_ssh_host", Json{{"host", saved_host("bastion")}, {"secret", srv_.password}}).ok);
  const std::string text =
      "SELECT ts_rewrite('a'::tsquery, 'SELECT ''a''::tsquery, ''b''::tsquery FROM (SELECT "
      "lo_create(0)) x')";
  for (const auto& [id, environment, read_only] :
       {std::tuple{"pg-ro", "local", true}, std::tuple{"pg-prod", "production", false}}) {
    SCOPED_TRACE(id);
    Json profile = server_profile(id, "postgres", port, user, db);
    profile["environment"] = environment;
    profile["readOnly"] = read_only;
    profile["sshTunnel"] = tunnel("bastion");
    ASSERT_TRUE(
        call("save_connection", Json{{"profile", profile}, {"secret", {{"password", password}}}})
            .ok);
    auto connected = call("connect_connection", Json{{"id", id}});
    ASSERT_TRUE(connected.ok && connected.value["success"] == true) << connected.text;
    ASSERT_TRUE(state_->has_tunnel(id));
    auto r = run(id, text);
    if (read_only) {
      ASSERT_FALSE(r.ok) << r.text;
      EXPECT_EQ(r.value["code"], "unsupported") << r.text;
    } else {
      ASSERT_TRUE(r.ok) << r.text;
      EXPECT_EQ(r.value["type"], "confirmationRequired") << r.text;
    }
    auto read = run(id, "SELECT lower('A') AS v");
    ASSERT_TRUE(read.ok) << read.text;
    EXPECT_EQ(read.value["type"], "completed") << read.text;
    ASSERT_TRUE(call("disconnect_connection", Json{{"id", id}}).ok);
  }
}

TEST_F(SshCommandsTest, MariaDbThroughATunnel) {
  QV_REQUIRE_ENV(port, "QV_MARIADB_PORT");
  QV_REQUIRE_ENV(user, "QV_MARIADB_USER");
  QV_REQUIRE_ENV(password, "QV_MARIADB_PASSWORD");
  QV_REQUIRE_ENV(db, "QV_MARIADB_DB");
  connect_through_tunnel_and_run(server_profile("my", "mysql", port, user, db), password);
}

TEST_F(SshCommandsTest, SshFailuresReachTheConnectCommandUnchanged) {
  QV_REQUIRE_ENV(port, "QV_PG_PORT");
  Json p = server_profile("pg", "postgres", port, "qv", "qvtest");
  p["sshTunnel"] = tunnel(nullptr);
  ASSERT_TRUE(call("save_connection", Json{{"profile", p}, {"secret", {{"password", "x"}}}}).ok);
  auto r = call("connect_connection", R"({"id":"pg"})");
  EXPECT_EQ(r.value["code"], "auth") << r.text;
  EXPECT_EQ(r.value["message"], "SSH password was not provided.");

  home_->write_known_hosts("");
  auto tested =
      call("test_connection",
           Json{{"profile", p}, {"secret", {{"password", "x"}, {"sshPassphrase", "pw"}}}});
  EXPECT_EQ(tested.value["success"], false) << tested.text;
  EXPECT_TRUE(tested.value["message"].get<std::string>().find("known") != std::string::npos ||
              tested.value["message"].get<std::string>().find("Known") != std::string::npos)
      << tested.text;
  EXPECT_FALSE(state_->has_tunnel("pg"));
}

// When the forward cannot reach its end on the SSH host, the connect says why, instead of the
// driver's "server closed the connection unexpectedly".
TEST_F(SshCommandsTest, AForwardFailureIsTheAnswerOfTheConnect) {
  QV_REQUIRE_ENV(pg_port, "QV_PG_PORT");
  uint16_t dead_port;
  {
    ssh::testing::EchoServer gone;
    dead_port = gone.port();
  }
  struct Case {
    const char* name;
    Json peer_auth;  // null: TCP to the dead port
    std::string code;
    std::string message;  // prefix
  };
  std::vector<Case> cases = {
      {"closed remote port", nullptr, "connection",
       "could not open a channel to 127.0.0.1:" + std::to_string(dead_port) + ": "},
      {"missing socket", Json{{"socketPath", "/nonexistent/.s.PGSQL.5432"}, {"osUser", nullptr}},
       "connection", "could not open a channel to socket /nonexistent/.s.PGSQL.5432: "},
  };
  if (!srv_.svc_user.empty()) {
    cases.push_back({"sudo -n refused", Json{{"socketPath", "/run/x"}, {"osUser", "root"}}, "auth",
                     "Could not switch to OS user 'root' for peer authentication: "});
    cases.push_back({"socat missing", Json{{"socketPath", "/run/x"}, {"osUser", srv_.nosocat_user}},
                     "auth", "`socat` was not found on the SSH host for user '"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json p = server_profile("pg", "postgres", pg_port, "qv", "qvtest");
    if (c.peer_auth.is_null()) p["target"]["port"] = dead_port;
    p["target"]["peerAuth"] = c.peer_auth;
    p["sshTunnel"] = tunnel(nullptr);
    auto saved = call(
        "save_connection",
        Json{{"profile", p}, {"secret", {{"password", "x"}, {"sshPassphrase", srv_.password}}}});
    ASSERT_TRUE(saved.ok) << saved.text;
    auto r = call("connect_connection", R"({"id":"pg"})");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], c.code) << r.text;
    EXPECT_TRUE(r.value["message"].get<std::string>().starts_with(c.message)) << r.text;
    EXPECT_FALSE(state_->has_tunnel("pg"));
  }
  // A name that su or sudo would read as an option is refused when saved.
  Json p = server_profile("pg2", "postgres", pg_port, "qv", "qvtest");
  p["target"]["peerAuth"] = Json{{"socketPath", "/run/x"}, {"osUser", "-cid"}};
  p["sshTunnel"] = tunnel(nullptr);
  auto refused = call("save_connection", Json{{"profile", p}, {"secret", nullptr}});
  EXPECT_EQ(refused.value["code"], "invalid_input") << refused.text;
  EXPECT_EQ(refused.value["message"], "'-cid' isn't a valid OS user name.");
}

// The SSH server of an open tunnel comes back with another host key: the tunnel rightly
// refuses to reconnect, and the next statement says why, as a fresh connect does, instead of
// only that the connection was lost.
TEST_F(SshCommandsTest, AChangedHostKeyIsNamedByTheNextStatement) {
  QV_REQUIRE_ENV(port, "QV_PG_PORT");
  QV_REQUIRE_ENV(user, "QV_PG_USER");
  QV_REQUIRE_ENV(password, "QV_PG_PASSWORD");
  QV_REQUIRE_ENV(db, "QV_PG_DB");
  ssh::testing::PrivateSshd sshd(srv_);
  ASSERT_TRUE(sshd.start()) << "see " << (sshd.dir() / "sshd.log");
  home_->write_known_hosts(ssh::testing::known_hosts_line(srv_, sshd.port(), "host_ed25519.pub"));
  Json profile = server_profile("pg", "postgres", port, user, db);
  profile["sshTunnel"] = tunnel(nullptr);
  profile["sshTunnel"]["port"] = sshd.port();
  ASSERT_TRUE(call("save_connection",
                   Json{{"profile", profile},
                        {"secret", {{"password", password}, {"sshPassphrase", srv_.password}}}})
                  .ok);
  ASSERT_TRUE(call("connect_connection", R"({"id":"pg"})").ok);
  ASSERT_TRUE(run("pg", "SELECT 1").ok);

  sshd.stop();
  ASSERT_TRUE(sshd.use_another_host_key());
  ASSERT_TRUE(sshd.start()) << "see " << (sshd.dir() / "sshd.log");
  const std::string changed =
      "The SSH host key offered by 127.0.0.1:" + std::to_string(sshd.port()) +
      " does NOT match the one in your";
  const Answer next = run("pg", "SELECT 2");
  ASSERT_FALSE(next.ok) << next.text;
  EXPECT_NE(next.value["message"].get<std::string>().find(changed), std::string::npos) << next.text;
  // A fresh connect says the same.
  const Answer fresh = call("connect_connection", R"({"id":"pg"})");
  EXPECT_EQ(fresh.value["code"], "auth") << fresh.text;
  EXPECT_TRUE(fresh.value["message"].get<std::string>().starts_with(changed)) << fresh.text;
  ASSERT_TRUE(call("disconnect_connection", R"({"id":"pg"})").ok);
}

// Key files and logins that OpenSSH would not use are answered at once, never waited on.
TEST_F(SshCommandsTest, TestSshHostWithKeysThatMustNotBeUsed) {
  const auto fifo = home_->ssh_dir() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  home_->copy_key(srv_.keys / "id_ed25519", "open_key");
  std::filesystem::permissions(home_->ssh_dir() / "open_key",
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::owner_write |
                                   std::filesystem::perms::others_read);
  const std::string open_key = (home_->ssh_dir() / "open_key").string();
  struct Case {
    const char* name;
    Json host;
    std::string message;
  };
  Json fifo_host = saved_host("h");
  fifo_host["auth"] = {{"kind", "private_key"}, {"path", fifo.string()}};
  Json open_host = saved_host("h");
  open_host["auth"] = {{"kind", "private_key"}, {"path", open_key}};
  Json forged = saved_host("h");
  forged["username"] = "qvssh\r\nAccepted password for root";
  const Case cases[] = {
      {"a FIFO", fifo_host,
       "Could not load SSH private key '" + fifo.string() + "': it is not a regular file"},
      {"readable by others", open_host,
       "Could not load SSH private key '" + open_key +
           "': its permissions 0604 let other users read it (OpenSSH refuses such an "
           "unprotected key too); run `chmod 600 " +
           open_key + "` and try again"},
      {"a forged log line in the login", forged,
       "The SSH username can't contain control characters (line breaks, tabs and the like)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("test_ssh_host", Json{{"host", c.host}, {"secret", nullptr}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["success"], false);
    EXPECT_EQ(r.value["message"], c.message);
  }
  auto saved = call("save_ssh_host", Json{{"host", forged}, {"secret", nullptr}});
  EXPECT_EQ(saved.value["code"], "invalid_input") << saved.text;
}

}  // namespace
}  // namespace quorvane::commands::testing
