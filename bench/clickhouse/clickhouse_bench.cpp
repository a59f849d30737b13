// Prints the wall time in milliseconds of a 100-row page with its count through
// ClickHouseConnector::fetch_data, 50 times, and of a 100,000-row SELECT * through execute, 5
// times, as "page <ms>" and "select <ms>". Reads the server from QV_CH_URL, QV_CH_USER and
// QV_CH_PASSWORD; works in the database qv_bench (made here).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connectors/clickhouse/clickhouse_connector.h"

using namespace quorvane::connectors;
using namespace quorvane::connectors::clickhouse;

namespace {

double ms_of(auto&& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

bool ok(const ConnectorResult<QueryResult>& r) {
  if (!r) std::fprintf(stderr, "%s\n", r.error().display().c_str());
  return r.has_value();
}

}  // namespace

int main() {
  ConnectOptions o;
  o.password = env_or("QV_CH_PASSWORD", "");
  auto c = ClickHouseConnector::connect(
      {env_or("QV_CH_URL", "http://127.0.0.1:8123"), env_or("QV_CH_USER", "default"), ""}, o);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().display().c_str());
    return 1;
  }
  const quorvane::runtime::CancellationToken none;
  for (const char* sql :
       {"CREATE DATABASE IF NOT EXISTS qv_bench", "DROP TABLE IF EXISTS qv_bench.rows",
        "CREATE TABLE qv_bench.rows (id UInt64, name String, price Decimal(12, 2), at DateTime) "
        "ENGINE = MergeTree ORDER BY id",
        "INSERT INTO qv_bench.rows SELECT number, concat('name ', toString(number)), "
        "toDecimal64(number / 100, 2), toDateTime(1700000000 + number) FROM system.numbers "
        "LIMIT 100000"}) {
    if (!ok(c->execute({sql, std::nullopt, 0, 0}, none))) return 1;
  }
  FetchOptions page;
  page.limit = 100;
  page.offset = 5000;
  bool good = true;
  const double page_ms = ms_of([&] {
    for (int i = 0; i < 50 && good; ++i) good = ok(c->fetch_data({"qv_bench", "rows"}, page, none));
  });
  const double select_ms = ms_of([&] {
    for (int i = 0; i < 5 && good; ++i)
      good = ok(c->execute({"SELECT * FROM qv_bench.rows", std::nullopt, 0, 0}, none));
  });
  if (!good) return 1;
  std::printf("page %.1f\nselect %.1f\n", page_ms, select_ms);
  return 0;
}
