// Cost of the host-key look-up every SSH connection makes: reading a large known_hosts file
// (plain, wildcard and hashed lines) and judging the offered key against its entries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "ssh/known_hosts.h"

namespace {

constexpr const char* kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGUxyp24y+1hssNiiGqHfGISYhBNKZZZxoVCN0oWOIeD";

// `lines` lines, every `hashed_every`th one hashed (the form ssh-keygen -H writes), the entry
// for the looked-up name last.
std::string write_file(int lines, int hashed_every) {
  const std::string path =
      "/tmp/qv-known-hosts-bench-" + std::to_string(lines) + "-" + std::to_string(hashed_every);
  std::ofstream out(path);
  for (int i = 0; i < lines; ++i) {
    if (hashed_every > 0 && i % hashed_every == 0) {
      out << "|1|"
          << "c2FsdHNhbHRzYWx0c2FsdHNhbHQ="
          << "|"
          << "aGFzaGhhc2hoYXNoaGFzaGhhc2g="
          << " " << kKey << "\n";
    } else {
      out << "host" << i << ".example,10.0." << (i / 250) % 250 << "." << i % 250 << ",!bad*"
          << " " << kKey << "\n";
    }
  }
  out << "[127.0.0.1]:2222 " << kKey << "\n";
  return path;
}

void BM_ReadAndJudge(benchmark::State& state) {
  const std::string path =
      write_file(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::string offered = std::string(kKey).substr(12);
  for (auto _ : state) {
    auto entries = quorvane::ssh::read_known_hosts(path, "[127.0.0.1]:2222");
    benchmark::DoNotOptimize(quorvane::ssh::judge_host_key(*entries, offered));
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_ReadAndJudge)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({10000, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
