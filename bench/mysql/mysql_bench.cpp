// The MySQL engine's result path against the mariadb client, on the server of
// scripts/test-services (QV_MARIADB_* variables):
//   BM_ExecuteRows/N   execute() of SELECT * over N rows, and the JSON text the UI receives
//   BM_MariadbRows/N   mariadb --batch writing the same rows to a file
//   BM_CappedRun       execute() of SELECT * over 10 M rows under the default cap of 500
//   BM_MariadbDiscard  mariadb --batch reading the same 10 M rows into /dev/null
//   BM_Cancel          a cancel until the server shows the statement gone (QV_BENCH_MYSQL_PORT:
//                      connect through another port, an SSH forward of the same server)
//   BM_Execute, BM_BareConnectorC, BM_MariadbBatch   a wide 200,000-row result (8 columns) for
//                      bench/results/compare: execute(), a bare Connector/C loop, the client
// Counters as in bench/postgres. The qv_bench_rows_N tables (six columns as bench/results uses)
// are made once and kept; bench/mysql/compare prints the ratios.

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "connectors/mysql/mysql_connector.h"

namespace {

using namespace quorvane::connectors;

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

struct Server {
  std::string host = env("QV_MARIADB_HOST", "127.0.0.1");
  std::string port = env("QV_MARIADB_PORT", "3306");
  std::string user = env("QV_MARIADB_USER", "qv");
  std::string password = env("QV_MARIADB_PASSWORD", "qvpass");
  std::string db = env("QV_MARIADB_DB", "qvtest");
  std::string table = fmt::format("qvmy_bench_{}", getpid());
  std::string query() const { return fmt::format("SELECT * FROM `{}`.`{}`", db, table); }
  std::string out_file() const { return fmt::format("/tmp/qv_my_bench_{}.tsv", getpid()); }
  mysql::ConnectParams params() const {
    return {host, static_cast<uint16_t>(std::stoi(port)),
            user, password,
            db,   quorvane::SslMode::Disable,
            false};
  }
};

const Server& server() {
  static Server s;
  return s;
}

bool run_raw(const std::string& sql) {
  auto opened = mysql::open_connection(server().params());
  if (!opened.connection) {
    fmt::print(stderr, "connect: {}\n", opened.error);
    return false;
  }
  auto r = mysql::run_for_effect(*opened.connection, sql);
  if (!r) fmt::print(stderr, "{}: {}\n", sql, r.error());
  return r.has_value();
}

constexpr int64_t kCappedRows = 10'000'000;
constexpr uint32_t kDefaultCap = 500;

std::string rows_table(int64_t rows) {
  return fmt::format("`{}`.`qv_bench_rows_{}`", server().db, rows);
}

// The six columns bench/results uses; made once and kept.
bool make_rows_table(int64_t rows) {
  const std::string t = rows_table(rows);
  auto opened = mysql::open_connection(server().params());
  if (!opened.connection) return false;
  auto n = mysql::query_table(*opened.connection, "SELECT COUNT(*) FROM " + t);
  if (n && n->rows.size() == 1 && n->rows[0][0] == std::to_string(rows)) return true;
  return run_raw("DROP TABLE IF EXISTS " + t) &&
         run_raw(fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, n INT, r DOUBLE, s VARCHAR(40), "
                             "ts DATETIME, j JSON)",
                             t)) &&
         run_raw(fmt::format("INSERT INTO {} SELECT seq, seq * 7 % 1000, seq / 3.0, "
                             "CONCAT('text value ', seq), TIMESTAMP '2024-01-01 00:00:00' + "
                             "INTERVAL seq * 37 SECOND, JSON_OBJECT('k', seq, 's', CONCAT('v', "
                             "seq)) FROM seq_1_to_{}",
                             t, rows));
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

std::optional<mysql::MySqlConnector> connector(benchmark::State& state, uint16_t port = 0) {
  const auto& s = server();
  auto c = mysql::MySqlConnector::connect(
      {.host = s.host,
       .port = port ? port : static_cast<uint16_t>(std::stoi(s.port)),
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

void run_connector(benchmark::State& state, const std::string& sql, uint64_t rows, uint32_t cap) {
  auto c = connector(state);
  if (!c) return;
  quorvane::runtime::CancellationToken token;
  const double cpu0 = cpu_ms(RUSAGE_SELF);
  const long rss0 = peak_rss_kb();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = c->execute(ExecuteRequest{sql, std::nullopt, cap, 0}, token);
    if (!r || (rows && r->row_count != rows)) {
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

void run_client(benchmark::State& state, const std::string& sql, const std::string& out) {
  const auto& s = server();
  // The password travels in the environment, not on the command line.
  setenv("MYSQL_PWD", s.password.c_str(), 1);
  const std::string cmd =
      fmt::format("mariadb --no-defaults --skip-ssl --batch -h {} -P {} -u {} {} -e '{}' >{}",
                  s.host, s.port, s.user, s.db, sql, out);
  const double cpu0 = cpu_ms(RUSAGE_CHILDREN);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("mariadb client failed");
      return;
    }
  }
  state.counters["cpu_ms"] = (cpu_ms(RUSAGE_CHILDREN) - cpu0) / state.iterations();
}

void BM_Execute(benchmark::State& state) {
  run_connector(state, server().query(), 0, 0);
}
void BM_ExecuteRows(benchmark::State& state) {
  run_connector(state, "SELECT * FROM " + rows_table(state.range(0)), state.range(0), 0);
}
void BM_MariadbRows(benchmark::State& state) {
  run_client(state, "SELECT * FROM " + rows_table(state.range(0)), server().out_file());
}
void BM_CappedRun(benchmark::State& state) {
  run_connector(state, "SELECT * FROM " + rows_table(kCappedRows), kCappedRows, kDefaultCap);
}
void BM_MariadbDiscard(benchmark::State& state) {
  run_client(state, "SELECT * FROM " + rows_table(kCappedRows), "/dev/null");
}

// Cancel of SELECT SLEEP(30), 250 ms after it started: from the token's cancel until the server
// no longer shows the statement. QV_BENCH_MYSQL_PORT points the connector elsewhere (an SSH forward
// of the same server, say) while the server is watched directly.
void BM_Cancel(benchmark::State& state) {
  const char* via = std::getenv("QV_BENCH_MYSQL_PORT");
  auto c = connector(state, via ? static_cast<uint16_t>(std::atoi(via)) : 0);
  if (!c) return;
  auto watch = mysql::open_connection(server().params());
  if (!watch.connection) {
    state.SkipWithError(watch.error.c_str());
    return;
  }
  auto running = [&] {
    auto t = mysql::query_table(*watch.connection,
                                "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = "
                                "'SELECT SLEEP(30)'");
    return t && !t->rows.empty() && t->rows[0][0] != "0";
  };
  for (auto _ : state) {
    state.PauseTiming();
    quorvane::runtime::CancellationToken token;
    std::thread runner([&] {
      (void)c->execute(ExecuteRequest{"SELECT SLEEP(30)", std::nullopt, 0, 0}, token);
    });
    while (!running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // As a user would: the cancel comes a moment after the statement started.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    state.ResumeTiming();
    token.cancel();
    while (running()) {
    }
    state.PauseTiming();
    runner.join();
    state.ResumeTiming();
  }
}

void BM_BareConnectorC(benchmark::State& state) {
  auto opened = mysql::open_connection(server().params());
  if (!opened.connection) {
    state.SkipWithError(opened.error.c_str());
    return;
  }
  MYSQL* m = opened.connection->get();
  const std::string q = server().query();
  for (auto _ : state) {
    if (mysql_real_query(m, q.data(), q.size()) != 0) {
      state.SkipWithError(mysql_error(m));
      return;
    }
    MYSQL_RES* res = mysql_use_result(m);
    const unsigned cols = mysql_num_fields(res);
    size_t bytes = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      const unsigned long* len = mysql_fetch_lengths(res);
      for (unsigned j = 0; j < cols; ++j) {
        benchmark::DoNotOptimize(row[j]);
        bytes += len[j];
      }
    }
    benchmark::DoNotOptimize(bytes);
    mysql_free_result(res);
  }
}

void BM_MariadbBatch(benchmark::State& state) {
  run_client(state, server().query(), "/dev/null");
}

BENCHMARK(BM_Execute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareConnectorC)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MariadbBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecuteRows)->Arg(20'000)->Arg(200'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MariadbRows)->Arg(20'000)->Arg(200'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CappedRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MariadbDiscard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cancel)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  const auto& s = server();
  if (!run_raw(fmt::format("CREATE TABLE `{}`.`{}` (i INT, b BIGINT, n DECIMAL(14,4), "
                           "t VARCHAR(40), ts DATETIME(3), f TINYINT(1), j JSON, y VARBINARY(16)) "
                           "ENGINE=InnoDB CHARSET=utf8mb4",
                           s.db, s.table)) ||
      !run_raw(fmt::format(
          "INSERT INTO `{}`.`{}` SELECT seq, seq * 1000003, seq / 7, CONCAT('name ', seq), "
          "TIMESTAMP'2024-01-01 00:00:00' + INTERVAL seq * 1500 MICROSECOND, seq % 2 = 0, "
          "JSON_OBJECT('k', seq, 's', CONCAT('v', seq)), UNHEX(MD5(seq)) FROM seq_1_to_200000",
          s.db, s.table)))
    return 1;
  for (int64_t rows : {int64_t{20'000}, int64_t{200'000}, int64_t{2'000'000}, kCappedRows})
    if (!make_rows_table(rows)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  run_raw(fmt::format("DROP TABLE `{}`.`{}`", s.db, s.table));
  std::remove(s.out_file().c_str());
  return 0;
}
