// Cost of redact_secrets on a 1 MB error text, with and without secrets in it.
#include <benchmark/benchmark.h>

#include <string>

#include "core/redact.h"

namespace {

std::string make_text(bool with_secrets) {
  std::string text;
  const std::string plain = "ERROR: relation \"orders\" does not exist at character 15; ";
  const std::string secret = "postgres://alice:s3cret@db:5432/app password=hunter2 Bearer abc.def ";
  while (text.size() < (1 << 20)) text += (with_secrets && text.size() % 7 == 0) ? secret : plain;
  return text;
}

void BM_RedactPlain(benchmark::State& state) {
  const std::string text = make_text(false);
  for (auto _ : state) benchmark::DoNotOptimize(quorvane::redact_secrets(text));
  // Throughput is counted over the input text.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_RedactPlain)->Unit(benchmark::kMillisecond);

void BM_RedactWithSecrets(benchmark::State& state) {
  const std::string text = make_text(true);
  for (auto _ : state) benchmark::DoNotOptimize(quorvane::redact_secrets(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_RedactWithSecrets)->Unit(benchmark::kMillisecond);

}  // namespace
