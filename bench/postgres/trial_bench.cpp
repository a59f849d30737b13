// What a production profile's read-only trial costs a run: run_statement through the
// dispatcher on a writable production profile (its session read-only, the statement tried
// there) beside the same run on a local profile (read-write, no trial, as every writable
// profile ran before), on loopback and through an SSH tunnel of the test sshd:
//   BM_Run/<profile>_<route>_select1   a 1-row SELECT (no function called)
//   BM_Run/<profile>_<route>_call      SELECT lower('a'): the names a text calls are read again
// on the servers of scripts/test-services (QV_PG_* and QV_SSH_* variables). bench/postgres/
// compare prints the pairs' ratios.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "commands/bench_dispatcher.h"
#include "ssh/session.h"
#include "text/uuid.h"

namespace {

using namespace quorvane;

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// A HOME whose known_hosts vouches for the test sshd, set once for the process.
void trust_test_sshd() {
  static const bool done = [] {
    const auto home = std::filesystem::temp_directory_path() / ("qv-trial-bench-" + new_uuid_v4());
    std::filesystem::create_directories(home / ".ssh");
    std::ifstream pub(std::filesystem::path(env("QV_SSH_HOST_KEYS")) / "host_ed25519.pub");
    std::string type, key;
    pub >> type >> key;
    std::ofstream(home / ".ssh" / "known_hosts")
        << "[127.0.0.1]:" << env("QV_SSH_PORT") << " " << type << " " << key << "\n";
    setenv("HOME", home.c_str(), 1);
    return true;
  }();
  (void)done;
}

void run(benchmark::State& state, bool production, bool tunnel, const char* statement) {
  if (env("QV_PG_PORT").empty() || (tunnel && env("QV_SSH_PORT").empty())) {
    state.SkipWithError("the test servers are not running (scripts/test-services)");
    return;
  }
  if (tunnel) trust_test_sshd();
  const auto dir = std::filesystem::temp_directory_path() / ("qv-trial-" + new_uuid_v4());
  {
    bench::BenchDispatcher dispatcher(dir);
    auto call = [&](std::string_view name, const Json& args) {
      return dispatcher.call(name, args);
    };
    Json profile = {{"id", "bench"},
                    {"name", "bench"},
                    {"environment", production ? "production" : "local"},
                    {"color", "#6b7280"},
                    {"readOnly", false},
                    {"aiEnabled", false},
                    {"target",
                     {{"engine", "postgres"},
                      {"host", "127.0.0.1"},
                      {"port", std::stoi(env("QV_PG_PORT"))},
                      {"username", env("QV_PG_USER", "qv")},
                      {"database", env("QV_PG_DB", "qvtest")},
                      {"sslMode", "disable"},
                      {"peerAuth", nullptr}}},
                    {"sshTunnel", nullptr},
                    {"createdAt", "2024-01-01T00:00:00Z"},
                    {"updatedAt", "2024-01-01T00:00:00Z"}};
    Json secret = {{"password", env("QV_PG_PASSWORD", "qvpass")}};
    if (tunnel) {
      profile["sshTunnel"] = Json{{"enabled", true},
                                  {"host", "127.0.0.1"},
                                  {"port", std::stoi(env("QV_SSH_PORT"))},
                                  {"username", env("QV_SSH_USER")},
                                  {"auth", {{"kind", "password"}}},
                                  {"savedHostId", nullptr}};
      secret["sshPassphrase"] = env("QV_SSH_PASSWORD");
    }
    if (!call("save_connection", Json{{"profile", profile}, {"secret", secret}}).ok) std::abort();
    auto connected = call("connect_connection", Json{{"id", "bench"}});
    if (!connected.ok) {
      state.SkipWithError(std::string(connected.value()).c_str());
      return;
    }
    const Json args = {{"connectionId", "bench"}, {"statement", statement}, {"maxRows", 500},
                       {"timeoutMs", 30000},      {"confirmed", false},     {"queryToken", "b"},
                       {"database", nullptr}};
    for (auto _ : state) {
      auto reply = call("run_statement", args);
      if (!reply.ok || reply.json.find("\"completed\"") == std::string::npos) std::abort();
      benchmark::DoNotOptimize(reply.json.data());
    }
    call("disconnect_connection", Json{{"id", "bench"}});
  }
  ssh::shutdown_all_sessions();
  std::filesystem::remove_all(dir);
}

void BM_Run(benchmark::State& state, bool production, bool tunnel, const char* statement) {
  run(state, production, tunnel, statement);
}

BENCHMARK_CAPTURE(BM_Run, dev_loopback_select1, false, false, "SELECT 1")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Run, prod_loopback_select1, true, false, "SELECT 1")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Run, dev_tunnel_select1, false, true, "SELECT 1")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Run, prod_tunnel_select1, true, true, "SELECT 1")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Run, dev_loopback_call, false, false, "SELECT lower('a')")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Run, prod_loopback_call, true, false, "SELECT lower('a')")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Run, dev_tunnel_call, false, true, "SELECT lower('a')")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Run, prod_tunnel_call, true, true, "SELECT lower('a')")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
