// Writing a 200,000-row, 8-column result as the JSON the user interface receives.
#include <benchmark/benchmark.h>

#include "connectors/result_types.h"

namespace {

using quorvane::connectors::CellValue;
using quorvane::connectors::QueryResult;

QueryResult make_result(size_t rows) {
  QueryResult r;
  // All eight columns are declared TEXT, while the cells below carry integer, decimal, text,
  // boolean, floating and bytes values, so every kind of cell writer is timed.
  for (int c = 0; c < 8; ++c) r.columns.push_back({"col" + std::to_string(c), "TEXT", true});
  // Reserving up front keeps vector growth out of the setup.
  r.rows.reserve(rows);
  for (size_t i = 0; i < rows; ++i) {
    r.rows.push_back({CellValue::integer(int64_t(i)), CellValue::integer(int64_t(i) * 1000003),
                      CellValue::decimal("12345.678"),
                      CellValue::text("name number " + std::to_string(i)),
                      CellValue::text("2024-01-02T03:04:05Z"), CellValue::boolean(i % 2 == 0),
                      CellValue::floating(double(i) / 7.0), CellValue::bytes("\x01\x02\x03\x04")});
  }
  return r;
}

void BM_WriteResultJson(benchmark::State& state) {
  const QueryResult r = make_result(200000);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = quorvane::json::to_json_text(r);
    // Only the last round's size is kept; the counter reports that value.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = double(bytes);
}
BENCHMARK(BM_WriteResultJson)->Unit(benchmark::kMillisecond);

}  // namespace
