// discover_services as the user interface calls it: its arguments, hosts that answer an empty
// list, the SSH login's error, and the JSON of what was found.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "command_fixture.h"
#include "discovery/fake_service.h"
#include "discovery/fd_count.h"

namespace quorvane::commands::testing {
namespace {

using discovery::testing::FakeService;
using discovery::testing::loopback;
using discovery::testing::read_bytes;
using discovery::testing::send;

class DiscoveryCommandTest : public CommandFixture {};

// Bad arguments are refused with a plain string naming the argument and the command, before any
// probe or login.
TEST_F(DiscoveryCommandTest, ArgumentsAreReadBeforeAnythingRuns) {
  struct Case {
    const char* name;
    Json args;
    const char* text;
  } cases[] = {
      {"no targetHost", Json::object(),
       "invalid args `targetHost` for command `discover_services`: command discover_services "
       "missing required key targetHost"},
      {"ssh without port",
       Json{{"targetHost", "h"},
            {"ssh", {{"host", "s"}, {"username", nullptr}, {"auth", {{"kind", "auto"}}}}}},
       "invalid args `ssh` for command `discover_services`: missing field `port`"},
      {"ssh not an object", Json{{"targetHost", "h"}, {"ssh", "s"}},
       "invalid args `ssh` for command `discover_services`: invalid type: string \"s\", expected "
       "struct DiscoverySshTarget"},
      {"sshSecret a number", Json{{"targetHost", "h"}, {"ssh", nullptr}, {"sshSecret", 5}},
       // The value of a secret field is never quoted back.
       "invalid args `sshSecret` for command `discover_services`: invalid type: integer, expected "
       "a string"},
  };
  // Each refusal is a bare string, not the object with code and message that a failed run answers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("discover_services", c.args);
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(a.value.is_string()) << a.text;
    EXPECT_EQ(a.value.get<std::string>(), c.text);
  }
}

// An empty host, a name under the reserved .invalid domain and a host with a line break inside
// each answer success with an empty list.
TEST_F(DiscoveryCommandTest, HostsWithNothingToProbeAnswerAnEmptyList) {
  for (const char* host : {"", "no.such.invalid", "127.0.0.1\r\nX: y"}) {
    SCOPED_TRACE(host);
    auto a = call("discover_services",
                  Json{{"targetHost", host}, {"ssh", nullptr}, {"sshSecret", nullptr}});
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "[]");
  }
}

TEST_F(DiscoveryCommandTest, FoundServicesAreWrittenInPortOrderWithTheirKeys) {
  const std::string host = loopback(3, 1);
  // The fakes live in the inner block, so their sockets are closed before the count is compared
  // again after it.
  const int before = discovery::testing::open_fd_count();
  {
    // Reads the 6-byte probe, then answers with an error that marks the service as needing auth.
    FakeService redis(host, 6379, {read_bytes(6), send("-NOAUTH x\r\n")});
    // A reply the PostgreSQL probe does not accept: the port is listed as open but not confirmed.
    FakeService pg(host, 5432, {read_bytes(8), send("E")});
    // The explicit length of 9 keeps the embedded zero bytes, which the string's plain C-string
    // constructor would cut at the first zero.
    FakeService my(host, 3306,
                   {send(std::string("\x05\x00\x00\x00\x0A"
                                     "5.\xE9\x00",
                                     9))});
    auto a = call("discover_services",
                  Json{{"targetHost", host}, {"ssh", nullptr}, {"sshSecret", nullptr}});
    ASSERT_TRUE(a.ok) << a.text;
    // Entries come in port order (3306, 5432, 6379), not the order the fakes were made.
    EXPECT_EQ(
        a.text,
        "[{\"engine\":\"mysql\",\"port\":3306,\"detail\":\"MySQL/MariaDB "
        "5.\u00E9\",\"confirmed\":true},"
        "{\"engine\":\"postgres\",\"port\":5432,\"detail\":\"port is open\",\"confirmed\":false},"
        "{\"engine\":\"redis\",\"port\":6379,\"detail\":\"Redis/Valkey (auth "
        "required)\",\"confirmed\":true}]");
  }
  EXPECT_EQ(discovery::testing::open_fd_count(), before);
}

TEST_F(DiscoveryCommandTest, UnreachableSshServerAnswersTheLoginErrorAndProbesNothing) {
  const std::string host = loopback(3, 2);
  FakeService pg(host, 5432, {read_bytes(8), send("S")});
  // A bound port that never listens refuses every connection.
  const std::string ssh_host = loopback(3, 3);
  // Bound but never put into listen(), so every connection to this address and port is refused.
  const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(22);
  ::inet_pton(AF_INET, ssh_host.c_str(), &sa.sin_addr);
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto a = call("discover_services", Json{{"targetHost", host},
                                          {"ssh",
                                           {{"host", ssh_host},
                                            {"port", 22},
                                            {"username", nullptr},
                                            {"auth", {{"kind", "password"}}}}},
                                          {"sshSecret", ""}});
  // The failure is an object with code "connection", a message naming the SSH host and port, and a
  // null hint.
  EXPECT_FALSE(a.ok);
  ASSERT_TRUE(a.value.is_object()) << a.text;
  EXPECT_EQ(a.value["code"], "connection");
  EXPECT_TRUE(a.value["message"].get<std::string>().starts_with("Could not reach SSH host " +
                                                                ssh_host + ":22: "))
      << a.text;
  EXPECT_TRUE(a.value["hint"].is_null());
  // The login failed first, so the PostgreSQL fake on the target was never probed.
  EXPECT_EQ(pg.accepted(), 0);
  ::close(bound);
}

}  // namespace
}  // namespace quorvane::commands::testing
