// Splitting and risk assessment of a script of many statements: the cost must grow linearly
// with the text, so the bytes/s of the 1 MB and the 10 MB runs should match.

#include <benchmark/benchmark.h>

#include <string>

#include "safety/risk.h"
#include "sql/sql_util.h"

namespace {

// Repeats the five statements in turn until the text reaches the requested size in MiB, so it
// overshoots by at most one statement; megabytes = 1 gives a target of 1 << 20 = 1,048,576 bytes.
std::string script(size_t megabytes) {
  // Each statement hides a semicolon inside a string, a comment or a dollar-quoted body.
  static const char* kStatements[] = {
      "SELECT id, name, 'a;b' AS x FROM users WHERE created_at > now() - interval '1 day';\n",
      "-- nightly clean-up; keep it\nDELETE FROM sessions WHERE expires < now();\n",
      "UPDATE accounts SET balance = balance - 10 /* fee; */ WHERE id = 42;\n",
      "CREATE FUNCTION f() RETURNS int AS $fn$ BEGIN RETURN 1; END $fn$ LANGUAGE plpgsql;\n",
      "INSERT INTO logs (msg) VALUES ('it''s done; really'), ('C:\\');\n",
  };
  std::string out;
  const size_t target = megabytes << 20;
  // The modulus 5 must match the number of entries in kStatements.
  for (size_t i = 0; out.size() < target; ++i) out += kStatements[i % 5];
  return out;
}

void BM_Split(benchmark::State& state) {
  const std::string text = script(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(quorvane::split_sql_statements(text, quorvane::SqlDialect::Postgres));
  // Bytes per second is iterations times text size, so the 1 MB and 10 MB runs can be compared
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Assess(benchmark::State& state) {
  const std::string text = script(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(quorvane::safety::assess(quorvane::EngineKind::Postgres, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_AssessOneHugeStatement(benchmark::State& state) {
  // This is one statement with no semicolon at all: Arg(10) gives 7 + (10 << 20) = 10,485,767
  // bytes.
  const std::string text = "SELECT " + std::string(static_cast<size_t>(state.range(0)) << 20, 'x');
  for (auto _ : state)
    benchmark::DoNotOptimize(quorvane::safety::assess(quorvane::EngineKind::MySql, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

// Each argument is a script size in megabytes.
BENCHMARK(BM_Split)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Assess)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssessOneHugeStatement)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
