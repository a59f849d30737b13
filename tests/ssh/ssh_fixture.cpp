/*
 * Provides the pieces the SSH tests share. The test server's settings come from QV_SSH_*
 * environment variables, a temporary HOME holds the known_hosts file and keys, and tunnel configs
 * are built from those settings. A private sshd can be forked on a free loopback port with the
 * shared host keys, the shared authorized keys and one extra config line; it is awaited until it
 * accepts connections and is killed together with its children. An echo server and blocking socket
 * helpers answer relayed traffic. A global environment initialises logging before any test and,
 * after all tests, shuts sessions down and expects no session thread to remain.
 */
#include "ssh_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
  // TearDown runs once after the whole test program, so a thread left behind by any test makes
  // this check fail.
  void TearDown() override {
    shutdown_all_sessions();
    EXPECT_EQ(live_session_threads(), 0);
  }
};
// The environment is registered during static initialisation so it is in place before
// RUN_ALL_TESTS, and gtest takes ownership of it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new NoThreadsLeft);

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Returns nullopt only when QV_SSH_PORT is unset. Every other setting has a default, and root_port
// becomes 0 when its variable is missing. A non-numeric port makes std::stoi throw.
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

// Remembers the old HOME so the destructor can restore it, creates .ssh, and removes SSH_AUTH_SOCK
// so the outer environment's agent socket is not inherited.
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

// Truncates the file on each call, so only the latest text remains.
void TempHome::write_known_hosts(const std::string& text) const {
  std::ofstream(ssh_dir() / "known_hosts") << text;
}

// Overwrites any earlier copy, then leaves only owner read and write permission on the key.
void TempHome::copy_key(const std::filesystem::path& from, const std::string& name) const {
  std::filesystem::copy_file(from, ssh_dir() / name,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(
      ssh_dir() / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The port and user are parameters so the same server can be reached on its root port as root.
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
  // Chooses password authentication, but the password itself is not put into the config.
  c.auth.value = metadata::SshAuthMethod::Password{};
  return c;
}

namespace {

// The processes whose parent is `pid`, and theirs, from /proc.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      // Skips entries of /proc that are not process ids, such as "self".
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The command name in parentheses may itself contain spaces or ')', so the search uses the
      // last ')'. In "123 (a b) S 100 ...", that gives state S and ppid 100. A process that exits
      // mid-scan leaves the line empty and is skipped.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent) {
        const pid_t child = static_cast<pid_t>(std::stoi(name));
        out.push_back(child);
        todo.push_back(child);
      }
    }
  }
  return out;
}

}  // namespace

// The port is fixed at construction, and a config using both shared host keys is written right
// away.
PrivateSshd::PrivateSshd(const SshServer& shared, std::string extra)
    : shared_(shared), extra_(std::move(extra)), port_(::quorvane::testing::free_loopback_port()) {
  const auto d = shared.host_keys;
  write_config({d / "host_ed25519", d / "host_rsa"});
}

// The new key replaces both shared host keys in the config. sshd reads its config at startup, so
// the change applies the next time it starts.
bool PrivateSshd::use_another_host_key() {
  const auto key = dir_ / "other_host_ed25519";
  const std::string keygen = "ssh-keygen -q -t ed25519 -N '' -f '" + key.string() + "'";
  if (std::system(keygen.c_str()) != 0) return false;
  write_config({key});
  return true;
}

// `%u` expands to the user name, which gives each user their own authorized-keys file. extra_
// comes last, and sshd keeps the first value it reads for a keyword, so extra_ can add keywords
// but cannot override ones set above.
void PrivateSshd::write_config(const std::vector<std::filesystem::path>& host_keys) {
  const auto d = shared_.host_keys;
  std::ofstream conf(dir_ / "sshd.conf");
  conf << "Port " << port_ << "\nListenAddress 127.0.0.1\n";
  for (const auto& k : host_keys) conf << "HostKey " << k.string() << "\n";
  conf << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
       << "AuthorizedKeysFile " << (d / "authkeys").string() << "/%u\nUsePAM no\nStrictModes no\n"
       << "PasswordAuthentication yes\nPubkeyAuthentication yes\n"
       << "AllowUsers " << shared_.user << "\n"
       << "AllowTcpForwarding yes\nAllowStreamLocalForwarding yes\n"
       << "PermitOpen any\nLogLevel VERBOSE\n"
       << extra_ << "\n";
}

PrivateSshd::~PrivateSshd() {
  stop();
}

// A running instance counts as started. The child sends its stdout and stderr to the log and runs
// sshd in the foreground (-D) with its log on stderr (-e). If exec fails, the child exits with
// status 127.
bool PrivateSshd::start() {
  if (pid_ > 0) return true;
  const std::string conf = (dir_ / "sshd.conf").string();
  const std::string log = (dir_ / "sshd.log").string();
  pid_ = fork();
  if (pid_ == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", conf.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Up when it accepts; a few seconds at most on a loaded machine.
  for (int i = 0; i < 400; ++i) {
    int fd = ::quorvane::testing::connect_loopback(port_);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  pid_ = -1;
  return false;
}

void PrivateSshd::stop() {
  if (pid_ <= 0) return;
  // The children are collected before the parent is killed, because once sshd dies they are
  // reparented and no longer found under its pid.
  const auto children = descendants(pid_);
  ::kill(pid_, SIGKILL);
  for (pid_t c : children) ::kill(c, SIGKILL);
  // Reaps the killed sshd so no zombie remains.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

SshServer PrivateSshd::server() const {
  SshServer s = shared_;
  s.port = port_;
  return s;
}

// The accept loop polls with a 50 ms timeout so it notices stop_ quickly. Each accepted connection
// gets its own thread, which echoes until the peer closes or an error occurs. mu_ guards conns_.
EchoServer::EchoServer() {
  listener_ = ::quorvane::testing::listen_on_loopback(port_, 64);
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

// The accept thread is joined before the listener is closed, so poll never runs on a closed
// descriptor. Each connection thread ends only when its peer closes, so this destructor waits for
// clients to disconnect.
EchoServer::~EchoServer() {
  stop_ = true;
  accept_thread_.join();
  ::close(listener_);
  for (auto& t : conns_) t.join();
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and
// on any error the rest of the data is dropped silently.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Returns everything read up to end of file. On an error it returns whatever had arrived before
// it.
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
  int fd = ::quorvane::testing::connect_loopback(port);
  // A failed connect returns a fixed text that no expected echo in the tests equals.
  if (fd < 0) return "<connect failed>";
  // Read while sending: an echo of more than the buffers along the way hold would otherwise
  // stall both directions.
  std::thread sender([fd, data] {
    send_all(fd, data);
    // The half-close lets the echo see the end of input and close, which in turn ends read_all.
    shutdown(fd, SHUT_WR);
  });
  std::string answer = read_all(fd);
  sender.join();
  ::close(fd);
  return answer;
}

}  // namespace quorvane::ssh::testing
