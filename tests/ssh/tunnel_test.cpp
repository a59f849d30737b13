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
  int fd = testing::connect_loopback(t->local_port());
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
  int fd = testing::connect_loopback(port);
  ASSERT_GE(fd, 0);
  testing::send_all(fd, "before ");
  char buf[7];
  ASSERT_EQ(recv(fd, buf, sizeof buf, MSG_WAITALL), 7);
  t.reset();
  // The listener closes at once, but asynchronously: wait until it is gone.
  int refused = -1;
  for (int i = 0; i < 500 && refused < 0; ++i) {
    int probe = testing::connect_loopback(port);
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
    int fd = testing::connect_loopback(port);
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
         quorvane::testing::env("QV_PG_DB"), metadata::SslMode::Disable, std::nullopt},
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
         quorvane::testing::env("QV_MARIADB_DB"), metadata::SslMode::Disable, std::nullopt},
        options);
    ASSERT_TRUE(c.has_value()) << c.error().display();
    auto d = c->test_connection();
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->success);
  }
}

}  // namespace
}  // namespace quorvane::ssh
