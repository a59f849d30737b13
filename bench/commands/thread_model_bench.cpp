// The two figures of the thread model, through the dispatcher as the user interface drives it:
// - list_connections while twice as many statements run as there are task workers (each
//   waiting on the server until cancelled);
// - cancel_query of a running MySQL statement (SELECT SLEEP), from the cancel request to the
//   statement's "cancelled" answer, which must not wait for the server-side KILL QUERY.
// Both need the MySQL server of scripts/test-services (QV_MARIADB_* variables).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/build_connector.h"
#include "commands/commands.h"
#include "metadata/store.h"
#include "secrets/secrets.h"
#include "text/uuid.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// A command layer over a fresh store in a temporary directory, with the runtime's defaults
// (one task worker per hardware thread).
class Layer {
 public:
  Layer() : dir_(std::filesystem::temp_directory_path() / ("qv-bench-" + new_uuid_v4())) {
    std::filesystem::create_directories(dir_);
    auto store = metadata::MetadataStore::connect(dir_ / "metadata.sqlite3");
    if (!store) std::abort();
    runtime::Runtime* rt = &runtime_;
    auto ctx = std::make_shared<commands::CommandContext>();
    ctx->state = std::make_shared<AppState>(std::move(*store), [rt](std::shared_ptr<const void> v) {
      rt->blocking().post([v = std::move(v)] {});
    });
    ctx->runtime = rt;
    ctx->now = [] { return metadata::Timestamp::now(); };
    ctx->new_id = [] { return new_uuid_v4(); };
    ctx->secrets = std::make_shared<secrets::MemorySecretStore>();
    ctx->build_connector = [rt](const metadata::ConnectionProfile& p,
                                const std::optional<std::string>& pw,
                                const std::optional<std::string>& ssh) {
      return commands::build_connector(p, pw, ssh, rt->blocking_context());
    };
    dispatcher_ = commands::make_dispatcher(ctx);
  }
  ~Layer() {
    dispatcher_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::future<commands::CommandReply> start(std::string_view name, const Json& args) {
    auto done = std::make_shared<std::promise<commands::CommandReply>>();
    auto fut = done->get_future();
    dispatcher_->dispatch(name, args,
                          [done](commands::CommandReply r) { done->set_value(std::move(r)); });
    return fut;
  }
  commands::CommandReply call(std::string_view name, const Json& args) {
    return start(name, args).get();
  }

  bool save_and_connect(const std::string& id, const Json& target, const Json& secret) {
    const Json profile = {{"id", id},
                          {"name", id},
                          {"environment", "local"},
                          {"color", "#6b7280"},
                          {"readOnly", false},
                          {"aiEnabled", false},
                          {"target", target},
                          {"sshTunnel", nullptr},
                          {"createdAt", "2024-01-01T00:00:00Z"},
                          {"updatedAt", "2024-01-01T00:00:00Z"}};
    return call("save_connection", Json{{"profile", profile}, {"secret", secret}}).ok &&
           call("connect_connection", Json{{"id", id}}).ok;
  }

  static Json run_args(const std::string& id, const std::string& sql, const std::string& token) {
    return Json{{"connectionId", id}, {"statement", sql},    {"maxRows", 0},       {"timeoutMs", 0},
                {"confirmed", false}, {"queryToken", token}, {"database", nullptr}};
  }

  size_t workers() { return runtime_.tasks().size(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  runtime::Runtime runtime_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

Json mysql_target() {
  return {{"engine", "mysql"},
          {"host", env("QV_MARIADB_HOST", "127.0.0.1")},
          {"port", std::stoi(env("QV_MARIADB_PORT", "3306"))},
          {"username", env("QV_MARIADB_USER", "qv")},
          {"database", env("QV_MARIADB_DB", "qvtest")},
          {"sslMode", "disable"},
          {"peerAuth", nullptr}};
}

Json mysql_secret() {
  return {{"password", env("QV_MARIADB_PASSWORD", "qvpass")}, {"sshPassphrase", nullptr}};
}

constexpr const char* kNoServer =
    "no MySQL server: start scripts/test-services and source its env file";

// Cancels a running statement's token, asking again until the statement has registered it.
void cancel_when_registered(Layer& layer, const std::string& token) {
  while (!Json::parse(layer.call("cancel_query", Json{{"queryToken", token}}).value()).get<bool>())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The statements wait on the server (SELECT SLEEP), as a slow query does, so the figure is
// the thread model's and not the processor's. Four statements per connection: the engine's
// pool holds four.
void BM_ListConnectionsWhileStatementsRun(benchmark::State& state) {
  Layer layer;
  const size_t running = 2 * layer.workers();
  std::vector<std::future<commands::CommandReply>> statements;
  for (size_t i = 0; i < running; ++i) {
    const std::string id = "busy" + std::to_string(i / 4);
    if (i % 4 == 0 && !layer.save_and_connect(id, mysql_target(), mysql_secret())) {
      state.SkipWithError(kNoServer);
      return;
    }
    const std::string token = "run" + std::to_string(i);
    statements.push_back(
        layer.start("run_statement", Layer::run_args(id, "SELECT SLEEP(600)", token)));
  }
  // Not timed: every statement must have reached the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto reply = layer.call("list_connections", Json::object());
    const auto end = Clock::now();
    if (!reply.ok) std::abort();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
  for (size_t i = 0; i < running; ++i) cancel_when_registered(layer, "run" + std::to_string(i));
  for (auto& s : statements) s.get();
  state.counters["statements_running"] = static_cast<double>(running);
  state.counters["task_workers"] = static_cast<double>(layer.workers());
}

void BM_CancelMySqlStatement(benchmark::State& state) {
  Layer layer;
  if (!layer.save_and_connect("my", mysql_target(), mysql_secret())) {
    state.SkipWithError(kNoServer);
    return;
  }
  int n = 0;
  for (auto _ : state) {
    const std::string token = "cancel" + std::to_string(n++);
    auto run = layer.start("run_statement", Layer::run_args("my", "SELECT SLEEP(30)", token));
    // Not timed: the statement must be running on the server before it can be cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto begin = Clock::now();
    while (
        !Json::parse(layer.call("cancel_query", Json{{"queryToken", token}}).value()).get<bool>()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      begin = Clock::now();
    }
    auto reply = run.get();
    const auto end = Clock::now();
    if (reply.ok || reply.value().find("cancelled") == std::string::npos) {
      state.SkipWithError(
          ("the statement did not end as cancelled: " + std::string(reply.value())).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
}

BENCHMARK(BM_ListConnectionsWhileStatementsRun)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);
BENCHMARK(BM_CancelMySqlStatement)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
