// Local forwards through the real sshd to loopback services.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "connectors/mysql/mysql_connector.h"
#include "connectors/postgres/postgres_connector.h"
#include "ssh/session.h"
#include "ssh/tunnel.h"
#include "ssh_fixture.h"

namespace quorvane::ssh {
namespace {

using testing::SshServer;
using testing::TempHome;

struct TunnelTest : ::testing::Test {
  void SetUp() override {
    auto s = testing::ssh_server();
    if (!s) {
      if (quorvane::testing::running_in_ci()) FAIL() << "the test sshd is not running";
      GTEST_SKIP() << "QV_SSH_PORT is not set";
    }
    srv = *s;
    home.emplace();
    home->write_known_hosts(testing::known_hosts_line(srv, srv.port, "host_ed25519.pub"));
  }
  std::shared_ptr<SshTunnelHandle> open(ForwardTarget target) {
    auto t = open_tunnel(testing::key_config(srv, srv.port, srv.user, srv.keys / "id_ed25519"),
                         std::nullopt, std::move(target));
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
    return t ? *t : nullptr;
  }
  SshServer srv;
  std::optional<TempHome> home;
};

TEST_F(TunnelTest, TcpEcho) {
  testing::EchoServer echo;
  auto t = open({ForwardTarget::Tcp{"127.0.0.1", echo.port()}});
  ASSERT_TRUE(t);
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  struct Case {
    const char* name;
    std::string data;
  };
  for (const auto& c : {Case{"small", "hello"}, Case{"empty", ""}, Case{"3 MiB", big}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::round_trip(t->local_port(), c.data), c.data);
  }
}

TEST_F(TunnelTest, NothingListeningAcceptsThenCloses) {
  uint16_t dead_port;
  {
    testing::EchoServer gone;
    dead_port = gone.port();
  }
  auto t = open({ForwardTarget::Tcp{"127.0.0.1", dead_port}});
  ASSERT_TRUE(t);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(testing::round_trip(t->local_port(), "ping"), "");
  EXPECT_EQ(testing::round_trip(t->local_port(), ""), "");
}

TEST_F(TunnelTest, HalfCloseKeepsTheAnswer) {
  testing::EchoServer echo;
  auto t = open({ForwardTarget::Tcp{"127.0.0.1", echo.port()}});
  ASSERT_TRUE(t);
  int fd = quorvane::testing::connect_loopback(t->local_port());
  ASSERT_GE(fd, 0);
  testing::send_all(fd, "first ");
  testing::send_all(fd, "second");
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(testing::read_all(fd), "first second");
  close(fd);
}

TEST_F(TunnelTest, ReleasedHandleRefusesNewConnectionsWhileOpenOnesGoOn) {
  testing::EchoServer echo;
  auto t = open({ForwardTarget::Tcp{"127.0.0.1", echo.port()}});
  ASSERT_TRUE(t);
  const uint16_t port = t->local_port();
  int fd = quorvane::testing::connect_loopback(port);
  ASSERT_GE(fd, 0);
  testing::send_all(fd, "before ");
  char buf[7];
  ASSERT_EQ(recv(fd, buf, sizeof buf, MSG_WAITALL), 7);
  t.reset();
  // The listener closes at once, but asynchronously: wait until it is gone.
  int refused = -1;
  for (int i = 0; i < 500 && refused < 0; ++i) {
    int probe = quorvane::testing::connect_loopback(port);
    if (probe < 0)
      refused = 1;
    else {
      close(probe);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(refused, 1);
  testing::send_all(fd, "after");
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(testing::read_all(fd), "after");
  close(fd);
}

TEST_F(TunnelTest, TwoTunnelsTwoPorts) {
  testing::EchoServer echo;
  auto a = open({ForwardTarget::Tcp{"127.0.0.1", echo.port()}});
  auto b = open({ForwardTarget::Tcp{"127.0.0.1", echo.port()}});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->local_port(), b->local_port());
  EXPECT_EQ(testing::round_trip(a->local_port(), "a"), "a");
  EXPECT_EQ(testing::round_trip(b->local_port(), "b"), "b");
}

TEST_F(TunnelTest, ConnectionFromAnotherUidIsClosed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as nobody";
  testing::EchoServer echo;
  auto t = open({ForwardTarget::Tcp{"127.0.0.1", echo.port()}});
  ASSERT_TRUE(t);
  const uint16_t port = t->local_port();
  pid_t child = fork();
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    int fd = quorvane::testing::connect_loopback(port);
    if (fd < 0) _exit(4);
    testing::send_all(fd, "intruder");
    shutdown(fd, SHUT_WR);
    char buf[16];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    _exit(n == 0 || n < 0 ? 0 : 1);  // closed without an answer
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing::round_trip(port, "owner"), "owner");
}

TEST_F(TunnelTest, ListenerIsOnIpv4LoopbackOnly) {
  testing::EchoServer echo;
  auto t = open({ForwardTarget::Tcp{"127.0.0.1", echo.port()}});
  ASSERT_TRUE(t);
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(t->local_port());
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
}

TEST_F(TunnelTest, UnixSocketOfTheLoginUser) {
  // The login user cannot enter the service's 0700 folder: the server refuses the channel,
  // so the local connection closes without an answer.
  auto t = open({ForwardTarget::UnixSocket{srv.svc_socket}});
  ASSERT_TRUE(t);
  EXPECT_EQ(testing::round_trip(t->local_port(), "ping"), "");
}

// Waits (bounded) until `done` holds; false when it never did.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The forward's own failure is what a client whose connection was cut can be told.
TEST_F(TunnelTest, AForwardThatCannotReachItsEndSaysWhy) {
  uint16_t dead_port;
  {
    testing::EchoServer gone;
    dead_port = gone.port();
  }
  testing::EchoServer echo;
  struct Case {
    const char* name;
    ForwardTarget target;
    std::string failure;  // prefix
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"closed remote port",
       {ForwardTarget::Tcp{"127.0.0.1", dead_port}},
       "could not open a channel to 127.0.0.1:" + std::to_string(dead_port) + ": ",
       ErrorCode::Connection},
      {"missing socket",
       {ForwardTarget::UnixSocket{"/nonexistent/db.sock"}},
       "could not open a channel to socket /nonexistent/db.sock: ",
       ErrorCode::Connection},
      {"an OS user name that would read as an option",
       {ForwardTarget::UnixSocketAsUser{"/run/x.sock", "-cid"}},
       "'-cid' isn't a valid OS user name.",
       ErrorCode::InvalidInput},
      {"sudo -n refused",
       {ForwardTarget::UnixSocketAsUser{"/run/x.sock", "root"}},
       "Could not switch to OS user 'root' for peer authentication: ",
       ErrorCode::Auth},
      {"socat missing for the user",
       {ForwardTarget::UnixSocketAsUser{srv.svc_socket, srv.nosocat_user}},
       "`socat` was not found on the SSH host for user '" + srv.nosocat_user + "'.",
       ErrorCode::Auth},
      {"missing socket as another user",
       {ForwardTarget::UnixSocketAsUser{"/nonexistent/db.sock", srv.svc_user}},
       "the peer-auth relay on the SSH host failed: ",
       ErrorCode::Connection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (srv.svc_user.empty() &&
        std::holds_alternative<ForwardTarget::UnixSocketAsUser>(c.target.value)) {
      continue;  // no relay fixtures
    }
    auto t = open(c.target);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->failure(), std::nullopt);
    // The local connection is cut, and by then the cause is known.
    EXPECT_EQ(testing::round_trip(t->local_port(), "ping"), "");
    auto failure = t->failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->message().starts_with(c.failure)) << failure->message();
    EXPECT_EQ(failure->code(), c.code) << failure->message();
    EXPECT_TRUE(t->alive());
  }
  // A connection that opens clears the failure.
  auto t = open({ForwardTarget::Tcp{"127.0.0.1", echo.port()}});
  ASSERT_TRUE(t);
  EXPECT_EQ(testing::round_trip(t->local_port(), "ok"), "ok");
  EXPECT_EQ(t->failure(), std::nullopt);
}

// A restarted SSH server cuts the tunnel's connection: the tunnel knows, refuses new local
// connections at once, and a new tunnel works as soon as the server is back.
TEST_F(TunnelTest, ARestartedSshServerLeavesADeadTunnelThatSaysSo) {
  testing::PrivateSshd sshd(srv);
  ASSERT_TRUE(sshd.start()) << "see " << (sshd.dir() / "sshd.log");
  home->write_known_hosts(testing::known_hosts_line(srv, sshd.port(), "host_ed25519.pub"));
  testing::EchoServer echo;
  const auto config = testing::key_config(srv, sshd.port(), srv.user, srv.keys / "id_ed25519");
  const ForwardTarget target{ForwardTarget::Tcp{"127.0.0.1", echo.port()}};
  auto t = open_tunnel(config, std::nullopt, target);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  auto tunnel = *t;
  EXPECT_EQ(testing::round_trip(tunnel->local_port(), "before"), "before");
  EXPECT_TRUE(tunnel->alive());

  sshd.stop();
  ASSERT_TRUE(eventually([&] { return !tunnel->alive(); }));
  auto failure = tunnel->failure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code(), ErrorCode::Connection);
  EXPECT_TRUE(failure->message().starts_with(
      "the SSH connection to 127.0.0.1:" + std::to_string(sshd.port()) + " ended: "))
      << failure->message();
  EXPECT_EQ(quorvane::testing::connect_loopback(tunnel->local_port()), -1);

  ASSERT_TRUE(sshd.start());
  auto again = open_tunnel(config, std::nullopt, target);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(testing::round_trip((*again)->local_port(), "after"), "after");
  EXPECT_FALSE(tunnel->alive());
}

// A server at its MaxStartups limit drops new connections before its banner: tried again a
// few times, then reported as such.
TEST_F(TunnelTest, ConnectionsDroppedByMaxStartups) {
  testing::PrivateSshd sshd(srv, "MaxStartups 1");
  ASSERT_TRUE(sshd.start()) << "see " << (sshd.dir() / "sshd.log");
  home->write_known_hosts(testing::known_hosts_line(srv, sshd.port(), "host_ed25519.pub"));
  const auto config = testing::key_config(srv, sshd.port(), srv.user, srv.keys / "id_ed25519");
  // One connection that never authenticates holds the only startup slot, once the server has
  // let go of the one that checked it was up (until then it says "Exceeded MaxStartups").
  int held = -1;
  ASSERT_TRUE(eventually([&] {
    if (held >= 0) close(held);
    held = quorvane::testing::connect_loopback(sshd.port());
    char banner[64] = {};
    return held >= 0 && recv(held, banner, sizeof banner - 1, 0) > 0 &&
           std::string_view(banner).starts_with("SSH-");
  }));
  auto refused = SshSession::connect(config, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::Connection);
  EXPECT_EQ(refused.error().message(),
            "Could not reach SSH host 127.0.0.1:" + std::to_string(sshd.port()) +
                ": the SSH server refused new connections (MaxStartups?)");
  close(held);
  auto s = SshSession::connect(config, std::nullopt);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
}

// Thirty tunnels opened at once against a server's default MaxStartups (10:30:100): the
// connections it drops are tried again, so every tunnel opens.
TEST_F(TunnelTest, ThirtyTunnelsAtOnce) {
  testing::PrivateSshd sshd(srv);
  ASSERT_TRUE(sshd.start()) << "see " << (sshd.dir() / "sshd.log");
  home->write_known_hosts(testing::known_hosts_line(srv, sshd.port(), "host_ed25519.pub"));
  testing::EchoServer echo;
  const auto config = testing::key_config(srv, sshd.port(), srv.user, srv.keys / "id_ed25519");
  std::vector<std::expected<std::shared_ptr<SshTunnelHandle>, AppError>> opened(30);
  {
    std::vector<std::jthread> openers;
    for (auto& slot : opened) {
      openers.emplace_back([&] {
        slot = open_tunnel(config, std::nullopt, {ForwardTarget::Tcp{"127.0.0.1", echo.port()}});
      });
    }
  }
  for (auto& t : opened) {
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(testing::round_trip((*t)->local_port(), "x"), "x")
        << ((*t)->failure() ? (*t)->failure()->message() : "no failure recorded");
  }
}

TEST_F(TunnelTest, PostgresAndMariaDbThroughTheTunnel) {
  QV_REQUIRE_ENV(pg_port, "QV_PG_PORT");
  QV_REQUIRE_ENV(my_port, "QV_MARIADB_PORT");
  auto pg = open({ForwardTarget::Tcp{"127.0.0.1", static_cast<uint16_t>(std::stoi(pg_port))}});
  auto my = open({ForwardTarget::Tcp{"127.0.0.1", static_cast<uint16_t>(std::stoi(my_port))}});
  ASSERT_TRUE(pg && my);
  {
    connectors::ConnectOptions options;
    options.password = quorvane::testing::env("QV_PG_PASSWORD");
    auto c = connectors::postgres::PostgresConnector::connect(
        {"127.0.0.1", pg->local_port(), quorvane::testing::env("QV_PG_USER").value_or("qv"),
         quorvane::testing::env("QV_PG_DB"), quorvane::SslMode::Disable, std::nullopt},
        options);
    ASSERT_TRUE(c.has_value()) << c.error().display();
    auto d = c->test_connection();
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->success);
  }
  {
    connectors::ConnectOptions options;
    options.password = quorvane::testing::env("QV_MARIADB_PASSWORD");
    auto c = connectors::mysql::MySqlConnector::connect(
        {"127.0.0.1", my->local_port(), quorvane::testing::env("QV_MARIADB_USER").value_or("qv"),
         quorvane::testing::env("QV_MARIADB_DB"), quorvane::SslMode::Disable, std::nullopt},
        options);
    ASSERT_TRUE(c.has_value()) << c.error().display();
    auto d = c->test_connection();
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->success);
  }
}

}  // namespace
}  // namespace quorvane::ssh
