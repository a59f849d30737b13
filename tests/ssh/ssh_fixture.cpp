#include "ssh_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "ssh/session.h"

namespace quorvane::ssh::testing {
namespace {

// Every case ends with no SSH thread left behind.
class NoThreadsLeft : public ::testing::Environment {
 public:
  void SetUp() override { log::init_logging(); }
  void TearDown() override {
    shutdown_all_sessions();
    EXPECT_EQ(live_session_threads(), 0);
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new NoThreadsLeft);

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::optional<SshServer> ssh_server() {
  using quorvane::testing::env;
  auto port = env("QV_SSH_PORT");
  if (!port) return std::nullopt;
  SshServer s;
  s.port = static_cast<uint16_t>(std::stoi(*port));
  s.root_port = static_cast<uint16_t>(std::stoi(env("QV_SSH_ROOT_PORT").value_or("0")));
  s.user = env("QV_SSH_USER").value_or("qvssh");
  s.password = env("QV_SSH_PASSWORD").value_or("");
  s.keys = env("QV_SSH_KEYS").value_or("");
  s.host_keys = env("QV_SSH_HOST_KEYS").value_or("");
  s.svc_socket = env("QV_SSH_SVC_SOCKET").value_or("");
  s.svc_user = env("QV_SSH_SVC_USER").value_or("");
  s.nosocat_user = env("QV_SSH_NOSOCAT_USER").value_or("");
  return s;
}

std::string known_hosts_line(const SshServer& s, uint16_t port, const std::string& pub_file) {
  std::istringstream pub(read_file(s.host_keys / pub_file));
  std::string type, key;
  pub >> type >> key;
  return "[127.0.0.1]:" + std::to_string(port) + " " + type + " " + key + "\n";
}

TempHome::TempHome() {
  if (const char* h = std::getenv("HOME")) old_home_ = h;
  std::filesystem::create_directories(ssh_dir());
  setenv("HOME", path().c_str(), 1);
  unsetenv("SSH_AUTH_SOCK");
}

TempHome::~TempHome() {
  if (old_home_)
    setenv("HOME", old_home_->c_str(), 1);
  else
    unsetenv("HOME");
}

void TempHome::write_known_hosts(const std::string& text) const {
  std::ofstream(ssh_dir() / "known_hosts") << text;
}

void TempHome::copy_key(const std::filesystem::path& from, const std::string& name) const {
  std::filesystem::copy_file(from, ssh_dir() / name,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(
      ssh_dir() / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

metadata::SshTunnelConfig key_config(const SshServer& s, uint16_t port, const std::string& user,
                                     const std::filesystem::path& key) {
  metadata::SshTunnelConfig c;
  c.enabled = true;
  c.host = s.host;
  c.port = port;
  c.username = user;
  c.auth.value = metadata::SshAuthMethod::PrivateKey{key.string()};
  return c;
}

metadata::SshTunnelConfig password_config(const SshServer& s) {
  metadata::SshTunnelConfig c;
  c.enabled = true;
  c.host = s.host;
  c.port = s.port;
  c.username = s.user;
  c.auth.value = metadata::SshAuthMethod::Password{};
  return c;
}

EchoServer::EchoServer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener_, 64);
  socklen_t len = sizeof a;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([c] {
        char buf[16384];
        while (true) {
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          send_all(c, std::string_view(buf, static_cast<size_t>(n)));
        }
        ::close(c);
      });
    }
  });
}

EchoServer::~EchoServer() {
  stop_ = true;
  accept_thread_.join();
  ::close(listener_);
  for (auto& t : conns_) t.join();
}

int connect_loopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string read_all(int fd) {
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string round_trip(uint16_t port, std::string_view data) {
  int fd = connect_loopback(port);
  if (fd < 0) return "<connect failed>";
  // Read while sending: an echo of more than the buffers along the way hold would otherwise
  // stall both directions.
  std::thread sender([fd, data] {
    send_all(fd, data);
    shutdown(fd, SHUT_WR);
  });
  std::string answer = read_all(fd);
  sender.join();
  ::close(fd);
  return answer;
}

}  // namespace quorvane::ssh::testing
