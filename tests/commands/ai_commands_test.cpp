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

}  // namespace
}  // namespace quorvane::commands::testing
