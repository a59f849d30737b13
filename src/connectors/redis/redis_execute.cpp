#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "connectors/redis/redis_connector.h"
#include "connectors/run_guarded.h"
#include "safety/risk.h"
#include "sql/sql_util.h"

namespace quorvane::connectors::redis {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// hiredis reads RESP2 only: after HELLO 3 no reply of the run could be read.
std::optional<std::string> refused_in_run(const std::vector<std::string>& words) {
  if (upper(words[0]) == "HELLO" && words.size() > 1 && words[1] != "2")
    return fmt::format("only protocol 2 can be read here: HELLO {}", words[1]);
  return std::nullopt;
}

// The command as the risk rules read it: its first two words unquoted, on one line. Any
// character that could make the rules cut or read the line differently becomes "_", which
// no command name holds (so such a name counts as unknown, a sub-command as not read-only).
std::string risk_line(const std::vector<std::string>& words) {
  std::string line;
  for (size_t i = 0; i < words.size() && i < 2; ++i) {
    if (i > 0) line += ' ';
    for (char c : words[i]) {
      const auto b = static_cast<unsigned char>(c);
      line += (b <= 0x20 || b >= 0x80 || c == ';' || c == '#' || c == '"' || c == '\'' || c == '\\')
                  ? '_'
                  : c;
    }
    if (words[i].empty()) line += '_';
  }
  return line;
}

// The run's own connection, reachable by the guard's interrupt from another thread.
struct RunLink {
  std::mutex mutex;  // guards link and closed
  std::shared_ptr<RedisLink> link;
  bool closed = false;
};

}  // namespace

ConnectorResult<QueryResult> RedisConnector::execute(
    const ExecuteRequest& request, const runtime::CancellationToken& cancel) const {
  if (state_->read_only && safety::assess_redis(request.sql).is_mutating)
    return std::unexpected(ConnectorError::unsupported(kReadOnlyRefused));
  auto pieces = split_redis_commands(request.sql);
  if (pieces.empty())
    return std::unexpected(ConnectorError::invalid_input("no command to execute"));
  std::vector<std::vector<std::string>> commands;
  commands.reserve(pieces.size());
  for (const auto& piece : pieces) {
    auto words = tokenize_redis_command(piece);
    if (!words) return std::unexpected(ConnectorError::invalid_input(std::move(words.error())));
    if (auto refusal = refused_in_run(*words))
      return std::unexpected(ConnectorError::unsupported(std::move(*refusal)));
    commands.push_back(std::move(*words));
  }
  // The rules judge exactly the words that will be sent, one line per command, so a quoted
  // command name ("SET", 'del') is judged as the server will read it.
  std::string judged;
  for (const auto& words : commands) judged += risk_line(words) + "\n";
  auto risk = safety::assess_redis(judged);
  if (state_->read_only && risk.is_mutating)
    return std::unexpected(ConnectorError::unsupported(kReadOnlyRefused));
  std::vector<bool> mutating(commands.size(), false);
  for (size_t i = 0; i < mutating.size() && i < risk.statements.size(); ++i)
    mutating[i] = risk.statements[i].is_mutating;

  auto run = std::make_shared<RunLink>();
  auto state = state_;
  const uint32_t max_rows = request.max_rows;
  auto outcome = run_guarded<QueryResult>(
      state->run_on, cancel, request.timeout_ms,
      [state, run, commands = std::move(commands), mutating = std::move(mutating),
       max_rows]() -> ConnectorResult<QueryResult> {
        auto opened = state->manager->open_run_link();
        if (!opened) return std::unexpected(map_redis_err(std::move(opened.error().text)));
        std::shared_ptr<RedisLink> link = std::move(*opened);
        {
          std::lock_guard lock(run->mutex);
          if (run->closed) return std::unexpected(ConnectorError::cancelled());
          run->link = link;
        }
        const size_t n = commands.size();
        QueryResult result;
        std::vector<std::string> notices;
        for (size_t i = 0; i < n; ++i) {
          const auto start = std::chrono::steady_clock::now();
          auto reply = link->call(commands[i]);
          if (!reply) return std::unexpected(map_redis_err(std::move(reply.error())));
          const uint64_t ms = elapsed_ms(start);
          result = value_to_query_result(*reply, mutating[i], ms);
          if (n > 1) {
            notices.push_back(result.rows_affected
                                  ? fmt::format("Command {}: {} row(s) affected ({}ms)", i + 1,
                                                *result.rows_affected, ms)
                                  : fmt::format("Command {}: {} row(s) ({}ms)", i + 1,
                                                result.row_count.value_or(0), ms));
          }
          if (max_rows != 0 && result.rows.size() > max_rows) {
            result.rows.resize(max_rows);
            result.truncated = true;
          }
        }
        if (n > 1) result.notices = std::move(notices);
        return result;
      },
      [run] {
        // The run's connection alone: closing it frees the server from a blocking command.
        std::lock_guard lock(run->mutex);
        run->closed = true;
        if (run->link) run->link->interrupt();
      });
  return outcome;
}

}  // namespace quorvane::connectors::redis
