/*
 * Helpers that tests share: reading environment variables, telling whether the run is under CI,
 * and making names and temporary directories that do not collide across processes. It also opens
 * loopback TCP sockets. env treats an empty variable as unset, and running_in_ci and
 * QV_REQUIRE_ENV build on that. The socket helpers hand back raw descriptors that the caller must
 * close, and report failure as -1, or as port 0.
 */
#include "support/test_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

namespace quorvane::testing {

// A variable that is set but empty counts as absent, so CI= with no value behaves like a
// developer's machine.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool running_in_ci() {
  auto ci = env("CI");
  // Only the exact texts "true" and "1" count as CI; "TRUE" or "yes" do not.
  return ci && (*ci == "true" || *ci == "1");
}

const std::string& process_tag() {
  // The lambda runs once per process, in a thread-safe static initialisation, so every unique_name
  // in one process shares a tag such as "4242_k3x9a0": the pid, then six characters from the 36
  // below.
  static const std::string tag = [] {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string t = std::to_string(::getpid()) + "_";
    for (int i = 0; i < 6; ++i) t += kDigits[gen() % 36];
    return t;
  }();
  return tag;
}

std::string unique_name(std::string_view base) {
  // The counter is atomic so that threads naming things at the same time get distinct suffixes; it
  // starts at 0, so unique_name("orders") gives "orders_<tag>_0" and then "orders_<tag>_1".
  static std::atomic<int> counter{0};
  return std::string(base) + "_" + process_tag() + "_" + std::to_string(counter++);
}

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  auto base = std::filesystem::temp_directory_path();
  // create_directory returns false when the name already exists, so a collision with another
  // process just draws a new random number.
  for (;;) {
    auto candidate = base / ("qv-test-" + std::to_string(gen()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner read, write and execute are added back to the top directory first, in case a test
  // removed them, so that remove_all can descend into it; both calls report errors through ec, so
  // the destructor does not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

int listen_on_loopback(uint16_t& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The zeroed sin_port is 0, which lets the kernel pick a free port; getsockname then reads back
  // the port it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // If any of bind, listen or getsockname fails, the descriptor is closed and -1 returned, and
  // `port` is left untouched.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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

// The socket is bound but never listens, and it is closed right away, so another process may take
// the port before the caller binds it.
uint16_t free_loopback_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(s);
  return bound ? ntohs(a.sin_port) : 0;
}

}  // namespace quorvane::testing
