// Bad object paths, filters and statements on every engine of scripts/test-services, through
// the dispatcher: each is answered at once, and no answer quotes more than 200 characters of
// what was sent. Names that are empty or hold a NUL are refused before a driver sees them.
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "core/app_error.h"

namespace quorvane::commands::testing {
namespace {

const std::string kHuge(256 * 1024, 'a');
const std::string kNul("\0", 1);

struct Engine {
  const char* id;
  Json target;
  std::optional<std::string> password;
};

std::vector<Engine> server_engines() {
  using quorvane::testing::env;
  std::vector<Engine> out;
  if (auto port = env("QV_PG_PORT"))
    out.push_back({"postgres",
                   {{"engine", "postgres"},
                    {"host", "127.0.0.1"},
                    {"port", std::stoi(*port)},
                    {"username", env("QV_PG_USER").value_or("")},
                    {"database", env("QV_PG_DB").value_or("")},
                    {"sslMode", "disable"},
                    {"peerAuth", nullptr}},
                   env("QV_PG_PASSWORD")});
  if (auto port = env("QV_MARIADB_PORT"))
    out.push_back({"mysql",
                   {{"engine", "mysql"},
                    {"host", "127.0.0.1"},
                    {"port", std::stoi(*port)},
                    {"username", env("QV_MARIADB_USER").value_or("")},
                    {"database", env("QV_MARIADB_DB").value_or("")},
                    {"sslMode", "disable"},
                    {"peerAuth", nullptr}},
                   env("QV_MARIADB_PASSWORD")});
  if (auto port = env("QV_REDIS_PORT"))
    out.push_back({"redis",
                   {{"engine", "redis"},
                    {"url", "redis://127.0.0.1:" + *port + "/5"},
                    {"username", env("QV_REDIS_USER").value_or("")}},
                   env("QV_REDIS_PASSWORD")});
  if (auto url = env("QV_CH_URL"))
    out.push_back({"clickhouse",
                   {{"engine", "clickhouse"},
                    {"url", *url},
                    {"username", env("QV_CH_USER").value_or("")},
                    {"database", "default"}},
                   env("QV_CH_PASSWORD")});
  if (auto url = env("QV_MONGO_URL"))
    out.push_back({"mongodb", {{"engine", "mongodb"}, {"uri", *url}}, std::nullopt});
  return out;
}

class BadInputServerTest : public CommandFixture {
 protected:
  std::vector<Engine> connect_all() {
    auto engines = server_engines();
    if (engines.size() < 5 && quorvane::testing::running_in_ci()) {
      ADD_FAILURE() << "scripts/test-services did not start every server";
    }
    for (const auto& e : engines) {
      Json p = sqlite_profile(e.id, "unused.db");
      p["target"] = e.target;
      Json secret = e.password ? Json{{"password", *e.password}} : Json();
      auto saved = call("save_connection", Json{{"profile", p}, {"secret", secret}});
      EXPECT_TRUE(saved.ok) << saved.text;
      auto connected = call("connect_connection", Json{{"id", e.id}});
      EXPECT_TRUE(connected.ok) << e.id << ": " << connected.text;
    }
    return engines;
  }
  static Json page(const std::string& id, const Json& path, Json opts = nullptr) {
    if (opts.is_null()) opts = {{"limit", 10}, {"offset", 0}};
    return {{"connectionId", id}, {"path", path}, {"opts", opts}, {"queryToken", "page"}};
  }
  static Json statement(const std::string& id, const std::string& sql) {
    return {{"connectionId", id}, {"statement", sql},    {"maxRows", 10},      {"timeoutMs", 30000},
            {"confirmed", false}, {"queryToken", "run"}, {"database", nullptr}};
  }
  // The answer is JSON, and an error quotes at most 200 characters of the huge input.
  void expect_bounded(const char* command, const Json& args) {
    auto a = call(command, args);
    if (a.ok) return;
    ASSERT_TRUE(a.value.is_object()) << a.text;
    const std::string message = a.value["message"];
    EXPECT_LE(message.size(), kMaxErrorChars + 3) << message;
    EXPECT_EQ(message.find(std::string(201, 'a')), std::string::npos) << message.substr(0, 400);
  }
};

TEST_F(BadInputServerTest, HugeNamesFiltersAndStatementsAreQuotedCut) {
  for (const auto& e : connect_all()) {
    SCOPED_TRACE(e.id);
    const std::string id = e.id;
    const Json paths[] = {Json::array({kHuge}), Json::array({"x", kHuge}),
                          Json::array({kHuge, "x"}), Json::array({"x", "y", kHuge})};
    for (const auto& path : paths) {
      expect_bounded("browse_schema", {{"connectionId", id}, {"path", path}});
      expect_bounded("describe_object", {{"connectionId", id}, {"path", path}});
      expect_bounded("fetch_table_data", page(id, path));
    }
    for (Json opts : {Json{{"limit", 10}, {"offset", 0}, {"filter", kHuge}},
                      Json{{"limit", 10}, {"offset", 0}, {"filter", "a = " + kHuge}},
                      Json{{"limit", 10},
                           {"offset", 0},
                           {"sort", {{"column", kHuge}, {"direction", "desc"}}}}}) {
      expect_bounded("fetch_table_data", page(id, {"x", "y"}, opts));
    }
    for (const std::string& sql : {kHuge, "SELECT " + kHuge, "SELECT 1 FROM " + kHuge,
                                   "db." + kHuge + ".find({})", "GET " + kHuge}) {
      expect_bounded("run_statement", statement(id, sql));
    }
  }
}

// Every engine but Redis (whose keys may be empty or hold any byte) refuses a NUL in a name, a
// filter or a statement with invalid_input before its client library sees it (a C string would
// end there, so what ran would not be what was judged). An empty name is refused the same way
// where the library has a precondition on it (libmongoc aborts the process on an empty
// collection name); the SQL servers answer it with their own clear error.
TEST_F(BadInputServerTest, EmptyAndNulNamesAreRefused) {
  for (const auto& e : connect_all()) {
    SCOPED_TRACE(e.id);
    if (std::string_view(e.id) == "redis") continue;
    const bool checks_empty = std::string_view(e.id) == "mongodb";
    const std::pair<Json, bool> paths[] = {
        {Json::array({"", ""}), false},   {Json::array({"x", ""}), false},
        {Json::array({"", "x"}), false},  {Json::array({"x", kNul}), true},
        {Json::array({kNul, "x"}), true}, {Json::array({"x", "a" + kNul + "b"}), true}};
    for (const auto& [path, nul] : paths) {
      SCOPED_TRACE(path.dump());
      for (const char* command : {"describe_object", "fetch_table_data"}) {
        auto a = call(command, std::string(command) == "fetch_table_data"
                                   ? page(e.id, path)
                                   : Json{{"connectionId", e.id}, {"path", path}});
        if (nul || checks_empty) {
          EXPECT_EQ(a.value["code"], "invalid_input") << command << ": " << a.text;
        } else {
          EXPECT_TRUE(a.value.contains("code") && a.value["code"] != "internal")
              << command << ": " << a.text;
        }
      }
    }
    auto nul_filter =
        call("fetch_table_data",
             page(e.id, {"x", "y"}, {{"limit", 10}, {"offset", 0}, {"filter", kNul}}));
    EXPECT_EQ(nul_filter.value["code"], "invalid_input") << nul_filter.text;
    auto nul_statement = call("run_statement", statement(e.id, "SELECT 1" + kNul));
    EXPECT_EQ(nul_statement.value["code"], "invalid_input") << nul_statement.text;
  }
}

}  // namespace
}  // namespace quorvane::commands::testing
