#pragma once
// The sshd of scripts/test-services, a private HOME per case, and small loopback helpers.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "metadata/models.h"
#include "support/test_env.h"

namespace quorvane::ssh::testing {

struct SshServer {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  uint16_t root_port = 0;
  std::string user, password;
  std::filesystem::path keys;       // id_ed25519, id_rsa, id_ed25519_enc, stranger_1..7
  std::filesystem::path host_keys;  // host_ed25519.pub, host_rsa.pub
  std::string svc_socket, svc_user, nosocat_user;
};

// nullopt when the variables are missing.
std::optional<SshServer> ssh_server();

// "[127.0.0.1]:port type base64" for the host key file "host_ed25519.pub" or "host_rsa.pub".
std::string known_hosts_line(const SshServer& s, uint16_t port, const std::string& pub_file);

// A temporary HOME with an empty .ssh folder; restores the old HOME when it goes.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path ssh_dir() const { return dir_.path() / ".ssh"; }
  void write_known_hosts(const std::string& text) const;
  void copy_key(const std::filesystem::path& from, const std::string& name) const;

 private:
  quorvane::testing::TempDir dir_;
  std::optional<std::string> old_home_;
};

metadata::SshTunnelConfig key_config(const SshServer& s, uint16_t port, const std::string& user,
                                     const std::filesystem::path& key);
metadata::SshTunnelConfig password_config(const SshServer& s);

// An sshd of the test's own on 127.0.0.1, with the host keys and authorised keys of the
// shared one: it can be stopped (its sessions cut, as when the server restarts) and started
// again on the same port without disturbing other tests. `extra` is added to its settings.
class PrivateSshd {
 public:
  PrivateSshd(const SshServer& shared, std::string extra = "");
  ~PrivateSshd();
  uint16_t port() const { return port_; }
  // False when sshd did not come up (its log is in dir()/sshd.log).
  bool start();
  // Stops the listener and every session it started.
  void stop();
  // From the next start on it offers a host key of its own, made now, instead of the shared
  // server's (a rebuilt server); false when the key could not be made.
  bool use_another_host_key();
  // The shared server's settings, pointed at this one.
  SshServer server() const;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  void write_config(const std::vector<std::filesystem::path>& host_keys);
  SshServer shared_;
  std::string extra_;
  quorvane::testing::TempDir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A TCP echo server on 127.0.0.1: answers everything it reads, closes after end-of-file.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::mutex mu_;
  std::list<std::thread> conns_;
  std::atomic<bool> stop_{false};
};

void send_all(int fd, std::string_view data);
std::string read_all(int fd);  // until end-of-file or an error
// Sends `data` and half-closes while reading the whole answer.
std::string round_trip(uint16_t port, std::string_view data);

}  // namespace quorvane::ssh::testing

#define QV_REQUIRE_SSHD(var)                                                            \
  auto var##_opt = ::quorvane::ssh::testing::ssh_server();                              \
  if (!var##_opt) {                                                                     \
    if (::quorvane::testing::running_in_ci()) FAIL() << "the test sshd is not running"; \
    GTEST_SKIP() << "QV_SSH_PORT is not set (start scripts/test-services)";             \
  }                                                                                     \
  const auto& var = *var##_opt
