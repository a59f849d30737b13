// The answer reader alone: a JSONCompact body of the six benchmark columns (as the server
// writes them), fed in the pieces libcurl hands over, read into packed rows, with no cap and
// with the cap 500 (the rest only counted). Bytes per second are the body's.

#include <benchmark/benchmark.h>

#include <string>

#include "connectors/clickhouse/response.h"

namespace {

using quorvane::connectors::clickhouse::ResponseReader;
using quorvane::connectors::clickhouse::RowReading;

std::string body_of(int64_t rows) {
  std::string b =
      "{\n\t\"meta\":\n\t[\n\t\t{\n\t\t\t\"name\": \"id\",\n\t\t\t\"type\": \"UInt64\"\n\t\t},\n"
      "\t\t{\n\t\t\t\"name\": \"n\",\n\t\t\t\"type\": \"Int32\"\n\t\t},\n"
      "\t\t{\n\t\t\t\"name\": \"r\",\n\t\t\t\"type\": \"Float64\"\n\t\t},\n"
      "\t\t{\n\t\t\t\"name\": \"s\",\n\t\t\t\"type\": \"String\"\n\t\t},\n"
      "\t\t{\n\t\t\t\"name\": \"ts\",\n\t\t\t\"type\": \"DateTime\"\n\t\t},\n"
      "\t\t{\n\t\t\t\"name\": \"j\",\n\t\t\t\"type\": "
      "\"String\"\n\t\t}\n\t],\n\n\t\"data\":\n\t[\n";
  for (int64_t i = 1; i <= rows; ++i) {
    const std::string n = std::to_string(i);
    b += "\t\t[\"" + n + "\", " + std::to_string(i * 7 % 1000) + ", " +
         std::to_string(static_cast<double>(i) / 3) + ", \"text value " + n +
         "\", \"2024-01-01 00:01:14\", \"{\\\"k\\\":" + n + ",\\\"s\\\":\\\"v" + n + "\\\"}\"]" +
         (i < rows ? ",\n" : "\n");
  }
  b += "\t],\n\n\t\"rows\": " + std::to_string(rows) +
       ",\n\n\t\"statistics\":\n\t{\n\t\t\"elapsed\": 0.1,\n\t\t\"rows_read\": 1,\n\t\t"
       "\"bytes_read\": 1\n\t}\n}\n";
  return b;
}

void read_body(benchmark::State& state, uint32_t cap) {
  const std::string body = body_of(state.range(0));
  constexpr size_t kPiece = 256 * 1024;
  for (auto _ : state) {
    ResponseReader reader(RowReading{true, cap});
    for (size_t at = 0; at < body.size(); at += kPiece)
      reader.feed(std::string_view(body).substr(at, kPiece));
    auto r = reader.finish();
    if (!r || !r->response) state.SkipWithError("not read");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
}

void BM_ReadAll(benchmark::State& state) {
  read_body(state, 0);
}
void BM_ReadCapped(benchmark::State& state) {
  read_body(state, 500);
}

BENCHMARK(BM_ReadAll)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCapped)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
