// Each row: one fake on its engine's default port plays a script; discovery of its address
// must list exactly the expected entry (or nothing).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "discovery/probe.h"
#include "fake_service.h"
#include "runtime/thread_pool.h"
#include "wire.h"

namespace quorvane::discovery::testing {
namespace {

struct Row {
  const char* name;
  ProbeRow probe;
  Script script;
  std::optional<std::string> detail;  // nullopt: "port is open", not confirmed
  bool left_out = false;
};

constexpr ProbeRow kPg{EngineKind::Postgres, 5432};
constexpr ProbeRow kMy{EngineKind::MySql, 3306};
constexpr ProbeRow kRedis{EngineKind::Redis, 6379};
constexpr ProbeRow kMongo{EngineKind::MongoDb, 27017};
constexpr ProbeRow kCh{EngineKind::ClickHouse, 8123};

Script mongo(const std::string& reply) {
  return {read_bytes(52), send(reply)};
}
Script http(const std::string& response) {
  return {read_until("\r\n\r\n"), send(response), close_now()};
}

std::vector<Row> rows() {
  const std::string long_version(299, 'v');
  return {
      {"postgres S", kPg, {read_bytes(8), send("S")}, "PostgreSQL (SSL supported)"},
      {"postgres N", kPg, {read_bytes(8), send("N")}, "PostgreSQL (SSL not offered)"},
      {"postgres error message", kPg, {read_bytes(8), send("EFATAL unsupported\0")}, {}},
      {"mariadb greeting",
       kMy,
       {send(mysql_greeting("5.5.5-10.11.6-MariaDB"))},
       "MySQL/MariaDB 5.5.5-10.11.6-MariaDB"},
      {"greeting with payload length 300",
       kMy,
       {send(mysql_packet("\x0A" + long_version))},
       "MySQL/MariaDB " + std::string(255, 'v')},
      {"error packet instead of a greeting",
       kMy,
       {send(mysql_packet("\xFF\x6A\x04Host is not allowed"))},
       {}},
      {"version byte 0xE9", kMy, {send(mysql_greeting("5.7.\xE9"))}, "MySQL/MariaDB 5.7.\u00E9"},
      {"empty version", kMy, {send(mysql_greeting(""))}, "MySQL/MariaDB"},
      {"greeting cut short",
       kMy,
       {send(mysql_packet("\x0A"
                          "8.0",
                          40)),
        close_now()},
       {}},
      {"redis +PONG", kRedis, {read_bytes(6), send("+PONG\r\n")}, "Redis/Valkey"},
      {"redis -NOAUTH",
       kRedis,
       {read_bytes(6), send("-NOAUTH Authentication required.\r\n")},
       "Redis/Valkey (auth required)"},
      {"redis other error", kRedis, {read_bytes(6), send("-ERR x\r\n")}, {}},
      {"redis silent", kRedis, {}, {}, true},
      {"mongodb hello without version", kMongo, mongo(mongo_reply(hello_document())), "MongoDB"},
      {"mongodb hello with 7.0", kMongo, mongo(mongo_reply(hello_document("7.0"))), "MongoDB 7.0"},
      {"mongodb opCode 1", kMongo, mongo(mongo_reply(hello_document(), 1)), {}},
      {"mongodb version byte 0xFF", kMongo, mongo(mongo_reply(hello_document("7.\xFF"))),
       "MongoDB 7.\uFFFD"},
      {"clickhouse display-name header", kCh,
       http("HTTP/1.1 200 OK\r\nX-ClickHouse-Server-Display-Name: ch1\r\nContent-Length: 2\r\n"
            "\r\nhi"),
       "ClickHouse (HTTP interface)"},
      {"clickhouse body Ok.", kCh, http("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nOk.\n"),
       "ClickHouse (HTTP interface)"},
      {"other http server",
       kCh,
       http("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"),
       {}},
      {"clickhouse header then held open",
       kCh,
       {read_until("\r\n\r\n"), send("HTTP/1.1 200 OK\r\nX-ClickHouse-Server-Display-Name: a\r\n")},
       {},
       true},
      {"5000 bytes with the header first", kCh,
       http("HTTP/1.1 200 OK\r\nX-ClickHouse-Server-Display-Name: a\r\n\r\n" +
            std::string(5000, 'x')),
       "ClickHouse (HTTP interface)"},
      {"5000 bytes with Ok. past the first 4608",
       kCh,
       http("HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'x') + "Ok.\n"),
       {}},
      {"accept then close at once on 5432", kPg, {close_now()}, {}},
      {"accept then close at once on 27017", kMongo, {close_now()}, {}},
  };
}

TEST(ProbeTable, EachFakeScriptGivesItsEntry) {
  runtime::BlockingPool pool;
  const BlockingSpawn spawn = [&pool](std::function<void()> job) {
    return pool.post(std::move(job));
  };
  int n = 0;
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    const std::string host = loopback(1, ++n);
    FakeService fake(host, row.probe.port, row.script);
    const auto found = discover(host, nullptr, spawn);
    std::vector<DiscoveredService> expected;
    if (!row.left_out) {
      expected.push_back({row.probe.engine, row.probe.port,
                          row.detail.value_or(std::string(kPortIsOpen)), row.detail.has_value()});
    }
    EXPECT_EQ(found, expected);
    EXPECT_EQ(fake.accepted(), 1);
  }
}

}  // namespace
}  // namespace quorvane::discovery::testing
