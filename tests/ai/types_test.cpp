// Reading requests as the user interface sends them, and writing answers.
#include "ai/types.h"

#include <gtest/gtest.h>

#include "core/app_error.h"

namespace quorvane::ai {
namespace {

TEST(ReadAiRequest, AcceptsAndRefuses) {
  const std::string ctx = R"("context":{"resultSampleTruncated":false})";
  struct Case {
    std::string json;
    std::optional<std::string> error;  // nullopt: reads
  };
  const std::vector<Case> cases = {
      {R"({"task":"generate_query","userPrompt":"","engineLabel":"SQLite",)" + ctx + "}", {}},
      {R"({"task":"explain_query","userPrompt":"x","engineLabel":"e","connectionId":null,)" + ctx +
           R"(,"extra":1})",
       {}},
      {R"({"task":"Explain_Schema","userPrompt":"","engineLabel":"e",)" + ctx + "}",
       "unknown variant `Explain_Schema`, expected one of `explain_schema`, `explain_query`, "
       "`generate_query`, `improve_query`, `identify_relationships`, `summarize_results`"},
      {R"({"task":"explain_schema","userPrompt":"","engineLabel":"e","context":{"schemaSummary":"s"}})",
       "missing field `resultSampleTruncated`"},
      {R"({"task":"explain_schema","engineLabel":"e",)" + ctx + "}", "missing field `userPrompt`"},
      {R"({"task":"explain_schema","userPrompt":null,"engineLabel":"e",)" + ctx + "}",
       "invalid type: null, expected a string"},
      {R"({"task":"explain_schema","userPrompt":"","engineLabel":"e","context":{"queryText":5,"resultSampleTruncated":false}})",
       "invalid type: integer `5`, expected a string"},
      {R"("explain_schema")", "invalid type: string \"explain_schema\", expected struct AiRequest"},
  };
  for (const auto& c : cases) {
    auto r = read_ai_request(Json::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), *c.error) << c.json;
    } else {
      EXPECT_TRUE(r) << c.json << ": " << r.error();
    }
  }
}

TEST(ReadAiRequest, Fields) {
  auto r = read_ai_request(Json::parse(
      R"({"task":"summarize_results","userPrompt":" p ","engineLabel":"MySQL","connectionId":"c1",
          "context":{"schemaSummary":null,"queryText":"q","resultSample":"","resultSampleTruncated":true}})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->task, AiTask::SummarizeResults);
  EXPECT_EQ(r->user_prompt, " p ");
  EXPECT_EQ(r->engine_label, "MySQL");
  EXPECT_EQ(r->connection_id, "c1");
  EXPECT_EQ(r->context.schema_summary, std::nullopt);
  EXPECT_EQ(r->context.query_text, "q");
  EXPECT_EQ(r->context.result_sample, "");
  EXPECT_TRUE(r->context.result_sample_truncated);
  EXPECT_EQ(task_variant_name(r->task), "SummarizeResults");
}

TEST(AiResponse, SuggestionIsAlwaysWritten) {
  EXPECT_EQ(json::to_json_text(AiResponse{"m", std::nullopt}),
            R"({"message":"m","suggestedSql":null})");
  EXPECT_EQ(json::to_json_text(AiResponse{"m", "SELECT 1"}),
            R"({"message":"m","suggestedSql":"SELECT 1"})");
}

TEST(AiError, ReachesTheUserInterfaceAsInternal) {
  EXPECT_EQ(json::to_json_text(AppError::from(AiError::missing_api_key())),
            "{\"code\":\"internal\",\"message\":\"no API key configured for this provider \u2014 "
            "add one in Settings\",\"hint\":null}");
}

}  // namespace
}  // namespace quorvane::ai
