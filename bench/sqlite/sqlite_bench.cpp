// Benchmarks of the SQLite engine on generated files (kept in $QV_BENCH_DIR, default
// /tmp/quorvane-bench, and made once). bench/results/compare runs the full-result pair
// (BM_ExecuteAllRowsToJson against BM_BareSqlite) and prints the ratio.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "connectors/sqlite/sqlite_connector.h"
#include "json/json_out.h"

namespace {

using namespace quorvane;
using namespace quorvane::connectors;
using namespace quorvane::connectors::sqlite;

std::string bench_dir() {
  const char* d = std::getenv("QV_BENCH_DIR");
  std::string dir = d && *d ? d : "/tmp/quorvane-bench";
  std::filesystem::create_directories(dir);
  return dir;
}

// Eight columns: integers, reals, text, blobs and nulls.
std::string table_file(int rows) {
  const std::string path = bench_dir() + "/rows_" + std::to_string(rows) + ".sqlite";
  if (std::filesystem::exists(path)) return path;
  const std::string tmp = path + ".part";
  std::filesystem::remove(tmp);
  auto c = SqliteConnector::connect({tmp}, {});
  if (!c) std::abort();
  auto r = c->execute(
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT, b BLOB, z, k INTEGER, u "
       "TEXT);"
       "WITH RECURSIVE q(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM q WHERE i < " +
       std::to_string(rows) +
       ") INSERT INTO t SELECT i, i * 7 % 1000, i / 3.0, 'text value ' || i, randomblob(16), "
       "CASE WHEN i % 2 THEN NULL ELSE i END, i % 97, hex(i * 31) FROM q;"},
      {});
  if (!r) std::abort();
  std::filesystem::rename(tmp, path);
  return path;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

SqliteConnector open(int rows) {
  auto c = SqliteConnector::connect({table_file(rows)}, {.read_only = true});
  if (!c) std::abort();
  return std::move(*c);
}

// (a) every row of a 200,000-row table, written as the JSON the user interface receives.
void BM_ExecuteAllRowsToJson(benchmark::State& state) {
  auto c = open(200'000);
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = c.execute({"SELECT * FROM t"}, {});
    if (!r) state.SkipWithError(r.error().text().c_str());
    std::string json = json::to_json_text(*r);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["json_mb"] = static_cast<double>(bytes) / 1e6;
}
// Warmed up: the application is a long-running process whose heap is already mapped.
BENCHMARK(BM_ExecuteAllRowsToJson)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(1)
    ->MinTime(2);

// The two halves of (a): reading the rows into cells, and writing them as JSON.
void BM_ExecuteAllRows(benchmark::State& state) {
  auto c = open(200'000);
  for (auto _ : state) {
    auto r = c.execute({"SELECT * FROM t"}, {});
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(&r->rows);
  }
}
BENCHMARK(BM_ExecuteAllRows)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(1)
    ->MinTime(2);

void BM_ResultToJson(benchmark::State& state) {
  auto c = open(200'000);
  auto r = c.execute({"SELECT * FROM t"}, {});
  if (!r) state.SkipWithError(r.error().text().c_str());
  for (auto _ : state) {
    std::string json = json::to_json_text(*r);
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(BM_ResultToJson)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(1)
    ->MinTime(2);

// The floor of (a): the same rows stepped by a bare loop that reads every value.
void BM_BareSqlite(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(table_file(200'000).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    std::abort();
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM t", -1, &stmt, nullptr);
    const int n = sqlite3_column_count(stmt);
    size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_INTEGER:
            benchmark::DoNotOptimize(sqlite3_column_int64(stmt, i));
            break;
          case SQLITE_FLOAT:
            benchmark::DoNotOptimize(sqlite3_column_double(stmt, i));
            break;
          case SQLITE_TEXT:
            benchmark::DoNotOptimize(sqlite3_column_text(stmt, i));
            bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, i));
            break;
          case SQLITE_BLOB:
            benchmark::DoNotOptimize(sqlite3_column_blob(stmt, i));
            bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, i));
            break;
          default:
            break;
        }
      }
    }
    benchmark::DoNotOptimize(bytes);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_BareSqlite)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(1)
    ->MinTime(2);

// (b) a capped run over 10 million rows: time and peak memory (constant under the cap).
void BM_ExecuteCapped10M(benchmark::State& state) {
  auto c = open(10'000'000);
  const double before = peak_rss_mb();
  for (auto _ : state) {
    auto r = c.execute({"SELECT * FROM t", std::nullopt, 500, 0}, {});
    if (!r || r->rows.size() != 500 || r->row_count != 10'000'000u)
      state.SkipWithError("bad result");
    std::string json = json::to_json_text(*r);
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["rss_growth_mb"] = peak_rss_mb() - before;
}
BENCHMARK(BM_ExecuteCapped10M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// (c) one sorted, filtered 100-row page of a 1-million-row table (count included).
void BM_FetchSortedFilteredPage1M(benchmark::State& state) {
  auto c = open(1'000'000);
  FetchOptions page{100, 500, SortSpec{"s", SortDirection::Desc}, "k = 5 AND n > 100"};
  for (auto _ : state) {
    auto r = c.fetch_data({"t"}, page, {});
    if (!r || r->rows.size() != 100) state.SkipWithError("bad page");
    benchmark::DoNotOptimize(&r->rows);
  }
}
BENCHMARK(BM_FetchSortedFilteredPage1M)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
