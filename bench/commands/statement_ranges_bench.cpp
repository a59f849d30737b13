// statement_ranges of a 1 MiB editor text, the answer to one Run without a selection: the
// request body read as the bridge reads it, the command's reading and its JSON answer. The
// command is synchronous (it answers on the main thread), so this is the pause Run costs there.

#include <benchmark/benchmark.h>

#include <string>

#include "commands/commands.h"
#include "commands/statement_ranges.h"
#include "json/json_parse.h"

namespace {

using namespace quorvane;

// Scripts of about 1 MiB per engine, with the constructs the readers keep whole.
std::string script(std::string_view engine) {
  static const char* kPostgres[] = {
      "SELECT id, name, 'a;b' AS x FROM users WHERE created_at > now() - interval '1 day';\n",
      "-- nightly clean-up; keep it\nDELETE FROM sessions WHERE expires < now();\n",
      "CREATE FUNCTION f() RETURNS int AS $fn$ BEGIN RETURN 1; END $fn$ LANGUAGE plpgsql;\n",
      "SELECT E'it\\'s; done', /* a /* nested; */ comment */ 'é😀';\n",
  };
  static const char* kMySql[] = {
      "SELECT id, name, 'a;b' AS x FROM users WHERE created_at > now() - interval 1 day;\n",
      "CREATE PROCEDURE p()\nBEGIN\n  SELECT 1;\n  DELETE FROM t;\nEND;\n",
      "SELECT 1 --x;\nSELECT 2 -- y;\n;\n",
      "SELECT `a;b` FROM t # comment; here\n;\n",
  };
  static const char* kRedis[] = {
      "SET user:1 'a;b'\n",
      "HSET h f 😀 g \"x\\\"y\"\n",
      "# a comment; here\nGET user:1\n",
      "ZADD z 1 a 2 b; ZRANGE z 0 -1\n",
  };
  const char** parts = engine == "postgres" ? kPostgres : engine == "mysql" ? kMySql : kRedis;
  std::string out;
  for (size_t i = 0; out.size() < (size_t{1} << 20); ++i) out += parts[i % 4];
  return out;
}

void BM_StatementRanges(benchmark::State& state, const char* engine) {
  const std::string body = Json{{"engine", engine}, {"text", script(engine)}}.dump();
  commands::CommandTable table;
  commands::register_statement_commands(table);
  const auto* entry = table.find("statement_ranges");
  for (auto _ : state) {
    auto args = json::parse_json_text(body);
    auto reply = entry->handler(*args);
    if (!reply.ok) state.SkipWithError("statement_ranges failed");
    benchmark::DoNotOptimize(reply);
  }
  const auto args = json::parse_json_text(body);
  state.counters["statements"] =
      static_cast<double>(Json::parse(entry->handler(*args).value()).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The reading alone, without the JSON around it.
void BM_StatementRangesBody(benchmark::State& state, EngineKind engine, const char* name) {
  const std::string text = script(name);
  for (auto _ : state) benchmark::DoNotOptimize(commands::statement_ranges(engine, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_StatementRanges, postgres, "postgres")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StatementRanges, mysql, "mysql")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StatementRanges, redis, "redis")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StatementRangesBody, postgres, EngineKind::Postgres, "postgres")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StatementRangesBody, mysql, EngineKind::MySql, "mysql")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StatementRangesBody, redis, EngineKind::Redis, "redis")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
