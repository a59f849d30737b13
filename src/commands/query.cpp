// Statement execution: the risk preview, run_statement with its safety rules and history
// entry, cancel_query, and the data view's page fetch.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "commands/commands.h"
#include "commands/live_connection.h"
#include "connectors/handle/connector_handle.h"
#include "connectors/sql_runs.h"
#include "core/redact.h"
#include "metadata/store.h"
#include "safety/risk.h"
#include "safety/risk_pg_functions.h"

namespace quorvane::commands {

std::optional<SqlDialect> sql_dialect(EngineKind engine) {
  switch (engine) {
    case EngineKind::Postgres:
      return SqlDialect::Postgres;
    case EngineKind::MySql:
      return SqlDialect::MySql;
    case EngineKind::Sqlite:
      return SqlDialect::Sqlite;
    case EngineKind::ClickHouse:
      return SqlDialect::ClickHouse;
    case EngineKind::Redis:
    case EngineKind::MongoDb:
      break;
  }
  return std::nullopt;
}

namespace {

using metadata::Environment;

AppError read_only_refusal(const metadata::ConnectionProfile& profile) {
  return AppError(ErrorCode::Unsupported,
                  fmt::format("'{}' is set to read-only. Turn off Read-only in the connection's "
                              "settings to run write statements.",
                              profile.name));
}

std::string reasons(const safety::RiskAssessment& risk) {
  std::vector<std::string> seen;
  for (const auto& s : risk.statements)
    for (const auto& k : s.matched_keywords)
      if (std::find(seen.begin(), seen.end(), k) == seen.end()) seen.push_back(k);
  return fmt::format("{}", fmt::join(seen, ", "));
}

// The successful answer of run_statement: the result, or the request to confirm a write.
struct ExecuteOutcome {
  struct Completed {
    connectors::QueryResult result;
  };
  struct ConfirmationRequired {
    safety::RiskAssessment risk;
    Environment environment;
    std::string connection_name;
  };
  std::variant<Completed, ConfirmationRequired> value;
};

void write_json(json::JsonOut& out, const ExecuteOutcome& o) {
  out.begin_object();
  out.key("type");
  if (const auto* c = std::get_if<ExecuteOutcome::Completed>(&o.value)) {
    out.string("completed");
    out.key("result");
    connectors::write_json(out, c->result);
  } else {
    const auto& r = std::get<ExecuteOutcome::ConfirmationRequired>(o.value);
    out.string("confirmationRequired");
    out.key("risk");
    safety::write_json(out, r.risk);
    out.key("environment");
    metadata::write_json(out, r.environment);
    out.key("connectionName");
    out.string(r.connection_name);
  }
  out.end_object();
}

// A data view's page that may write, on a profile whose writes are confirmed first.
AppError filter_asks(const metadata::ConnectionProfile& profile, std::string_view reasons) {
  return AppError(
      ErrorCode::Unsupported,
      fmt::format("This filter may write ({}) and '{}' is a {} connection: run it as a "
                  "statement in the query editor, where writes are confirmed.",
                  reasons, profile.name, metadata::environment_text(profile.environment)));
}

// Statement `index` of `risk` (every one when unknown) as the server's word made it: writing,
// with the server's message as the user sees any error's.
void mark_written(safety::RiskAssessment& risk, const connectors::ConnectorError& refusal) {
  const auto index = refusal.statement();
  const std::string message = AppError::from(refusal).message();
  for (size_t i = 0; i < risk.statements.size(); ++i) {
    if (index && *index != i) continue;
    auto& s = risk.statements[i];
    s.is_mutating = true;
    s.read_only_guarded = false;
    s.server_message = message;
    if (std::find(s.matched_keywords.begin(), s.matched_keywords.end(),
                  safety::kWritesOnTheServer) == s.matched_keywords.end())
      s.matched_keywords.emplace_back(safety::kWritesOnTheServer);
  }
  risk.is_mutating = true;
}

inline constexpr std::string_view kTokenInUse =
    "a statement with this query token is already running";

// Removes the query token when the operation is over, whatever its outcome.
class TokenScope {
 public:
  TokenScope(AppState& state, std::string query_token, runtime::CancellationToken token)
      : state_(state), query_token_(std::move(query_token)), token_(std::move(token)) {}
  ~TokenScope() { state_.clear_cancel_token(query_token_, token_); }
  TokenScope(const TokenScope&) = delete;
  TokenScope& operator=(const TokenScope&) = delete;

 private:
  AppState& state_;
  std::string query_token_;
  runtime::CancellationToken token_;
};

// Runs `work` with the query token, which is also cancelled when the connector is retired.
// A query token that another run holds is refused before anything runs: a cancel by it must
// reach the one run it names.
template <class F>
auto run_cancellable(AppState& state, const LiveConnector& live, std::string query_token, F work)
    -> std::expected<decltype(work(std::declval<const runtime::CancellationToken&>())), AppError> {
  auto registered = state.register_cancel_token(query_token);
  if (!registered) return std::unexpected(AppError(ErrorCode::InvalidInput, kTokenInUse));
  const runtime::CancellationToken& token = *registered;
  TokenScope scope(state, std::move(query_token), token);
  auto stop_on_retire = live.retired.on_cancel([token] { token.cancel(); });
  return work(token);
}

// The arguments of run_statement, each read once into the place it is used from: the
// statement, database, row cap and time-out straight into the request the connector runs.
struct RunArgs {
  std::string connection_id;
  connectors::ExecuteRequest request;
  bool confirmed = false;
  std::string query_token;
};

// The run's answer, which its rows are written into as they arrive; none when no memory can be
// had for it (the result is then held whole, as without one).
std::shared_ptr<json::AnswerBuffer> answer_or_none(const CommandContext& ctx) {
  try {
    return ctx.new_answer();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::expected<ExecuteOutcome, AppError> run_statement(const CommandContext& ctx, RunArgs args) {
  AppState& state = *ctx.state;
  auto profile = state.store().get_connection_profile(args.connection_id);
  if (!profile) return std::unexpected(profile.error());
  const auto& saved = *profile;
  if (!saved) return std::unexpected(AppError(ErrorCode::NotFound, "connection not found"));
  auto live = use_connector(ctx, args.connection_id, &*saved);
  if (!live) return std::unexpected(live.error());

  const auto engine = saved->engine();
  const bool confirms = saved->confirms_writes();
  // SQL text is cut once: the pieces judged are the pieces the connector sends. Where the
  // verdict counts, PostgreSQL calls are judged by the server's functions; Redis commands are
  // judged by the server's flags.
  safety::RiskAssessment risk;
  const auto& held = live->connector->variant();
  const auto* pg = std::get_if<connectors::postgres::PostgresConnector>(&held);
  // Without a database the connector refuses the run itself.
  const auto database = pg ? pg->run_database(args.request) : std::nullopt;
  if (pg && database && (saved->read_only || confirms)) {
    auto run = pg->assess_run(args.request.sql, *database);
    if (!run)
      return std::unexpected(
          operation_failed(ctx, args.connection_id, *live, run.error(), saved->name));
    risk = std::move(run->risk);
    args.request.statements = std::move(run->statements);
  } else if (const auto* redis = std::get_if<connectors::redis::RedisConnector>(&held)) {
    risk = redis->assess(args.request.sql);
  } else if (const auto dialect = sql_dialect(engine)) {
    auto run = safety::assess_sql_run(args.request.sql, *dialect);
    risk = std::move(run.risk);
    args.request.statements = std::move(run.statements);
  } else {
    risk = safety::assess(engine, args.request.sql);
  }
  auto confirmation = [&]() -> ExecuteOutcome {
    return ExecuteOutcome{ExecuteOutcome::ConfirmationRequired{
        std::move(risk), (*profile)->environment, (*profile)->name}};
  };
  if (risk.is_mutating) {
    // What a read-only profile lets through, its read-only session keeps from writing.
    if (saved->read_only && safety::refused_on_read_only(risk))
      return std::unexpected(read_only_refusal(*saved));
    if (confirms && !args.confirmed) return confirmation();
  }
  // Unconfirmed, the run is tried in the engine's read-only session (ConnectOptions).
  args.request.writes_confirmed = confirms && args.confirmed;
  if (ctx.new_answer) args.request.answer = answer_or_none(ctx);

  metadata::Timestamp executed_at;
  auto ran = run_cancellable(state, *live, args.query_token, [&](const auto& token) {
    executed_at = ctx.now();
    return live->connector->execute(args.request, token);
  });
  // A refused token ran nothing: no history row either.
  if (!ran) return std::unexpected(std::move(ran.error()));
  connectors::ConnectorResult<connectors::QueryResult> outcome = std::move(*ran);
  // The server refused, read-only, what the check let through: nothing changed, and the user
  // is asked as for any other write.
  if (!outcome && confirms && !args.confirmed && outcome.error().write_refused()) {
    mark_written(risk, outcome.error());
    return confirmation();
  }

  metadata::QueryHistoryEntry entry;
  entry.id = ctx.new_id();
  entry.connection_id = args.connection_id;
  entry.connection_name = saved->name;
  entry.engine = engine;
  entry.statement = std::move(args.request.sql);
  entry.executed_at = executed_at;
  if (outcome) {
    entry.status = metadata::HistoryStatus::Success;
    if (const auto& rows = outcome->row_count) {
      entry.row_count = static_cast<int64_t>(*rows);
    } else if (const auto& affected = outcome->rows_affected) {
      entry.row_count = static_cast<int64_t>(*affected);
    }
    entry.duration_ms = static_cast<int64_t>(outcome->duration_ms);
  } else {
    entry.status = outcome.error().kind() == connectors::ConnectorError::Kind::Cancelled
                       ? metadata::HistoryStatus::Cancelled
                       : metadata::HistoryStatus::Error;
    entry.error_message = bounded_error_text(outcome.error().display(), kMaxOutsideErrorChars);
  }
  // A lost history row must not cost the user the result.
  (void)state.store().insert_history_entry(entry);

  if (!outcome) {
    return std::unexpected(
        operation_failed(ctx, args.connection_id, *live, outcome.error(), saved->name));
  }
  return ExecuteOutcome{ExecuteOutcome::Completed{std::move(*outcome)}};
}

std::expected<connectors::QueryResult, AppError> fetch_table_data(
    const CommandContext& ctx, const std::string& connection_id,
    const std::vector<std::string>& path, const connectors::FetchOptions& opts,
    std::string query_token) {
  const auto profile = saved_profile(ctx, connection_id);
  auto live = use_connector(ctx, connection_id, profile ? &*profile : nullptr);
  if (!live) return std::unexpected(live.error());
  // The filter and the sort column reach the database inside the page statement: they are
  // judged as that statement, and the data view has no confirmation to ask for.
  const bool confirms = profile && profile->confirms_writes();
  if ((opts.filter || opts.sort) && (!profile || profile->read_only || confirms)) {
    if (!profile) return std::unexpected(AppError(ErrorCode::NotFound, "connection not found"));
    if (const auto dialect = sql_dialect(profile->engine())) {
      const std::string page =
          connectors::page_select_sql(quote_identifier("t", *dialect), opts, *dialect);
      safety::RiskAssessment risk;
      if (const auto* pg =
              std::get_if<connectors::postgres::PostgresConnector>(&live->connector->variant())) {
        auto judged = pg->assess(page, pg->database_of(path));
        if (!judged)
          return std::unexpected(
              operation_failed(ctx, connection_id, *live, judged.error(), profile->name));
        risk = std::move(*judged);
      } else {
        risk = safety::assess_sql(page, *dialect);
      }
      if (risk.is_mutating && profile->read_only && safety::refused_on_read_only(risk))
        return std::unexpected(AppError(
            ErrorCode::Unsupported,
            fmt::format("'{}' is set to read-only and this filter may write ({}). Turn off "
                        "Read-only in the connection's settings to run write statements.",
                        profile->name, reasons(risk))));
      if (risk.is_mutating && confirms)
        return std::unexpected(filter_asks(*profile, reasons(risk)));
    }
  }
  auto ran = run_cancellable(*ctx.state, *live, std::move(query_token), [&](const auto& token) {
    return live->connector->fetch_data(path, opts, token);
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  auto& page = *ran;
  // The page runs read-only there: the server refused to read it without writing.
  if (!page && confirms && page.error().write_refused()) {
    if (opts.filter) return std::unexpected(filter_asks(*profile, safety::kWritesOnTheServer));
    return std::unexpected(AppError(
        ErrorCode::Unsupported,
        fmt::format("Reading this object writes on the server and '{}' is a {} connection: run "
                    "it as a statement in the query editor, where writes are confirmed.",
                    profile->name, metadata::environment_text(profile->environment))));
  }
  if (!page) {
    return std::unexpected(operation_failed(ctx, connection_id, *live, page.error(),
                                            profile ? profile->name : connection_id));
  }
  return std::move(*page);
}

}  // namespace

void register_query_commands(CommandTable& table, const Context& ctx) {
  table.add("assess_statement_risk", RunMode::Sync, [](const Json& args) {
    ArgReader a("assess_statement_risk", args);
    QV_ARG(engine, a.required("engine", read_engine_kind));
    QV_ARG(statement, a.required("statement", json::read_string));
    return reply_value(safety::assess(engine, statement));
  });

  table.add("run_statement", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("run_statement", args);
    QV_ARG(connection_id, a.required("connectionId", json::read_string));
    QV_ARG(statement, a.required("statement", json::read_string));
    QV_ARG(max_rows, a.required("maxRows", json::read_u32));
    QV_ARG(timeout_ms, a.required("timeoutMs", json::read_u64));
    QV_ARG(confirmed, a.required("confirmed", json::read_bool));
    QV_ARG(query_token, a.required("queryToken", json::read_string));
    QV_ARG(database, a.optional("database", json::read_string));
    return reply_result(run_statement(
        *ctx, RunArgs{std::move(connection_id),
                      {std::move(statement), std::move(database), max_rows, timeout_ms},
                      confirmed,
                      std::move(query_token)}));
  });

  table.add("cancel_query", RunMode::Sync, [ctx](const Json& args) {
    ArgReader a("cancel_query", args);
    QV_ARG(query_token, a.required("queryToken", json::read_string));
    return reply_bool(ctx->state->cancel_query(query_token));
  });

  table.add("fetch_table_data", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("fetch_table_data", args);
    QV_ARG(connection_id, a.required("connectionId", json::read_string));
    QV_ARG(path, a.required("path", read_string_list));
    QV_ARG(opts, a.required("opts", connectors::read_fetch_options));
    QV_ARG(query_token, a.required("queryToken", json::read_string));
    return reply_result(fetch_table_data(*ctx, connection_id, path, opts, std::move(query_token)));
  });
}

}  // namespace quorvane::commands
