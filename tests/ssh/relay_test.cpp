// The Unix-socket relay as another OS user, through sudo (login qvssh) and su (login root).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include "ssh/session.h"
#include "ssh/tunnel.h"
#include "ssh_fixture.h"

namespace quorvane::ssh {
namespace {

using testing::SshServer;
using testing::TempHome;

// Runs SshSession and open_tunnel against the test sshd named by environment variables, relaying
// to a Unix socket that belongs to another OS user. SetUp skips the test when the server or the
// relay fixtures are absent, and fails it in CI when the server is missing. It then moves HOME to
// a temporary directory whose known_hosts trusts the host key on both the login port and the root
// port. login() picks the ordinary user on `port` or root on `root_port`. The tests cover round
// trips along both switching routes, the exact error for each refused user or path, results of
// remote commands, and many relayed connections open at once, including under a server's
// MaxSessions limit.
struct RelayTest : ::testing::Test {
  void SetUp() override {
    auto s = testing::ssh_server();
    if (!s) {
      if (quorvane::testing::running_in_ci()) FAIL() << "the test sshd is not running";
      GTEST_SKIP() << "QV_SSH_PORT is not set";
    }
    srv = *s;
    if (srv.svc_socket.empty()) GTEST_SKIP() << "no relay fixtures (test-services not run as root)";
    // Constructing TempHome points HOME at a fresh directory, so the known_hosts written next
    // lands there and not in the user's own.
    home.emplace();
    home->write_known_hosts(testing::known_hosts_line(srv, srv.port, "host_ed25519.pub") +
                            testing::known_hosts_line(srv, srv.root_port, "host_ed25519.pub"));
  }
  metadata::SshTunnelConfig login(bool as_root) const {
    return testing::key_config(srv, as_root ? srv.root_port : srv.port, as_root ? "root" : srv.user,
                               srv.keys / "id_ed25519");
  }
  SshServer srv;
  std::optional<TempHome> home;
};

// Shutting down the write side lets the echo see the end of input and close. read_all returns only
// when the peer closes, so without the shutdown this call would not return.
std::string echo_through(const net::UniqueFd& fd, std::string_view data) {
  testing::send_all(fd.get(), data);
  shutdown(fd.get(), SHUT_WR);
  return testing::read_all(fd.get());
}

TEST_F(RelayTest, SocketAsAnotherUser) {
  struct Case {
    const char* name;
    bool as_root;
  };
  // Case false logs in as srv.user on srv.port; case true logs in as "root" on srv.root_port. Both
  // then become svc_user.
  for (const auto& c :
       {Case{"sudo branch as the login user", false}, Case{"su branch as root", true}}) {
    SCOPED_TRACE(c.name);
    auto s = SshSession::connect(login(c.as_root), std::nullopt);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto fd = s->open_unix_socket_as(srv.svc_socket, srv.svc_user);
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    EXPECT_EQ(echo_through(*fd, "through the relay"), "through the relay");
  }
}

TEST_F(RelayTest, Refusals) {
  struct Case {
    const char* name;
    std::string path;
    std::string user;
    ErrorCode code;
    std::string message;  // a prefix when it ends in '*'
  };
  // The two Auth cases are refusals that report what happened on the SSH host. The four
  // InvalidInput cases reject a user name that looks like an option, a '#'-prefixed numeric sudo
  // user, a path containing a newline, and a path containing an embedded NUL. The explicit length
  // 8 keeps the NUL, which the const char* constructor alone would cut off.
  const std::vector<Case> cases = {
      {"user without a sudo rule", srv.svc_socket, "nobody", ErrorCode::Auth,
       "Could not switch to OS user 'nobody' for peer authentication: sudo: a password is "
       "required. This needs either root or passwordless sudo rights (`sudo -n`) to become "
       "'nobody' on the SSH host."},
      {"socat missing for the user", srv.svc_socket, srv.nosocat_user, ErrorCode::Auth,
       "`socat` was not found on the SSH host for user '" + srv.nosocat_user +
           "'. Install it there (e.g. `apt install socat` or `yum install socat`) to use peer "
           "authentication with an OS user other than the SSH login."},
      {"option-like user", srv.svc_socket, "-cecho INJECTED", ErrorCode::InvalidInput,
       "'-cecho INJECTED' isn't a valid OS user name."},
      {"numeric sudo user", srv.svc_socket, "#0", ErrorCode::InvalidInput,
       "'#0' isn't a valid OS user name."},
      {"control character in the path", "/tmp/a\nb", srv.svc_user, ErrorCode::InvalidInput,
       "A Unix socket path can't contain control characters."},
      {"NUL in the path", std::string("/tmp/a\0b", 8), srv.svc_user, ErrorCode::InvalidInput,
       "A NUL byte isn't valid in a Unix socket path."},
  };
  // One session serves every case, so each refusal has to leave the session usable for the next
  // one.
  auto s = SshSession::connect(login(false), std::nullopt);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = s->open_unix_socket_as(c.path, c.user);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().code(), c.code);
    EXPECT_EQ(fd.error().message(), c.message);
  }
}

TEST_F(RelayTest, RemoteCommands) {
  auto s = SshSession::connect(login(false), std::nullopt);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Exit status, stdout and stderr come back separately. The nonzero status 3 is still a
  // successful run.
  auto ok = s->run_to_completion("printf out; printf err >&2; exit 3");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->exit_status, 3u);
  EXPECT_EQ(ok->standard_output, "out");
  EXPECT_EQ(ok->standard_error, "err");
  // Killing the remote shell leaves no exit status, so the call fails with the channel-closed
  // error.
  auto killed = s->run_to_completion("kill -KILL $$");
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().message(), "the SSH channel closed before the remote command finished");
  // The octal escapes 377 and 376 are the bytes 0xFF and 0xFE, which are not valid UTF-8.
  auto invalid = s->run_to_completion("printf '\\377\\376'");
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(invalid->standard_output, "\xff\xfe");  // raw bytes; texts are made valid where used
}

TEST_F(RelayTest, TwelveConcurrentRelayedConnectionsThroughOneTunnel) {
  auto t = open_tunnel(login(false), std::nullopt,
                       {ForwardTarget::UnixSocketAsUser{srv.svc_socket, srv.svc_user}});
  ASSERT_TRUE(t.has_value()) << t.error().message();
  const uint16_t port = (*t)->local_port();
  std::vector<int> fds;
  // All twelve connections send before any reply is read, so the tunnel must carry them at the
  // same time.
  for (int i = 0; i < 12; ++i) {
    int fd = quorvane::testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    testing::send_all(fd, "hello " + std::to_string(i) + "\n");
    fds.push_back(fd);
  }
  // All twelve are open at once; each answers before any is closed.
  for (int i = 0; i < 12; ++i) {
    const std::string want = "hello " + std::to_string(i) + "\n";
    std::string got(want.size(), '\0');
    // MSG_WAITALL waits for exactly the expected length, so a short echo or an early close shows
    // up as a count mismatch.
    ASSERT_EQ(recv(fds[i], got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(want.size()))
        << "connection " << i;
    EXPECT_EQ(got, want);
  }
  for (int fd : fds) close(fd);
}

// A server that allows 3 sessions per SSH connection: the channels it refuses go over further
// connections, so twenty clients connecting at once (a pool, several tabs) all get through.
TEST_F(RelayTest, TwentyConcurrentClientsUnderMaxSessionsThree) {
  // The extra config line limits the private sshd to 3 sessions per connection. Its known_hosts
  // line replaces the file written in SetUp, because write_known_hosts truncates.
  testing::PrivateSshd sshd(srv, "MaxSessions 3");
  ASSERT_TRUE(sshd.start()) << "see " << (sshd.dir() / "sshd.log");
  home->write_known_hosts(testing::known_hosts_line(srv, sshd.port(), "host_ed25519.pub"));
  auto t =
      open_tunnel(testing::key_config(srv, sshd.port(), srv.user, srv.keys / "id_ed25519"),
                  std::nullopt, {ForwardTarget::UnixSocketAsUser{srv.svc_socket, srv.svc_user}});
  ASSERT_TRUE(t.has_value()) << t.error().message();
  const uint16_t port = (*t)->local_port();
  constexpr int kClients = 20;
  std::vector<std::string> answers(kClients);
  std::vector<int> fds(kClients, -1);
  {
    // Each holds its connection open until all have answered, as a pool does.
    std::barrier all_answered(kClients);
    // The jthreads are joined when this block ends, so every entry of answers and fds is written
    // before the checks below.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        fds[i] = quorvane::testing::connect_loopback(port);
        const std::string want = "client " + std::to_string(i) + "\n";
        if (fds[i] >= 0) {
          testing::send_all(fds[i], want);
          std::string got(want.size(), '\0');
          const ssize_t n = recv(fds[i], got.data(), got.size(), MSG_WAITALL);
          // An error or an early close (n <= 0) leaves the answer empty, so that client fails the
          // comparison instead of crashing.
          answers[i] = got.substr(0, n > 0 ? static_cast<size_t>(n) : 0);
        }
        // Every thread arrives, even one whose connect failed. Otherwise the barrier would never
        // complete, and the join at the end of the block would hang.
        all_answered.arrive_and_wait();
      });
    }
  }
  for (int i = 0; i < kClients; ++i) {
    // Each mismatch also prints the tunnel's recorded failure, if it has one, to show why that
    // channel was lost.
    EXPECT_EQ(answers[i], "client " + std::to_string(i) + "\n")
        << "client " << i << ": "
        << ((*t)->failure() ? (*t)->failure()->message() : "no failure recorded");
    if (fds[i] >= 0) close(fds[i]);
  }

  // A server that allows no session at all: the relay gives up after a few connections and
  // says why.
  testing::PrivateSshd none(srv, "MaxSessions 0");
  ASSERT_TRUE(none.start()) << "see " << (none.dir() / "sshd.log");
  home->write_known_hosts(testing::known_hosts_line(srv, none.port(), "host_ed25519.pub"));
  auto refused =
      open_tunnel(testing::key_config(srv, none.port(), srv.user, srv.keys / "id_ed25519"),
                  std::nullopt, {ForwardTarget::UnixSocketAsUser{srv.svc_socket, srv.svc_user}});
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  // With every channel refused, the local connection closes without echoing anything, so
  // round_trip returns an empty string.
  EXPECT_EQ(testing::round_trip((*refused)->local_port(), "x"), "");
  auto failure = (*refused)->failure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code(), ErrorCode::Connection);
  EXPECT_TRUE(failure->message().starts_with("could not open a channel: ")) << failure->message();
  // The suffix records that the relay tried 4 SSH connections in turn before giving up.
  EXPECT_TRUE(failure->message().ends_with(
      " (refused on 4 SSH connections in turn: the server's limit of sessions per connection, "
      "MaxSessions?)"))
      << failure->message();
}

}  // namespace
}  // namespace quorvane::ssh
