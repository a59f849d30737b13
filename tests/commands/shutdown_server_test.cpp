// The application stops when told to, whatever is still running: quorvane-test-host, sent
// SIGTERM while a statement sleeps on the real PostgreSQL server of scripts/test-services,
// ends with status 0 instead of waiting for the statement.
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "json/json.h"
#include "support/test_env.h"

extern char** environ;

namespace quorvane {
namespace {

class Host {
 public:
  Host() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string dir = dir_.path().string();
    std::vector<std::string> args = {QV_TEST_HOST_PATH, "--data-dir", dir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[512] = {};
    std::string url;
    if (out && std::fgets(line, sizeof line, out)) url = line;
    if (out) std::fclose(out);
    std::smatch m;
    if (std::regex_search(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))"))) {
      port_ = std::stoi(m[1]);
      token_ = m[2];
    }
  }
  ~Host() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The answer's value; fails the test on an error.
  Json call(const std::string& name, const Json& args) const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(std::chrono::minutes(15));
    auto res = cli.Post(("/ipc/" + name).c_str(), {{"X-Quorvane-Token", token_}}, args.dump(),
                        "application/json");
    if (!res) return Json();
    Json answer = Json::parse(res->body);
    EXPECT_TRUE(answer["ok"].get<bool>()) << name << ": " << res->body;
    return answer["value"];
  }

  // SIGTERM, then the exit status (128 + signal when a signal ended it). Waits as long as the
  // process runs: a host that does not stop is caught by the test's time-out.
  int terminate() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  bool started() const { return port_ > 0; }

 private:
  quorvane::testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string token_;
  int port_ = 0;
};

TEST(Shutdown, ATermSignalEndsTheApplicationWhileAStatementRuns) {
  QV_REQUIRE_ENV(host, "QV_PG_HOST");
  QV_REQUIRE_ENV(port, "QV_PG_PORT");
  QV_REQUIRE_ENV(user, "QV_PG_USER");
  QV_REQUIRE_ENV(password, "QV_PG_PASSWORD");
  QV_REQUIRE_ENV(db, "QV_PG_DB");
  Host app;
  ASSERT_TRUE(app.started());
  const Json profile = {{"id", "pg"},
                        {"name", "pg"},
                        {"environment", "local"},
                        {"color", "#3b82f6"},
                        {"readOnly", false},
                        {"aiEnabled", false},
                        {"target",
                         {{"engine", "postgres"},
                          {"host", host},
                          {"port", std::stoi(port)},
                          {"username", user},
                          {"database", db},
                          {"sslMode", "disable"},
                          {"peerAuth", nullptr}}},
                        {"sshTunnel", nullptr},
                        {"createdAt", "2024-01-01T00:00:00Z"},
                        {"updatedAt", "2024-01-01T00:00:00Z"}};
  app.call("save_connection", {{"profile", profile}, {"secret", {{"password", password}}}});
  app.call("connect_connection", {{"id", "pg"}});

  const std::string tag = fmt::format("qvshutdown_{}", ::quorvane::testing::process_tag());
  const std::string sleep = "SELECT pg_sleep(600) AS " + tag;
  auto run = [&](const std::string& sql, const char* token) {
    return app.call("run_statement", {{"connectionId", "pg"},
                                      {"statement", sql},
                                      {"maxRows", 10},
                                      {"timeoutMs", 0},
                                      {"confirmed", false},
                                      {"queryToken", token},
                                      {"database", nullptr}});
  };
  std::thread sleeper([&] { (void)run(sleep, "sleep"); });
  const std::string running = fmt::format(
      "SELECT count(*) FROM pg_stat_activity WHERE query = '{}' AND state = 'active'", sleep);
  while (run(running, "check")["result"]["rows"][0][0]["v"] != 1) std::this_thread::yield();

  EXPECT_EQ(app.terminate(), 0);
  sleeper.join();

  // The server keeps sleeping for a client that is gone; end it.
  PGconn* c = PQconnectdb(
      fmt::format("host={} port={} user={} password={} dbname={}", host, port, user, password, db)
          .c_str());
  PGresult* r = PQexec(
      c, fmt::format("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = '{}'",
                     sleep)
             .c_str());
  PQclear(r);
  PQfinish(c);
}

}  // namespace
}  // namespace quorvane
