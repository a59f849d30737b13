// The test servers, reached on their engines' default ports through a socat relay on an
// address of their own, identified by their own answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "discovery/probe.h"
#include "fake_service.h"
#include "fd_count.h"
#include "runtime/thread_pool.h"
#include "support/test_env.h"

extern char** environ;

namespace quorvane::discovery::testing {
namespace {

bool can_connect(const std::string& ip, uint16_t port) {
  net::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// socat TCP-LISTEN:<port>,bind=<ip>,fork TCP:127.0.0.1:<target>, stopped when destroyed.
class Relay {
 public:
  Relay(const std::string& ip, uint16_t port, const std::string& target_port) {
    std::vector<std::string> args = {
        "socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=" + ip + ",fork,reuseaddr",
        "TCP:127.0.0.1:" + target_port};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "socat", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0 && !can_connect(ip, port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Relay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(RealEngines, TestServersThroughRelaysGiveTheirDetails) {
  QV_REQUIRE_ENV(pg_port, "QV_PG_PORT");
  QV_REQUIRE_ENV(mariadb_port, "QV_MARIADB_PORT");
  runtime::BlockingPool pool;
  const BlockingSpawn spawn = [&pool](std::function<void()> job) {
    return pool.post(std::move(job));
  };
  const std::string host = loopback(4, 1);
  const int before = open_fd_count();
  std::vector<DiscoveredService> found;
  {
    Relay pg(host, 5432, pg_port);
    Relay mariadb(host, 3306, mariadb_port);
    ASSERT_TRUE(pg.running() && mariadb.running()) << "socat could not be started";
    found = discover(host, nullptr, spawn);
  }
  EXPECT_EQ(open_fd_count(), before);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].engine, EngineKind::MySql);
  EXPECT_EQ(found[0].port, 3306);
  EXPECT_TRUE(found[0].confirmed);
  EXPECT_TRUE(found[0].detail.starts_with("MySQL/MariaDB 5.5.5-10.11.")) << found[0].detail;
  EXPECT_NE(found[0].detail.find("MariaDB"), std::string::npos) << found[0].detail;
  EXPECT_EQ(found[1],
            (DiscoveredService{EngineKind::Postgres, 5432, "PostgreSQL (SSL supported)", true}));
}

}  // namespace
}  // namespace quorvane::discovery::testing
