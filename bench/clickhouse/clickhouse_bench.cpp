// The ClickHouse connector alone, in-process, against a server (QV_CH_URL, QV_CH_USER,
// QV_CH_PASSWORD):
//   qv_clickhouse_bench run SQL [MAX_ROWS] [ROUNDS]   execute() and the answer's JSON text, in
//                                                      ms per round: "run <ms> json <ms> rows
//                                                      <n> bytes <answer size>"
//   qv_clickhouse_bench page DATABASE TABLE [ROUNDS]   fetch_data() of a 100-row page with its
//                                                      count: "page <ms>" per round
// bench/clickhouse/compare runs the whole application path against the server's own client.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connectors/clickhouse/clickhouse_connector.h"
#include "json/json_out.h"

using namespace quorvane::connectors;
using namespace quorvane::connectors::clickhouse;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

int usage() {
  std::fprintf(stderr,
               "usage: qv_clickhouse_bench run SQL [MAX_ROWS] [ROUNDS]\n"
               "       qv_clickhouse_bench page DATABASE TABLE [ROUNDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  ConnectOptions o;
  o.password = env_or("QV_CH_PASSWORD", "");
  auto c = ClickHouseConnector::connect(
      {env_or("QV_CH_URL", "http://127.0.0.1:8123"), env_or("QV_CH_USER", "default"), ""}, o);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().display().c_str());
    return 1;
  }
  const quorvane::runtime::CancellationToken none;
  if (mode == "run") {
    const uint32_t max_rows = argc > 3 ? static_cast<uint32_t>(std::stoul(argv[3])) : 0;
    const int rounds = argc > 4 ? std::stoi(argv[4]) : 3;
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      auto r = c->execute({argv[2], std::nullopt, max_rows, 0}, none);
      const double run_ms = ms_since(start);
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        return 1;
      }
      const auto json_start = Clock::now();
      const std::string text = quorvane::json::to_json_text(*r);
      std::printf("run %.1f json %.1f rows %zu bytes %zu\n", run_ms, ms_since(json_start),
                  r->rows.size(), text.size());
    }
    return 0;
  }
  if (mode == "page" && argc >= 4) {
    FetchOptions page;
    page.limit = 100;
    const int rounds = argc > 4 ? std::stoi(argv[4]) : 10;
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      auto r = c->fetch_data({argv[2], argv[3]}, page, none);
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        return 1;
      }
      std::printf("page %.1f\n", ms_since(start));
    }
    return 0;
  }
  return usage();
}
