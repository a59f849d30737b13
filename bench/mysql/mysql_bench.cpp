// Three readers of the same 200,000-row, 8-column result: the engine's execute() including the
// JSON text the UI receives, a bare Connector/C loop touching every value (the floor), and the
// mariadb client in batch mode writing to /dev/null. Needs the server of scripts/test-services
// (QV_MARIADB_* variables).

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

void BM_Execute(benchmark::State& state) {
  const auto& s = server();
  auto c = mysql::MySqlConnector::connect({.host = s.host,
                                           .port = static_cast<uint16_t>(std::stoi(s.port)),
                                           .username = s.user,
                                           .database = s.db,
                                           .ssl_mode = quorvane::SslMode::Disable},
                                          {.password = s.password});
  if (!c) {
    state.SkipWithError(c.error().display().c_str());
    return;
  }
  quorvane::runtime::CancellationToken token;
  for (auto _ : state) {
    auto r = c->execute(ExecuteRequest{s.query(), std::nullopt, 0, 0}, token);
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    std::string json = quorvane::json::to_json_text(*r);
    benchmark::DoNotOptimize(json.data());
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
  const auto& s = server();
  // The password travels in the environment, not on the command line.
  setenv("MYSQL_PWD", s.password.c_str(), 1);
  const std::string cmd = fmt::format(
      "mariadb --no-defaults --skip-ssl --batch -h {} -P {} -u {} {} -e '{}' >/dev/null", s.host,
      s.port, s.user, s.db, s.query());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("mariadb client failed");
      return;
    }
  }
}

BENCHMARK(BM_Execute)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareConnectorC)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MariadbBatch)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  run_raw(fmt::format("DROP TABLE `{}`.`{}`", s.db, s.table));
  return 0;
}
