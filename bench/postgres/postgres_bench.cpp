// The PostgreSQL engine's result path against the server's own client, on the server of
// scripts/test-services (QV_PG_* variables):
//   BM_ExecuteRows/N   execute() of SELECT * over N rows, and the JSON text the UI receives
//   BM_PsqlCsv/N       psql --csv writing the same rows to a file
//   BM_Execute         BM_ExecuteRows/200000, under the name bench/results/compare pairs with
//                      BM_BareLibpq
//   BM_CappedRun       execute() of SELECT * over 10 M rows under the default cap of 500
//   BM_PsqlDiscard     psql reading the same 10 M rows, writing them nowhere
//   BM_BareLibpq       a bare libpq loop touching every value of 200,000 rows (the floor)
// Counters: cpu_ms is the CPU time of the process (and of its children, for psql) per
// iteration, steadier than wall time on a shared machine; peak_rss_mb the growth of the peak
// resident size over the run. The tables (qv_bench_rows_N, six columns as bench/results uses)
// are made once and kept; bench/postgres/compare runs this with interleaved repetitions and
// prints the ratios.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "connectors/postgres/postgres_connector.h"
#include "json/json_out.h"

namespace {

using namespace quorvane::connectors;

constexpr int64_t kCappedRows = 10'000'000;
constexpr uint32_t kDefaultCap = 500;

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

struct Server {
  std::string host = env("QV_PG_HOST", "127.0.0.1");
  std::string port = env("QV_PG_PORT", "5432");
  std::string user = env("QV_PG_USER", "qv");
  std::string password = env("QV_PG_PASSWORD", "qvpass");
  std::string db = env("QV_PG_DB", "qvtest");
  std::string out_file = fmt::format("/tmp/qv_pg_bench_{}.csv", getpid());
};

const Server& server() {
  static Server s;
  return s;
}

std::string table(int64_t rows) {
  return fmt::format("qv_bench_rows_{}", rows);
}

PGconn* raw_connect() {
  const auto& s = server();
  const char* k[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* v[] = {s.host.c_str(), s.port.c_str(), s.user.c_str(), s.password.c_str(),
                     s.db.c_str(),   "disable",      nullptr};
  return PQconnectdbParams(k, v, 0);
}

bool run_raw(const std::string& sql) {
  PGconn* c = raw_connect();
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) fmt::print(stderr, "{}: {}", sql, PQresultErrorMessage(r));
  PQclear(r);
  PQfinish(c);
  return ok;
}

bool make_table(int64_t rows) {
  return run_raw(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} AS SELECT g AS id, g * 7 % 1000 AS n, g / 3.0::float8 AS r, "
      "'text value ' || g AS s, timestamptz '2024-01-01 00:00:00+00' + g * interval '37 second' "
      "AS ts, jsonb_build_object('k', g, 's', 'v' || g) AS j FROM generate_series(1, {}) g",
      table(rows), rows));
}

double cpu_ms(int who) {
  rusage u{};
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::optional<postgres::PostgresConnector> connector(benchmark::State& state) {
  const auto& s = server();
  auto c = postgres::PostgresConnector::connect({.host = s.host,
                                                 .port = static_cast<uint16_t>(std::stoi(s.port)),
                                                 .username = s.user,
                                                 .database = s.db,
                                                 .ssl_mode = quorvane::SslMode::Disable},
                                                {.password = s.password});
  if (!c) {
    state.SkipWithError(c.error().display().c_str());
    return std::nullopt;
  }
  return std::move(*c);
}

void run_connector(benchmark::State& state, int64_t rows, uint32_t cap) {
  auto c = connector(state);
  if (!c) return;
  quorvane::runtime::CancellationToken token;
  const std::string sql = "SELECT * FROM " + table(rows);
  const double cpu0 = cpu_ms(RUSAGE_SELF);
  const long rss0 = peak_rss_kb();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = c->execute(ExecuteRequest{sql, std::nullopt, cap, 0}, token);
    if (!r || r->row_count != static_cast<uint64_t>(rows)) {
      state.SkipWithError(r ? "wrong row count" : r.error().display().c_str());
      return;
    }
    std::string json = quorvane::json::to_json_text(*r);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["cpu_ms"] = (cpu_ms(RUSAGE_SELF) - cpu0) / state.iterations();
  state.counters["peak_rss_mb"] = (peak_rss_kb() - rss0) / 1024.0;
  state.counters["answer_mb"] = bytes / 1e6;
}

void run_psql(benchmark::State& state, int64_t rows, const std::string& out) {
  const auto& s = server();
  const std::string cmd = fmt::format(
      "PGPASSWORD='{}' psql -X -q --csv 'host={} port={} user={} dbname={} sslmode=disable' -c "
      "'SELECT * FROM {}' >{}",
      s.password, s.host, s.port, s.user, s.db, table(rows), out);
  const double cpu0 = cpu_ms(RUSAGE_CHILDREN);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("psql failed");
      return;
    }
  }
  state.counters["cpu_ms"] = (cpu_ms(RUSAGE_CHILDREN) - cpu0) / state.iterations();
}

void BM_ExecuteRows(benchmark::State& state) {
  run_connector(state, state.range(0), 0);
}
void BM_Execute(benchmark::State& state) {
  run_connector(state, 200'000, 0);
}
void BM_PsqlCsv(benchmark::State& state) {
  run_psql(state, state.range(0), server().out_file);
}
void BM_CappedRun(benchmark::State& state) {
  run_connector(state, kCappedRows, kDefaultCap);
}
void BM_PsqlDiscard(benchmark::State& state) {
  run_psql(state, kCappedRows, "/dev/null");
}

void BM_BareLibpq(benchmark::State& state) {
  PGconn* c = raw_connect();
  const std::string sql = "SELECT * FROM " + table(200'000);
  for (auto _ : state) {
    PGresult* r = PQexec(c, sql.c_str());
    size_t bytes = 0;
    const int rows = PQntuples(r), cols = PQnfields(r);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) {
        benchmark::DoNotOptimize(PQgetvalue(r, i, j));
        bytes += PQgetlength(r, i, j);
      }
    benchmark::DoNotOptimize(bytes);
    PQclear(r);
  }
  PQfinish(c);
}

BENCHMARK(BM_ExecuteRows)->Arg(20'000)->Arg(200'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsqlCsv)->Arg(20'000)->Arg(200'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Execute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLibpq)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CappedRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsqlDiscard)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int64_t rows : {int64_t{20'000}, int64_t{200'000}, int64_t{2'000'000}, kCappedRows})
    if (!make_table(rows)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(server().out_file.c_str());
  return 0;
}
