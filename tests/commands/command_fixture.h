#pragma once
// A running command layer over a temporary metadata store, the in-memory credential store and
// a real runtime, driven with JSON the way the user interface drives it.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "commands/app_state.h"
#include "commands/build_connector.h"
#include "commands/commands.h"
#include "connectors/handle/connector_handle.h"
#include "json/answer_buffer.h"
#include "json/json_parse.h"
#include "metadata/store.h"
#include "runtime/runtime.h"
#include "secrets/secrets.h"
#include "support/test_env.h"
#include "text/uuid.h"

namespace quorvane::commands::testing {

struct Answer {
  bool ok = false;
  Json value;  // the parsed answer (a string for plain-text errors)
  std::string text;
};

class CommandFixture : public ::testing::Test {
 protected:
  CommandFixture() {
    auto store = metadata::MetadataStore::connect(dir_ / "metadata.sqlite3");
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
    // Every task ends before the fixture does (the application's runtime gives up after its
    // grace instead).
    runtime_ = std::make_shared<runtime::Runtime>(
        runtime::RuntimeOptions{.workers = 4, .shutdown_grace = runtime::kWaitForAll});
    runtime::Runtime* rt = runtime_.get();
    auto state = std::make_shared<AppState>(std::move(*store), [rt](std::shared_ptr<const void> v) {
      rt->blocking().post([v = std::move(v)] {});
    });
    secrets_ = std::make_shared<secrets::MemorySecretStore>();
    auto ctx = std::make_shared<CommandContext>();
    ctx->state = state;
    ctx->runtime = rt;
    ctx->now = [this] {
      return *metadata::Timestamp::from_unix(1'700'000'000 + clock_.fetch_add(1));
    };
    ctx->new_id = [] { return new_uuid_v4(); };
    ctx->secrets = secrets_;
    ctx->build_connector = [this](const metadata::ConnectionProfile& p,
                                  const std::optional<std::string>& pw,
                                  const std::optional<std::string>& ssh) {
      if (before_build_) before_build_(p);
      auto built = build_connector(p, pw, ssh, runtime_->blocking_context());
      if (built && after_build_) after_build_(*built);
      return built;
    };
    ctx->export_path_allowed = [this](std::string_view path) {
      return allowed_paths_.count(std::string(path)) > 0;
    };
    // As the application does: the answer is written while the rows arrive.
    ctx->new_answer = [this]() -> std::shared_ptr<json::AnswerBuffer> {
      if (!write_answers_) return nullptr;
      return std::make_shared<json::AnswerBuffer>(json::AnswerBuffer::Kind::Private);
    };
    context_ = ctx;
    state_ = state;
    dispatcher_ = make_dispatcher(context_);
  }

  ~CommandFixture() override {
    runtime_.reset();  // runs what is queued and joins: no task outlives the fixture
    dispatcher_.reset();
    context_.reset();
    state_.reset();
  }

  // Dispatches and waits for the answer (sync commands answer before dispatch returns).
  Answer call(std::string_view name, const Json& args) {
    std::promise<commands::CommandReply> done;
    auto fut = done.get_future();
    dispatcher_->dispatch(name, args,
                          [&done](commands::CommandReply r) { done.set_value(std::move(r)); });
    return parse(fut.get());
  }
  // The text is read as a request body is: duplicate keys and long integers kept.
  Answer call(std::string_view name, const char* args_json) {
    return call(name, std::string(args_json));
  }
  Answer call(std::string_view name, const std::string& args_json) {
    auto args = json::parse_json_text(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    return call(name, args ? *args : Json::object());
  }

  // Starts a command and hands back the future of its answer.
  std::future<commands::CommandReply> start(std::string_view name, const Json& args) {
    auto done = std::make_shared<std::promise<commands::CommandReply>>();
    auto fut = done->get_future();
    dispatcher_->dispatch(name, args,
                          [done](commands::CommandReply r) { done->set_value(std::move(r)); });
    return fut;
  }

  static Answer parse(const commands::CommandReply& r) {
    Answer a;
    a.ok = r.ok;
    a.text = std::string(r.value());
    a.value = Json::parse(r.value());
    return a;
  }

  // A valid profile of a SQLite file in the test's directory.
  Json sqlite_profile(const std::string& id, const std::string& file,
                      const std::string& environment = "local", bool read_only = false) {
    return Json{{"id", id},
                {"name", "db " + id},
                {"environment", environment},
                {"color", "#3b82f6"},
                {"readOnly", read_only},
                {"aiEnabled", false},
                {"target", {{"engine", "sqlite"}, {"path", (dir_ / file).string()}}},
                {"sshTunnel", nullptr},
                {"createdAt", "2024-01-01T00:00:00Z"},
                {"updatedAt", "2024-01-01T00:00:00Z"}};
  }

  // Saves and connects profile `id` of the test servers' PostgreSQL (`engine` "postgres", the
  // variables QV_PG_*) or MariaDB ("mysql", QV_MARIADB_*). The test is skipped (failed in CI)
  // when scripts/test-services did not start it: the caller returns when IsSkipped() or
  // HasFatalFailure().
  void connect_sql_server(const std::string& id, const std::string& engine) {
    const std::string prefix = engine == "postgres" ? "QV_PG_" : "QV_MARIADB_";
    auto var = [&](const char* name) { return prefix + name; };
    QV_REQUIRE_ENV(host, var("HOST").c_str());
    QV_REQUIRE_ENV(port, var("PORT").c_str());
    QV_REQUIRE_ENV(user, var("USER").c_str());
    QV_REQUIRE_ENV(password, var("PASSWORD").c_str());
    QV_REQUIRE_ENV(db, var("DB").c_str());
    connect_target(id,
                   Json{{"engine", engine},
                        {"host", host},
                        {"port", std::stoi(port)},
                        {"username", user},
                        {"database", db},
                        {"sslMode", "prefer"},
                        {"peerAuth", nullptr}},
                   password);
  }

  // Saves a profile `id` of `target` (with `password` as its secret) and connects it; fails
  // the test otherwise.
  void connect_target(const std::string& id, const Json& target,
                      const std::optional<std::string>& password) {
    Json p = sqlite_profile(id, "unused.db");
    p["target"] = target;
    const Json secret = password ? Json{{"password", *password}} : Json(nullptr);
    auto saved = call("save_connection", Json{{"profile", p}, {"secret", secret}});
    ASSERT_TRUE(saved.ok) << saved.text;
    auto connected = call("connect_connection", Json{{"id", id}});
    ASSERT_TRUE(connected.ok && connected.value["success"] == true) << connected.text;
  }

  // Saves and connects a SQLite profile; fails the test otherwise.
  void save_and_connect(const Json& profile) {
    auto saved = call("save_connection", Json{{"profile", profile}, {"secret", nullptr}});
    ASSERT_TRUE(saved.ok) << saved.text;
    auto connected = call("connect_connection", Json{{"id", profile["id"]}});
    ASSERT_TRUE(connected.ok) << connected.text;
  }

  Answer run(const std::string& id, const std::string& sql, bool confirmed = false,
             const std::string& token = "tok", uint64_t timeout_ms = 0) {
    return call("run_statement", Json{{"connectionId", id},
                                      {"statement", sql},
                                      {"maxRows", 500},
                                      {"timeoutMs", timeout_ms},
                                      {"confirmed", confirmed},
                                      {"queryToken", token},
                                      {"database", nullptr}});
  }

  Json history(const Json& connection_id = nullptr, uint32_t limit = 200) {
    auto h = call("list_query_history", Json{{"connectionId", connection_id}, {"limit", limit}});
    EXPECT_TRUE(h.ok) << h.text;
    return h.value;
  }

  quorvane::testing::TempDir dir_;
  std::atomic<int64_t> clock_{0};
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<secrets::MemorySecretStore> secrets_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<const CommandContext> context_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::function<void(const metadata::ConnectionProfile&)> before_build_;
  std::function<void(BuiltConnector&)> after_build_;
  std::set<std::string> allowed_paths_;
  bool write_answers_ = true;
};

}  // namespace quorvane::commands::testing
