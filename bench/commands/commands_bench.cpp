// run_statement of a 200,000-row SELECT through the dispatcher, reply JSON included, against
// the connector's execute alone and execute plus writing its result as JSON (which any answer
// to the user interface must do). The command layer's own share is the difference between
// the last two; the one-row run shows its fixed cost (profile lookup, history row).
//
// The table is generated once in $QV_BENCH_DIR (default /tmp/quorvane-bench).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "commands/bench_dispatcher.h"
#include "connectors/handle/connector_handle.h"
#include "connectors/sqlite/sqlite_connector.h"
#include "json/json_out.h"
#include "text/uuid.h"

namespace {

using namespace quorvane;

// Row count the generated table holds and that BM_ConnectorExecute checks every result against;
// table_file writes this count into its file name as a fixed literal, so changing it means
// changing that name too.
constexpr int kRows = 200'000;
constexpr const char* kSelect = "SELECT * FROM t";

// An empty QV_BENCH_DIR counts as unset, and the directory is created on every call so callers can
// put files in it straight away.
std::filesystem::path bench_dir() {
  const char* d = std::getenv("QV_BENCH_DIR");
  std::filesystem::path dir = d && *d ? d : "/tmp/quorvane-bench";
  std::filesystem::create_directories(dir);
  return dir;
}

std::string table_file() {
  // The table is built once and then reused by later runs for as long as the file exists.
  const auto path = (bench_dir() / "commands_rows_200000.sqlite").string();
  if (std::filesystem::exists(path)) return path;
  // The table is built under a .part name and renamed only after the inserts succeed, so an
  // interrupted build never leaves a file that passes the exists() check; a leftover .part is
  // removed first.
  const std::string tmp = path + ".part";
  std::filesystem::remove(tmp);
  auto c = connectors::sqlite::SqliteConnector::connect({tmp}, {});
  if (!c) std::abort();
  // One script creates the table and fills it from a recursive count 1..kRows; for i = 3 the row
  // gets n 21, r 1.0, s 'text value 3', z NULL (odd i) and k 3.
  auto r = c->execute(
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT, b BLOB, z, k INTEGER, u "
       "TEXT);"
       "WITH RECURSIVE q(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM q WHERE i < " +
           std::to_string(kRows) +
           ") INSERT INTO t SELECT i, i * 7 % 1000, i / 3.0, 'text value ' || i, randomblob(16), "
           "CASE WHEN i % 2 THEN NULL ELSE i END, i % 97, hex(i * 31) FROM q;",
       std::nullopt, 0, 0},
      {});
  if (!r) std::abort();
  std::filesystem::rename(tmp, path);
  return path;
}

void BM_ConnectorExecute(benchmark::State& state) {
  // Opened read-only, so the timing rounds cannot alter the shared table.
  auto c = connectors::sqlite::SqliteConnector::connect({table_file()}, {.read_only = true});
  if (!c) std::abort();
  for (auto _ : state) {
    auto r = c->execute({kSelect, std::nullopt, 0, 0}, {});
    // Aborting on a short result keeps a broken run from reporting a fast time.
    if (!r || r->rows.size() != kRows) std::abort();
    benchmark::DoNotOptimize(&r->rows);
  }
}

void BM_ConnectorExecuteWithJson(benchmark::State& state) {
  auto c = connectors::sqlite::SqliteConnector::connect({table_file()}, {.read_only = true});
  if (!c) std::abort();
  for (auto _ : state) {
    auto r = c->execute({kSelect, std::nullopt, 0, 0}, {});
    if (!r) std::abort();
    // The JSON text is part of what is timed; subtracting BM_ConnectorExecute gives its cost.
    std::string text = json::to_json_text(*r);
    benchmark::DoNotOptimize(text.data());
  }
}

void run_through_dispatcher(benchmark::State& state, const char* statement) {
  // Each benchmark gets a fresh store under a new id, so saved profiles and history from earlier
  // runs do not carry over.
  const auto dir = bench_dir() / ("commands-store-" + new_uuid_v4());
  {
    // The inner scope ends the dispatcher, and with it the store, before remove_all deletes its
    // directory.
    bench::BenchDispatcher dispatcher(dir);
    auto call = [&](std::string_view name, const Json& args) {
      return dispatcher.call(name, args);
    };
    const Json profile = {{"id", "bench"},
                          {"name", "bench"},
                          {"environment", "local"},
                          {"color", "#6b7280"},
                          {"readOnly", true},
                          {"aiEnabled", false},
                          {"target", {{"engine", "sqlite"}, {"path", table_file()}}},
                          {"sshTunnel", nullptr},
                          {"createdAt", "2024-01-01T00:00:00Z"},
                          {"updatedAt", "2024-01-01T00:00:00Z"}};
    // Saving and connecting happen once, outside the timed loop.
    if (!call("save_connection", Json{{"profile", profile}}).ok) std::abort();
    if (!call("connect_connection", Json{{"id", "bench"}}).ok) std::abort();
    const Json args = {{"connectionId", "bench"}, {"statement", statement}, {"maxRows", 0},
                       {"timeoutMs", 0},          {"confirmed", false},     {"queryToken", "b"},
                       {"database", nullptr}};
    size_t bytes = 0;
    for (auto _ : state) {
      // Every round reuses the same queryToken; calls block until answered, so no two runs hold it
      // at once.
      auto reply = call("run_statement", args);
      if (!reply.ok) std::abort();
      bytes = reply.json.size();
      benchmark::DoNotOptimize(reply.json.data());
    }
    // Size of the last round's reply, in megabytes.
    state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
  }
  std::filesystem::remove_all(dir);
}

void BM_RunStatementThroughDispatcher(benchmark::State& state) {
  run_through_dispatcher(state, kSelect);
}

// The fixed cost of one run: profile lookup, risk check, token, history row, answer.
void BM_RunOneRowThroughDispatcher(benchmark::State& state) {
  run_through_dispatcher(state, "SELECT 1");
}

// MinTime makes each benchmark run for at least that many seconds, which gives the 200,000-row
// cases enough rounds.
BENCHMARK(BM_ConnectorExecute)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ConnectorExecuteWithJson)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RunStatementThroughDispatcher)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RunOneRowThroughDispatcher)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
