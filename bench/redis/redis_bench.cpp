// Prints the wall time in milliseconds of `GET` 1000 times and of `LRANGE` over a 10,000
// element list 20 times, each through RedisConnector::execute, as "get <ms>" and
// "lrange <ms>". Reads the server from QV_REDIS_PORT, QV_REDIS_USER and QV_REDIS_PASSWORD;
// works in database 15.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connectors/redis/redis_connector.h"

using namespace quorvane::connectors;

namespace {

double ms_of(auto&& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main() {
  const char* port = std::getenv("QV_REDIS_PORT");
  const char* user = std::getenv("QV_REDIS_USER");
  const char* password = std::getenv("QV_REDIS_PASSWORD");
  if (!port || !user || !password) {
    std::fprintf(stderr, "QV_REDIS_PORT, QV_REDIS_USER and QV_REDIS_PASSWORD are required\n");
    return 2;
  }
  auto c = redis::RedisConnector::connect(std::string("redis://127.0.0.1:") + port + "/15", user,
                                          password, false);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().display().c_str());
    return 1;
  }
  quorvane::runtime::CancellationToken none;
  auto run = [&](const std::string& text) {
    auto r = c->execute(ExecuteRequest{text, std::nullopt, 0, 0}, none);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      std::exit(1);
    }
    return r->rows.size();
  };
  std::string fill = "RPUSH benchlist";
  for (int i = 0; i < 10000; ++i) fill += " element-" + std::to_string(i);
  run("DEL benchlist benchkey; SET benchkey value");
  run(fill);
  double get = ms_of([&] {
    for (int i = 0; i < 1000; ++i) run("GET benchkey");
  });
  double lrange = ms_of([&] {
    for (int i = 0; i < 20; ++i)
      if (run("LRANGE benchlist 0 -1") != 10000) std::exit(1);
  });
  std::printf("get %.1f\nlrange %.1f\n", get, lrange);
  return 0;
}
