// Three readers of the same 200,000-row, 8-column result: the engine's execute() including the
// JSON text the UI receives, a bare libpq loop touching every value as text (the floor), and
// psql writing CSV to /dev/null. Needs the server of scripts/test-services (QV_PG_* variables).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "connectors/postgres/postgres_connector.h"

namespace {

using namespace quorvane::connectors;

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
  std::string schema = fmt::format("qvpg_bench_{}", getpid());
  std::string query() const { return fmt::format("SELECT * FROM {}.wide", schema); }
};

const Server& server() {
  static Server s;
  return s;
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

void BM_Execute(benchmark::State& state) {
  const auto& s = server();
  auto c = postgres::PostgresConnector::connect({.host = s.host,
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

void BM_BareLibpq(benchmark::State& state) {
  PGconn* c = raw_connect();
  for (auto _ : state) {
    PGresult* r = PQexec(c, server().query().c_str());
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

void BM_PsqlCsv(benchmark::State& state) {
  const auto& s = server();
  const std::string cmd = fmt::format(
      "PGPASSWORD='{}' psql -X -q --csv 'host={} port={} user={} dbname={} sslmode=disable' -c "
      "'{}' "
      ">/dev/null",
      s.password, s.host, s.port, s.user, s.db, s.query());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("psql failed");
      return;
    }
  }
}

BENCHMARK(BM_Execute)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareLibpq)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PsqlCsv)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  const auto& s = server();
  if (!run_raw(fmt::format(
          "CREATE SCHEMA {0}; CREATE TABLE {0}.wide AS SELECT g::int AS i, g::bigint * 1000003 AS "
          "b, "
          "(g / 7.0)::numeric(14,4) AS n, 'name ' || g AS t, "
          "timestamptz '2024-01-01 00:00:00+00' + g * interval '1.5 second' AS ts, g % 2 = 0 AS f, "
          "jsonb_build_object('k', g, 's', 'v' || g) AS j, decode(md5(g::text), 'hex') AS y "
          "FROM generate_series(1, 200000) g",
          s.schema)))
    return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  run_raw(fmt::format("DROP SCHEMA {} CASCADE", s.schema));
  return 0;
}
