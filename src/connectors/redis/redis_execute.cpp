#include <fmt/format.h>

#include <chrono>

#include "connectors/redis/redis_connector.h"
#include "connectors/run_guarded.h"
#include "core/mutex.h"
#include "safety/risk_redis.h"
#include "sql/sql_util.h"
#include "text/ascii.h"

namespace quorvane::connectors::redis {

namespace {

// A run reads one reply per command, in protocol 2. After HELLO 3 no reply could be read; after
// CLIENT REPLY OFF or SKIP the server sends none, and the run would wait for it until its
// time-out; after MONITOR or a (un)subscription the replies no longer follow the commands one
// by one, so those can only end a run.
std::optional<std::string> refused_in_run(const std::vector<std::string>& words, bool last) {
  auto is = [&](size_t i, std::string_view w) {
    return words.size() > i && text::iequals_ascii(words[i], w);
  };
  if (is(0, "HELLO") && words.size() > 1 && words[1] != "2")
    return fmt::format("only protocol 2 can be read here: HELLO {}", words[1]);
  if (is(0, "CLIENT") && is(1, "REPLY") && (is(2, "OFF") || is(2, "SKIP")))
    return fmt::format("the server sends no answer after CLIENT REPLY {}: it cannot be run here",
                       text::to_ascii_upper(words[2]));
  for (std::string_view streaming : {"MONITOR", "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE",
                                     "UNSUBSCRIBE", "PUNSUBSCRIBE", "SUNSUBSCRIBE"})
    if (!last && is(0, streaming))
      return fmt::format(
          "{} can only be the last command of a run: the replies after it do not answer the "
          "commands one by one",
          text::to_ascii_upper(words[0]));
  return std::nullopt;
}

// The run's own connection, reachable by the guard's interrupt from another thread.
struct RunLink {
  core::Mutex mutex;
  std::shared_ptr<RedisLink> link QV_GUARDED_BY(mutex);
  bool closed QV_GUARDED_BY(mutex) = false;
};

ConnectorError run_failure(LinkFailure f) {
  if (f.link_lost) return ConnectorError::connection_lost(std::move(f.text));
  return map_redis_err(std::move(f.text));
}

}  // namespace

ConnectorResult<QueryResult> RedisConnector::execute(
    const ExecuteRequest& request, const runtime::CancellationToken& cancel) const {
  // One reading of the text, by the same rules the risk check reads it with: the commands
  // judged are the commands sent, word for word.
  auto lines = safety::read_redis_commands(request.sql);
  const auto& table = *state_->commands;
  std::vector<bool> mutating;
  mutating.reserve(lines.size());
  bool writes = false;
  for (const auto& line : lines) {
    const bool m = line.error || safety::redis_command_writes(line.words, table).has_value();
    mutating.push_back(m);
    writes = writes || m;
  }
  if (state_->read_only && writes)
    return std::unexpected(ConnectorError::unsupported(kReadOnlyRefused));
  if (lines.empty()) return std::unexpected(ConnectorError::invalid_input("no command to execute"));
  std::vector<std::vector<std::string>> commands;
  commands.reserve(lines.size());
  for (auto& line : lines) {
    if (line.error) return std::unexpected(ConnectorError::invalid_input(std::move(*line.error)));
    if (auto refusal = refused_in_run(line.words, &line == &lines.back()))
      return std::unexpected(ConnectorError::unsupported(std::move(*refusal)));
    commands.push_back(std::move(line.words));
  }

  auto run = std::make_shared<RunLink>();
  auto gate = std::make_shared<SendGate>();
  auto state = state_;
  const uint32_t max_rows = request.max_rows;
  auto outcome = run_guarded<QueryResult>(
      state->run_on, cancel, request.timeout_ms,
      [state, run, gate, commands = std::move(commands), mutating = std::move(mutating),
       max_rows]() -> ConnectorResult<QueryResult> {
        auto opened = state->manager->open_run_link();
        if (!opened) {
          // The server was reached before (the connector is connected): a refusal now is a
          // lost connection, unless the server itself said no.
          if (opened.error().refused_by_server)
            return std::unexpected(map_redis_err(std::move(opened.error().text)));
          return std::unexpected(ConnectorError::connection_lost(std::move(opened.error().text)));
        }
        std::shared_ptr<RedisLink> link = std::move(*opened);
        {
          core::MutexLock lock(run->mutex);
          if (run->closed) return std::unexpected(ConnectorError::cancelled());
          run->link = link;
        }
        const size_t n = commands.size();
        QueryResult result;
        std::vector<std::string> notices;
        for (size_t i = 0; i < n; ++i) {
          const auto start = std::chrono::steady_clock::now();
          // Rows past the cap are counted as they arrive and never held.
          ResultSink sink(max_rows);
          if (!gate->sending()) return std::unexpected(ConnectorError::cancelled());
          if (auto read = link->call_into(commands[i], sink); !read)
            return std::unexpected(run_failure(std::move(read.error())));
          const uint64_t ms = elapsed_ms(start);
          result = sink.finish(mutating[i], ms);
          if (n > 1) {
            notices.push_back(result.rows_affected
                                  ? fmt::format("Command {}: {} row(s) affected ({}ms)", i + 1,
                                                *result.rows_affected, ms)
                                  : fmt::format("Command {}: {} row(s) ({}ms)", i + 1,
                                                result.row_count.value_or(0), ms));
          }
        }
        if (n > 1) result.notices = std::move(notices);
        return result;
      },
      // The server cannot stop a command it has received: there is no interrupt, and a
      // command that may write is waited for. Letting the run go closes its connection alone,
      // which also frees the server from a blocking command.
      GuardStops{gate, nullptr,
                 [run] {
                   core::MutexLock lock(run->mutex);
                   run->closed = true;
                   if (run->link) run->link->interrupt();
                 },
                 writes ? kSettleAfterStop : std::chrono::milliseconds(0)});
  return outcome;
}

}  // namespace quorvane::connectors::redis
