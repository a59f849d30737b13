// The AI commands through the dispatcher: settings in a temporary metadata store, the key in
// the in-memory credential store, the remote provider played by a recording peer on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ai/mock.h"
#include "ai/recording_server.h"
#include "command_fixture.h"
#include "core/log.h"

namespace quorvane::commands::testing {
namespace {

using quorvane::testing::chat_answer;
using quorvane::testing::RecordingServer;

const std::string kMissingKey =
    "no API key configured for this provider \u2014 add one in Settings";

class AiCommandsTest : public CommandFixture {
 protected:
  Json settings() {
    auto s = call("get_ai_settings", "{}");
    EXPECT_TRUE(s.ok) << s.text;
    return s.value;
  }
  void save(const std::string& provider, const std::string& base_url, const Json& api_key) {
    auto r =
        call("save_ai_settings",
             Json{{"settings", {{"provider", provider}, {"baseUrl", base_url}, {"model", "m"}}},
                  {"apiKey", api_key}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "null");
  }
  Answer complete(const Json& connection_id = nullptr, const std::string& task = "explain_schema",
                  const std::string& prompt = "") {
    return call(
        "ai_complete",
        Json{{"request",
              {{"task", task},
               {"userPrompt", prompt},
               {"context", {{"schemaSummary", "table t"}, {"resultSampleTruncated", false}}},
               {"engineLabel", "SQLite"},
               {"connectionId", connection_id}}}});
  }
  std::optional<std::string> stored_key() {
    return *secrets_->get_secret("ai:openai_compatible:api_key");
  }
  static bool is_mock(const Answer& a) {
    return a.ok && a.value["message"].get<std::string>().starts_with(ai::kMockHeader);
  }
};

TEST_F(AiCommandsTest, FreshSettings) {
  EXPECT_EQ(call("get_ai_settings", "{}").text,
            R"({"provider":"mock","baseUrl":"","model":"","hasApiKey":false})");
  EXPECT_TRUE(is_mock(complete()));
}

TEST_F(AiCommandsTest, SavingTheKey) {
  save("openai_compatible", "http://h/v1", "k0");
  struct Case {
    Json api_key;
    std::optional<std::string> stored;
    bool has_key;
  };
  const std::vector<Case> cases = {
      {nullptr, "k0", true},      // null keeps the key
      {"", std::nullopt, false},  // empty removes it
      {"", std::nullopt, false},  // removing an absent key is no error
      {"   ", "   ", true},       // blanks are stored as given
      {nullptr, "   ", true},
  };
  for (const auto& c : cases) {
    save("openai_compatible", "http://h/v1", c.api_key);
    EXPECT_EQ(stored_key(), c.stored) << c.api_key;
    EXPECT_EQ(settings()["hasApiKey"], c.has_key) << c.api_key;
  }
  EXPECT_EQ(settings(), Json::parse(R"({"provider":"openai_compatible","baseUrl":"http://h/v1",
                                        "model":"m","hasApiKey":true})"));
  // Absent counts as null.
  auto r =
      call("save_ai_settings", R"({"settings":{"provider":"mock","baseUrl":" b ","model":""}})");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(stored_key(), "   ");
  EXPECT_EQ(settings()["baseUrl"], " b ");
}

TEST_F(AiCommandsTest, ProviderChoice) {
  RecordingServer server;
  server.answer(200, chat_answer("remote answer"));
  struct Case {
    std::string provider;
    Json key;
    std::string expect;  // "mock", "remote" or an error message
  };
  const std::vector<Case> cases = {
      {"OpenAI_Compatible", "k", "mock"},
      {"openai_compatible ", "k", "mock"},
      {"anything", "k", "mock"},
      {"openai_compatible", "   ", kMissingKey},
      {"openai_compatible", "", kMissingKey},
      {"openai_compatible", "sk-1", "remote"},
  };
  for (const auto& c : cases) {
    save(c.provider, server.url("/v1"), c.key);
    auto a = complete();
    if (c.expect == "mock") {
      EXPECT_TRUE(is_mock(a)) << c.provider << ": " << a.text;
    } else if (c.expect == "remote") {
      ASSERT_TRUE(a.ok) << a.text;
      EXPECT_EQ(a.value, Json::parse(R"({"message":"remote answer","suggestedSql":null})"));
    } else {
      ASSERT_FALSE(a.ok) << c.provider;
      EXPECT_EQ(a.value, (Json{{"code", "internal"}, {"message", c.expect}, {"hint", nullptr}}));
    }
  }
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk-1");
}

TEST_F(AiCommandsTest, RemoteFailuresAreInternalErrors) {
  RecordingServer server;
  server.answer(401, R"({"error":"invalid Bearer abc"})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "AI request failed: builder error"},
      {"file:///etc", "AI request failed: builder error"},
      {server.url("/v1/"),
       R"(AI request failed: provider returned 401 Unauthorized: {"error":"invalid Bearer ***"})"},
  };
  for (const auto& [base, message] : cases) {
    save("openai_compatible", base, "sk-1");
    auto a = complete();
    ASSERT_FALSE(a.ok) << base;
    EXPECT_EQ(a.value, (Json{{"code", "internal"}, {"message", message}, {"hint", nullptr}}))
        << base;
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AiCommandsTest, TheConnectionsSwitch) {
  Json off = sqlite_profile("off", "a.db");
  Json on = sqlite_profile("on", "b.db");
  on["aiEnabled"] = true;
  Json gone = sqlite_profile("gone", "c.db");
  for (const Json& p : {off, on, gone}) {
    ASSERT_TRUE(call("save_connection", Json{{"profile", p}, {"secret", nullptr}}).ok);
  }
  ASSERT_TRUE(call("delete_connection", Json{{"id", "gone"}}).ok);
  const std::vector<std::pair<Json, bool>> cases = {
      {nullptr, true}, {"on", true}, {"gone", true}, {"never-saved", true}, {"off", false}};
  for (const auto& [id, answers] : cases) {
    auto a = complete(id);
    if (answers) {
      EXPECT_TRUE(is_mock(a)) << id << ": " << a.text;
    } else {
      EXPECT_EQ(
          a.text,
          R"({"code":"internal","message":"AI access is turned off for this connection","hint":null})");
    }
  }
}

TEST_F(AiCommandsTest, LimitsAndEstimate) {
  EXPECT_EQ(call("ai_context_limits", "{}").text,
            R"({"schemaSummaryChars":6000,"queryTextChars":4000,"resultSampleChars":4000})");
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"queryText", std::string(5000, 'q')}, {"resultSampleTruncated", false}}, "4000"},
      {Json{{"schemaSummary", nullptr}, {"resultSampleTruncated", true}}, "0"},
      {Json{{"resultSample", "\u20ac"}, {"resultSampleTruncated", false}}, "3"},
  };
  for (const auto& [context, size] : cases) {
    auto a = call("ai_estimate_context_size", Json{{"context", context}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, size) << context;
  }
}

TEST_F(AiCommandsTest, ArgumentsRefusedBeforeRunning) {
  struct Case {
    const char* command;
    const char* args;
    std::string text;
  };
  const std::vector<Case> rows = {
      {"ai_estimate_context_size", R"({"context":{"queryText":"q"}})",
       "invalid args `context` for command `ai_estimate_context_size`: missing field "
       "`resultSampleTruncated`"},
      {"ai_complete",
       R"({"request":{"task":"Explain_Schema","userPrompt":"","engineLabel":"e","context":{"resultSampleTruncated":false}}})",
       "invalid args `request` for command `ai_complete`: unknown variant `Explain_Schema`, "
       "expected one of `explain_schema`, `explain_query`, `generate_query`, `improve_query`, "
       "`identify_relationships`, `summarize_results`"},
      {"ai_complete", "{}",
       "invalid args `request` for command `ai_complete`: command ai_complete missing required "
       "key request"},
      {"save_ai_settings", R"({"settings":{"provider":"mock","baseUrl":""}})",
       "invalid args `settings` for command `save_ai_settings`: missing field `model`"},
      {"save_ai_settings", R"({"settings":{"provider":"mock","baseUrl":"","model":""},"apiKey":3})",
       // The value of a secret field is never quoted back.
       "invalid args `apiKey` for command `save_ai_settings`: invalid type: integer, expected a "
       "string"},
  };
  for (const auto& r : rows) {
    auto a = call(r.command, r.args);
    EXPECT_FALSE(a.ok) << r.command;
    EXPECT_EQ(a.value, Json(r.text)) << r.command;
  }
}

TEST_F(AiCommandsTest, CredentialStoreFailures) {
  save("openai_compatible", "http://127.0.0.1:1", "k");
  secrets_->fail_with("the keyring is locked");
  for (auto a : {call("get_ai_settings", "{}"), complete()}) {
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value["code"], "secrets") << a.text;
  }
}

// Captures what this process writes to standard error (where the log goes).
class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path path) : path_(std::move(path)) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  std::string finish() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST_F(AiCommandsTest, TheLogHoldsNeitherKeyNorPromptNorAnswer) {
  setenv("QUORVANE_LOG", "trace", 1);
  log::init_logging();
  RecordingServer server;
  StderrCapture capture(dir_ / "stderr.log");
  save("openai_compatible", server.url("/v1"), "sk-LOGCHECK-5521");
  server.answer(200, chat_answer("ANSWER-ZEBRA-314"));
  auto ok = complete(nullptr, "generate_query", "PROMPT-ZEBRA-7781");
  server.answer(500, "ECHO sk-LOGCHECK-5521 PROMPT-ZEBRA-7781");
  auto failed = complete(nullptr, "generate_query", "PROMPT-ZEBRA-7781");
  save("mock", "", nullptr);
  auto mock = complete(nullptr, "generate_query", "PROMPT-ZEBRA-7781");
  const std::string log = capture.finish();
  ASSERT_TRUE(ok.ok) << ok.text;
  ASSERT_FALSE(failed.ok);
  ASSERT_TRUE(mock.ok);
  EXPECT_NE(log.find("ai_complete task=GenerateQuery connection=<none>"), std::string::npos) << log;
  EXPECT_NE(log.find("dispatching to AI provider 'openai_compatible'"), std::string::npos) << log;
  for (const char* secret : {"sk-LOGCHECK-5521", "PROMPT-ZEBRA", "ANSWER-ZEBRA", "table t"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
  }
}

TEST_F(AiCommandsTest, BaseUrlsThatHoldASecretAreRefused) {
  save("openai_compatible", "http://127.0.0.1:1/v1", "k");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://u:pw@127.0.0.1:1/v1",
       "The AI base URL can't hold a user name or password; enter the API key in its own field."},
      {"http://127.0.0.1:1/v1?api_key=abc",
       "The AI base URL can't carry a secret in its query ('api_key'); enter the API key in its "
       "own field."},
      {std::string("http://127.0.0.1:1/\0x", 21), "A NUL byte isn't valid in the AI base URL."},
  };
  for (const auto& [url, message] : cases) {
    auto r = call("save_ai_settings",
                  Json{{"settings", {{"provider", "mock"}, {"baseUrl", url}, {"model", "m2"}}},
                       {"apiKey", "other"}});
    ASSERT_FALSE(r.ok) << url;
    EXPECT_EQ(r.value, (Json{{"code", "invalid_input"}, {"message", message}, {"hint", nullptr}}));
    // Nothing of the refused settings was written.
    EXPECT_EQ(settings()["provider"], "openai_compatible");
    EXPECT_EQ(settings()["model"], "m");
    EXPECT_EQ(stored_key(), "k");
  }
  // One stored before such URLs were refused is shown masked and not used.
  ASSERT_TRUE(
      state_->store().set_preference("ai.base_url", "http://u:pw@127.0.0.1:1/v1").has_value());
  EXPECT_EQ(settings()["baseUrl"], "http://***:***@127.0.0.1:1/v1");
  auto a = complete();
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "invalid_input") << a.text;
}

// Secrets planted in every field the user can reach, through every command that touches
// them: none is found in what reaches the service, in any answer, in the log, or in the data
// directory.
TEST_F(AiCommandsTest, NoPlantedSecretLeavesTheApplication) {
  setenv("QUORVANE_LOG", "trace", 1);
  log::init_logging();
  RecordingServer server;
  StderrCapture capture(dir_ / "stderr.log");
  std::vector<std::string> answers;
  auto keep = [&](const Answer& a) {
    answers.push_back(a.text);
    return a;
  };
  const std::string key = "sk-PLANTkey0123456789ab";

  // The key travels only in its header; URLs that would keep one are refused.
  keep(call("save_ai_settings",
            Json{{"settings",
                  {{"provider", "openai_compatible"},
                   {"baseUrl", "http://PLANTuser:PLANT-url-pw@127.0.0.1:1/v1?api_key=PLANT-q"},
                   {"model", "m"}}},
                 {"apiKey", key}}));
  save("openai_compatible", server.url("/v1"), key);

  // Connection URLs with credentials in every spelling.
  Json profile = sqlite_profile("c1", "a.db");
  profile["aiEnabled"] = true;
  ASSERT_TRUE(keep(call("save_connection",
                        Json{{"profile", profile}, {"secret", {{"password", "PLANT-db-pw"}}}}))
                  .ok);
  const std::vector<Json> targets = {
      {{"engine", "redis"},
       {"url", "redis://qv:PLANT%2Fr1@127.0.0.1:6379/0"},
       {"username", nullptr}},
      {{"engine", "redis"}, {"url", "redis://qv:PLANT/r2@127.0.0.1:6379/0"}, {"username", nullptr}},
      {{"engine", "redis"},
       {"url", "redis://127.0.0.1:6379/0?password=PLANT-r3"},
       {"username", nullptr}},
      {{"engine", "mongodb"},
       {"uri", "mongodb://qv:PLANT@m1@127.0.0.1:27017/db?password=PLANT-m2"}},
      {{"engine", "clickhouse"},
       {"url", "http://qv:PLANT?c1@127.0.0.1:8123/"},
       {"username", ""},
       {"database", "d"}},
  };
  int n = 0;
  for (const auto& target : targets) {
    Json p = sqlite_profile("u" + std::to_string(n++), "b.db");
    p["target"] = target;
    keep(call("save_connection", Json{{"profile", p}, {"secret", nullptr}}));
  }
  keep(call("list_connections", "{}"));

  // A request whose every context part carries secrets, about the connection with a password.
  Json request = {
      {"task", "improve_query"},
      {"userPrompt", "my password=PLANT-u1, token: PLANT-u2"},
      {"context",
       {{"schemaSummary", R"(config {"api_key": "PLANT-s1"})"},
        {"queryText",
         "ALTER USER app PASSWORD 'PLANT-q1'; CREATE USER u IDENTIFIED BY 'PLANT-q2'; "
         "SET PASSWORD = 'PLANT-q3'; SELECT '{\"api_key\": \"PLANT-q4\"}', "
         "'host=db password=PLANT-q5', 'PLANT-db-pw';"},
        {"resultSample",
         "id\tpassword\tapi_token\n1\tPLANT-r1\tPLANT-r2\n2\tpostgresql://qv:PLANT@r3!@h/db\tx"},
        {"resultSampleTruncated", false}}},
      {"engineLabel", "SQLite"},
      {"connectionId", "c1"}};
  // The service quotes the key and the prompt back in its refusal.
  server.answer(401, "Incorrect API key provided: " + key + ". You sent PLANT-db-pw.");
  auto refused = keep(call("ai_complete", Json{{"request", request}}));
  EXPECT_FALSE(refused.ok);
  server.answer(200, chat_answer("ok"));
  EXPECT_TRUE(keep(call("ai_complete", Json{{"request", request}})).ok);
  keep(call("get_ai_settings", "{}"));
  const std::string log = capture.finish();

  ASSERT_EQ(server.requests().size(), 2u);
  std::vector<std::pair<std::string, std::string>> places = {{"log", log}};
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + key);
    places.push_back({"request body", r.body});
  }
  for (const auto& a : answers) places.push_back({"answer", a});
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file() || entry.path().filename() == "stderr.log") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    places.push_back({entry.path().filename().string(), ss.str()});
  }
  for (const auto& [where, text] : places) {
    EXPECT_EQ(text.find("PLANT"), std::string::npos) << where << ":\n" << text;
    EXPECT_EQ(text.find("0123456789ab"), std::string::npos) << where << ":\n" << text;
  }
  // The secrets are where they belong.
  EXPECT_EQ(*secrets_->get_secret("conn:u0:password"), "PLANT/r1");
  EXPECT_EQ(*secrets_->get_secret("conn:u2:password"), "PLANT-r3");
  EXPECT_EQ(*secrets_->get_secret("conn:u3:password"), "PLANT@m1");
  EXPECT_EQ(stored_key(), key);
}

}  // namespace
}  // namespace quorvane::commands::testing
