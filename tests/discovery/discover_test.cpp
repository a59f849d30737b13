// The probe set: order, the time limit, what a call leaves behind, hosts that are never
// probed, the SSH channel path, and the byte-level exchanges of MongoDB and ClickHouse.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>

#include "discovery/probe.h"
#include "discovery/sniff.h"
#include "fake_service.h"
#include "fd_count.h"
#include "runtime/thread_pool.h"
#include "wire.h"

namespace quorvane::discovery::testing {
namespace {

using namespace std::chrono_literals;

class DiscoverTest : public ::testing::Test {
 protected:
  runtime::BlockingPool pool_;
  BlockingSpawn spawn_ = [this](std::function<void()> job) { return pool_.post(std::move(job)); };
};

// The five recognising fakes, each answering after `delay`.
std::vector<std::unique_ptr<FakeService>> five_fakes(const std::string& host,
                                                     std::function<int()> delay) {
  std::vector<std::unique_ptr<FakeService>> f;
  f.push_back(std::make_unique<FakeService>(host, 5432,
                                            Script{read_bytes(8), pause_ms(delay()), send("S")}));
  f.push_back(std::make_unique<FakeService>(
      host, 3306, Script{pause_ms(delay()), send(mysql_greeting("10.11.6-MariaDB"))}));
  f.push_back(std::make_unique<FakeService>(
      host, 6379, Script{read_bytes(6), pause_ms(delay()), send("+PONG\r\n")}));
  f.push_back(std::make_unique<FakeService>(
      host, 27017, Script{read_bytes(52), pause_ms(delay()), send(mongo_reply(hello_document()))}));
  f.push_back(
      std::make_unique<FakeService>(host, 8123,
                                    Script{read_until("\r\n\r\n"), pause_ms(delay()),
                                           send("HTTP/1.1 200 OK\r\n\r\nOk.\n"), close_now()}));
  return f;
}

std::vector<uint16_t> ports_of(const std::vector<DiscoveredService>& found) {
  std::vector<uint16_t> ports;
  for (const auto& s : found) ports.push_back(s.port);
  return ports;
}

TEST_F(DiscoverTest, FiveFakesWithRandomDelaysComeBackOrderedByPort) {
  std::mt19937 rng(17);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::string host = loopback(2, round);
    auto fakes = five_fakes(host, [&] { return static_cast<int>(rng() % 400); });
    const auto found = discover(host, nullptr, spawn_);
    EXPECT_EQ(ports_of(found), (std::vector<uint16_t>{3306, 5432, 6379, 8123, 27017}));
    for (const auto& s : found) EXPECT_TRUE(s.confirmed) << s.port << " " << s.detail;
  }
}

TEST_F(DiscoverTest, SilentListenerOnEveryPortAnswersEmptyWithinTheLimit) {
  const std::string host = loopback(2, 10);
  std::vector<std::unique_ptr<FakeService>> fakes;
  for (const auto& row : kProbeTable)
    fakes.push_back(std::make_unique<FakeService>(host, row.port, Script{}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(discover(host, nullptr, spawn_).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);  // hang guard
}

TEST_F(DiscoverTest, NoDescriptorIsLeftOpenAfterACall) {
  const int before = open_fd_count();
  {
    const std::string host = loopback(2, 11);
    // Answering, silent, closing and refused ports: every way a probe ends.
    FakeService pg(host, 5432, {read_bytes(8), send("S")});
    FakeService redis(host, 6379, {});
    FakeService mongo(host, 27017, {close_now()});
    EXPECT_EQ(discover(host, nullptr, spawn_).size(), 2u);
  }
  EXPECT_EQ(open_fd_count(), before);
}

// Channels "through SSH" to the fakes: a plain TCP connection made by the opener, as an SSH
// client bridging a channel to a descriptor would hand one over.
SharedSshChannelOpener tcp_opener(std::string via, std::shared_ptr<std::atomic<int>> opened,
                                  uint16_t throw_on = 0) {
  return std::make_shared<const SshChannelOpener>(
      [via, opened, throw_on](const std::string&,
                              uint16_t port) -> std::expected<net::UniqueFd, std::string> {
        if (port == throw_on) throw std::runtime_error("channel exploded");
        net::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, via.c_str(), &a.sin_addr);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          return std::unexpected(std::string("channel refused"));
        }
        ++*opened;
        return fd;
      });
}

TEST_F(DiscoverTest, ProbesThroughChannelsReachTheTargetAndReleaseTheSession) {
  const int before = open_fd_count();
  {
    const std::string via = loopback(2, 12);
    auto fakes = five_fakes(via, [] { return 0; });
    auto opened = std::make_shared<std::atomic<int>>(0);
    auto ssh = tcp_opener(via, opened);
    const auto found = discover("db.behind.ssh", ssh, spawn_);
    EXPECT_EQ(ports_of(found), (std::vector<uint16_t>{3306, 5432, 6379, 8123, 27017}));
    EXPECT_EQ(opened->load(), 5);
    EXPECT_EQ(ssh.use_count(), 1);  // no probe keeps the session
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(DiscoverTest, ThrowingProbeIsSkipped) {
  const std::string via = loopback(2, 13);
  auto fakes = five_fakes(via, [] { return 0; });
  auto opened = std::make_shared<std::atomic<int>>(0);
  const auto found = discover("db", tcp_opener(via, opened, 6379), spawn_);
  EXPECT_EQ(ports_of(found), (std::vector<uint16_t>{3306, 5432, 8123, 27017}));
}

TEST_F(DiscoverTest, UnprobeableHostAnswersEmptyAtOnce) {
  const std::string host = loopback(2, 14);
  FakeService ch(host, 8123,
                 {read_until("\r\n\r\n"), send("HTTP/1.1 200 OK\r\n\r\nOk.\n"), close_now()});
  auto opened = std::make_shared<std::atomic<int>>(0);
  const std::vector<std::string> bad_hosts = {
      "", host + "\r\nX: y", host + " ", "a b", "\t", host + "\x7F", host + std::string(1, '\0')};
  for (const auto& bad : bad_hosts) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(host_is_probeable(bad));
    EXPECT_TRUE(discover(bad, nullptr, spawn_).empty());
    EXPECT_TRUE(discover(bad, tcp_opener(host, opened), spawn_).empty());
  }
  EXPECT_EQ(ch.accepted(), 0);
  EXPECT_EQ(opened->load(), 0);
  EXPECT_TRUE(host_is_probeable("db.example.internal"));
  EXPECT_TRUE(host_is_probeable("::1"));
}

// A probe stream over one end of a socket pair whose other end already holds the server's
// whole answer and is shut for writing.
class PairStream {
 public:
  explicit PairStream(const std::string& answer) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = net::UniqueFd(sv[1]);
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    EXPECT_EQ(::write(sv[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    ::shutdown(sv[1], SHUT_WR);
    io_.emplace(net::UniqueFd(sv[0]), std::move(*CancelWaker::make(token_)));
  }
  ProbeIo& io() { return *io_; }
  // What the probe wrote.
  std::string sent() {
    io_.reset();
    std::string s;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(peer_.get(), buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

 private:
  runtime::CancellationToken token_;
  net::UniqueFd peer_;
  std::optional<ProbeIo> io_;
};

TEST(SniffClickHouse, HostHeaderCarriesTheHostAndBracketsAnIpv6Literal) {
  struct Case {
    const char* host;
    const char* header;
  } cases[] = {
      {"127.77.2.20", "Host: 127.77.2.20\r\n"},
      {"::1", "Host: [::1]\r\n"},
      {"fe80::1", "Host: [fe80::1]\r\n"},
      {"db.example", "Host: db.example\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    PairStream s("HTTP/1.1 200 OK\r\n\r\nOk.\n");
    EXPECT_EQ(sniff_clickhouse_http(s.io(), c.host), "ClickHouse (HTTP interface)");
    EXPECT_EQ(s.sent(), std::string("GET / HTTP/1.1\r\n") + c.header + "Connection: close\r\n\r\n");
  }
}

TEST(SniffMongoDb, SendsTheHelloMessage) {
  PairStream s(mongo_reply(hello_document()));
  EXPECT_EQ(sniff_mongodb(s.io()), "MongoDB");
  const unsigned char expected[] = {
      0x34, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xDD,
      0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x10,
      0x68, 0x65, 0x6C, 0x6C, 0x6F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x24, 0x64,
      0x62, 0x00, 0x06, 0x00, 0x00, 0x00, 0x61, 0x64, 0x6D, 0x69, 0x6E, 0x00, 0x00};
  EXPECT_EQ(s.sent(), std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(SniffMongoDb, MongoReplyDocumentReadWithItsOwnLength) {
  const std::string doc = hello_document("7.0");
  std::string longer = doc;
  longer.replace(0, 4, le32(static_cast<uint32_t>(doc.size() + 40)));
  std::string bad_string = hello_document("7.0");
  // The version string's own length field, pointing past the document.
  const size_t at = bad_string.find("version") + 8;
  bad_string.replace(at, 4, le32(1000));
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> detail;
  } cases[] = {
      {"bytes after the document", mongo_reply(doc + std::string(30, '\xAB')), "MongoDB 7.0"},
      {"document length past the bytes received", mongo_reply(longer + std::string(8, '\0')), {}},
      {"document length below the minimum", mongo_reply(le32(3) + std::string(8, '\0')), {}},
      {"string length past the document", mongo_reply(bad_string), {}},
      {"body too short for the section",
       le32(19) + le32(7) + le32(1) + le32(2013) + std::string(3, '\0'),
       {}},
      {"length with its top bit set", mongo_reply(doc, 2013, 0x80000000u), {}},
      {"document cut off by the 4096-byte limit",
       [] {
         std::string big = hello_document(std::string(5000, 'v'));
         return mongo_reply(big);
       }(),
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairStream s(c.reply);
    EXPECT_EQ(sniff_mongodb(s.io()), c.detail);
  }
}

TEST(SniffMongoDb, InvalidUtf8InServerTextIsRepaired) {
  PairStream s(
      mongo_reply(hello_document("7.\xFF\xFE"
                                 "0")));
  EXPECT_EQ(sniff_mongodb(s.io()), "MongoDB 7.\uFFFD\uFFFD0");
  PairStream m(mysql_greeting("10.\xE9\xFF"));
  EXPECT_EQ(sniff_mysql(m.io()), "MySQL/MariaDB 10.\u00E9\u00FF");
}

}  // namespace
}  // namespace quorvane::discovery::testing
