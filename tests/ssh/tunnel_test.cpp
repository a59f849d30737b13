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
#include "support/loopback_proxy.h"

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

// A restarted SSH server cuts the tunnel's connection: the tunnel knows and says why; a local
// connection while the server is down is closed with the reason kept; once the server is back,
// the next local connection opens a new SSH connection (its host key checked again) and goes
// through on the same port.
TEST_F(TunnelTest, ARestartedSshServerIsReconnectedOnTheNextUse) {
  testing::PrivateSshd sshd(srv);
  ASSERT_TRUE(sshd.start()) << "see " << (sshd.dir() / "sshd.log");
  const std::string trusted = testing::known_hosts_line(srv, sshd.port(), "host_ed25519.pub");
  home->write_known_hosts(trusted);
  testing::EchoServer echo;
  const auto config = testing::key_config(srv, sshd.port(), srv.user, srv.keys / "id_ed25519");
  auto t = open_tunnel(config, std::nullopt, {ForwardTarget::Tcp{"127.0.0.1", echo.port()}});
  ASSERT_TRUE(t.has_value()) << t.error().message();
  auto tunnel = *t;
  EXPECT_EQ(testing::round_trip(tunnel->local_port(), "before"), "before");
  EXPECT_TRUE(tunnel->alive());

  sshd.stop();
  ASSERT_TRUE(eventually([&] { return !tunnel->alive(); }));
  const std::string endpoint = "127.0.0.1:" + std::to_string(sshd.port());
  auto ended = tunnel->failure();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code(), ErrorCode::Connection);
  EXPECT_TRUE(ended->message().starts_with("the SSH connection to " + endpoint + " ended: "))
      << ended->message();

  // Down: the connection is taken and closed, and the tunnel says why.
  EXPECT_EQ(testing::round_trip(tunnel->local_port(), "while down"), "");
  auto unreachable = tunnel->failure();
  ASSERT_TRUE(unreachable.has_value());
  EXPECT_TRUE(unreachable->message().starts_with("Could not reach SSH host " + endpoint + ": "))
      << unreachable->message();
  EXPECT_FALSE(tunnel->alive());

  // Back, but another key is trusted for it now: refused, as a first connection would be.
  ASSERT_TRUE(sshd.start());
  testing::SshServer stranger = srv;
  stranger.host_keys = srv.keys;  // a user key of the same type stands in for another host's
  home->write_known_hosts(testing::known_hosts_line(stranger, sshd.port(), "stranger_1.pub"));
  EXPECT_EQ(testing::round_trip(tunnel->local_port(), "changed key"), "");
  auto changed = tunnel->failure();
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->code(), ErrorCode::Auth);
  EXPECT_TRUE(
      changed->message().starts_with("The SSH host key offered by " + endpoint + " does NOT match"))
      << changed->message();

  home->write_known_hosts(trusted);
  EXPECT_EQ(testing::round_trip(tunnel->local_port(), "after"), "after");
  EXPECT_TRUE(tunnel->alive());
  EXPECT_EQ(tunnel->failure(), std::nullopt);
}

// The TCP stream under the tunnel's SSH connection goes half-open (a proxy that stops
// forwarding: nothing is refused, nothing arrives). The keep-alives go unanswered, so the
// connection ends as lost, with the connection forwarded over it; once the network is back,
// the next local connection goes through a new one. A quiet but healthy server answers them
// and is kept.
TEST_F(TunnelTest, AHalfOpenSshStreamIsNoticedAndReplaced) {
  quorvane::testing::LoopbackProxy proxy(srv.port);
  home->write_known_hosts(testing::known_hosts_line(srv, proxy.port(), "host_ed25519.pub"));
  testing::EchoServer echo;
  const KeepAlive quick{std::chrono::milliseconds(300), 4};
  auto t = open_tunnel(testing::key_config(srv, proxy.port(), srv.user, srv.keys / "id_ed25519"),
                       std::nullopt, {ForwardTarget::Tcp{"127.0.0.1", echo.port()}}, quick);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  auto tunnel = *t;
  EXPECT_EQ(testing::round_trip(tunnel->local_port(), "first"), "first");
  // Quiet for many keep-alive periods, the connection stays: the server answers them.
  std::this_thread::sleep_for(quick.interval * quick.count * 2);
  EXPECT_TRUE(tunnel->alive());
  EXPECT_EQ(testing::round_trip(tunnel->local_port(), "still"), "still");
  EXPECT_EQ(proxy.connections(), 1);

  const int held = quorvane::testing::connect_loopback(tunnel->local_port());
  ASSERT_GE(held, 0);
  testing::send_all(held, "x");
  char echoed;
  ASSERT_EQ(recv(held, &echoed, 1, MSG_WAITALL), 1);
  proxy.freeze();
  ASSERT_TRUE(eventually([&] { return !tunnel->alive(); }));
  auto failure = tunnel->failure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message(), "the SSH connection to 127.0.0.1:" + std::to_string(proxy.port()) +
                                    " ended: the SSH server stopped answering (nothing for 1.2 "
                                    "seconds)");
  EXPECT_EQ(testing::read_all(held), "");  // the forwarded connection was closed with it
  close(held);

  proxy.thaw();
  EXPECT_EQ(testing::round_trip(tunnel->local_port(), "again"), "again");
  EXPECT_TRUE(tunnel->alive());
  EXPECT_EQ(proxy.connections(), 2);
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

// The same end to end with PostgreSQL: the run under way when the stream went half-open ends
// (its time-out, or its connection lost with the SSH connection), and once the keep-alives
// have noticed, the next run goes through; before, it waited its full time-out, as did every
// later one, until the user disconnected.
TEST_F(TunnelTest, APostgresRunAfterAHalfOpenStreamGoesThrough) {
  QV_REQUIRE_ENV(pg_port, "QV_PG_PORT");
  quorvane::testing::LoopbackProxy proxy(srv.port);
  home->write_known_hosts(testing::known_hosts_line(srv, proxy.port(), "host_ed25519.pub"));
  const KeepAlive quick{std::chrono::milliseconds(300), 4};
  auto t = open_tunnel(
      testing::key_config(srv, proxy.port(), srv.user, srv.keys / "id_ed25519"), std::nullopt,
      {ForwardTarget::Tcp{"127.0.0.1", static_cast<uint16_t>(std::stoi(pg_port))}}, quick);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  connectors::ConnectOptions options;
  options.password = quorvane::testing::env("QV_PG_PASSWORD");
  auto pg = connectors::postgres::PostgresConnector::connect(
      {"127.0.0.1", (*t)->local_port(), quorvane::testing::env("QV_PG_USER").value_or("qv"),
       quorvane::testing::env("QV_PG_DB"), quorvane::SslMode::Disable, std::nullopt},
      options);
  ASSERT_TRUE(pg.has_value()) << pg.error().display();
  runtime::CancellationToken none;
  auto run = [&](const std::string& sql) {
    return pg->execute(connectors::ExecuteRequest{sql, std::nullopt, 0, 2000}, none);
  };
  ASSERT_TRUE(run("SELECT 1").has_value());

  proxy.freeze();
  auto stuck = run("SELECT 2");
  ASSERT_FALSE(stuck.has_value());
  // Its time-out, or the lost connection when the keep-alives noticed first.
  EXPECT_TRUE(stuck.error().kind() == connectors::ConnectorError::Kind::Timeout ||
              stuck.error().lost())
      << stuck.error().display();
  ASSERT_TRUE(eventually([&] { return !(*t)->alive(); }));
  proxy.thaw();
  auto next = run("SELECT 3 AS n");
  ASSERT_TRUE(next.has_value()) << next.error().display();
  ASSERT_EQ(next->rows.size(), 1u);
  EXPECT_TRUE((*t)->alive());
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
