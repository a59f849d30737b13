// Prompt building, the context caps, masking of the context and the suggested statement.
#include "ai/context.h"

#include <gtest/gtest.h>

#include "json/json_out.h"

namespace quorvane::ai {
namespace {

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

AiRequest request(AiTask task = AiTask::ExplainSchema) {
  AiRequest r;
  r.task = task;
  r.engine_label = "PostgreSQL";
  return r;
}

TEST(BuildPrompt, WholePromptInOrder) {
  AiRequest r = request(AiTask::GenerateQuery);
  r.user_prompt = "top customers";
  r.context.schema_summary = "table customers: id, name";
  r.context.query_text = "SELECT 1";
  r.context.result_sample = "id\tname";
  EXPECT_EQ(build_prompt(r),
            "You are a careful, security-conscious PostgreSQL database assistant embedded in the "
            "Quorvane desktop app.\n\n" +
                std::string(task_instruction(AiTask::GenerateQuery)) +
                "\n\nSchema context:\ntable customers: id, name"
                "\n\nCurrent query:\nSELECT 1"
                "\n\nSample of result data:\nid\tname"
                "\n\nUser request:\ntop customers"
                "\n\nImportant: only ever produce a read-only SELECT query. Never include "
                "statements that insert, update, delete, or change schema, even if asked.");
}

TEST(BuildPrompt, ContextParts) {
  struct Case {
    const char* name;
    AiRequest request;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  auto with = [](auto set) {
    AiRequest r = request();
    set(r);
    return r;
  };
  const std::string a6000 = repeat("a", 6000);
  const std::string euro6000 = repeat("\u20ac", 6000);
  // 4002 characters with the credentials, 3998 once they are masked: no cut when masked first.
  const std::string url_query = repeat("x", 3977) + " postgres://bob:hunter2@h";
  const std::vector<Case> cases = {
      {"6000 characters are whole",
       with([&](AiRequest& r) { r.context.schema_summary = a6000; }),
       {"\n\nSchema context:\n" + a6000 + "\n\n"},
       {"(truncated)"}},
      {"6001 characters are cut to 6000",
       with([&](AiRequest& r) { r.context.schema_summary = a6000 + "b"; }),
       {"\n\nSchema context (truncated):\n" + a6000 + "\n\n"},
       {"b\n\n"}},
      {"6000 three-byte characters are whole",
       with([&](AiRequest& r) { r.context.schema_summary = euro6000; }),
       {"\n\nSchema context:\n" + euro6000 + "\n\n"},
       {"(truncated)"}},
      {"6001 three-byte characters are cut between characters",
       with([&](AiRequest& r) { r.context.schema_summary = euro6000 + "\u20ac"; }),
       {"\n\nSchema context (truncated):\n" + euro6000 + "\n\n"},
       {}},
      {"an empty outline is a part of its own",
       with([](AiRequest& r) { r.context.schema_summary = ""; }),
       {"\n\nSchema context:\n\n\n"},
       {}},
      {"no context, no parts", request(), {}, {"Schema context", "Current query", "Sample of"}},
      {"a blank prompt adds no request",
       with([](AiRequest& r) { r.user_prompt = "  \n\t \n"; }),
       {},
       {"User request:"}},
      {"the prompt keeps its blanks",
       with([](AiRequest& r) { r.user_prompt = "  by city "; }),
       {"\n\nUser request:\n  by city \n\n"},
       {}},
      {"the prompt is masked, not cut",
       with([&](AiRequest& r) { r.user_prompt = repeat("y", 9000) + " token=abc"; }),
       {repeat("y", 9000) + " token=***"},
       {"abc"}},
      {"credentials are masked before the cut",
       with([&](AiRequest& r) { r.context.query_text = url_query; }),
       {"Current query:\n" + repeat("x", 3977) + " postgres://***:***@h\n\n"},
       {"hunter2", "bob", "(truncated)"}},
      {"the sample's own cut is noted",
       with([&](AiRequest& r) { r.context.result_sample = repeat("r", 4001); }),
       {"Sample of result data (truncated to a size-capped sample):\n" + repeat("r", 4000) +
        "\n\n"},
       {}},
      {"the user interface's cut is noted",
       with([&](AiRequest& r) {
         r.context.result_sample = repeat("r", 100);
         r.context.result_sample_truncated = true;
       }),
       {"Sample of result data (truncated to a size-capped sample):\n" + repeat("r", 100) + "\n\n"},
       {}},
      {"an uncut sample has no note",
       with([&](AiRequest& r) { r.context.result_sample = repeat("r", 100); }),
       {"Sample of result data:\n"},
       {"(truncated"}},
      {"secret members of outlines and samples are masked",
       with([](AiRequest& r) {
         r.context.schema_summary = R"(config: {"password": "s3cret", "host": "h"})";
         r.context.result_sample = "id\tapi_key: abc123\t{'Token': 'zz9'}";
       }),
       {R"({"password": "***", "host": "h"})", "api_key: ***", "{'Token': '***'}"},
       {"s3cret", "abc123", "zz9"}},
  };
  for (const auto& c : cases) {
    const std::string prompt = build_prompt(c.request);
    for (const auto& p : c.present) EXPECT_NE(prompt.find(p), std::string::npos) << c.name;
    for (const auto& a : c.absent) EXPECT_EQ(prompt.find(a), std::string::npos) << c.name;
  }
}

TEST(BuildPrompt, NoPlantedSecretReachesThePrompt) {
  AiRequest r = request(AiTask::ImproveQuery);
  r.context.schema_summary = R"(table settings: id, value
config {"api_key": "PLANT-A1", "host": "h"})";
  r.context.query_text =
      "ALTER USER app PASSWORD 'PLANT-Q1';\n"
      "CREATE USER 'u'@'%' IDENTIFIED BY 'PLANT-Q2';\n"
      "SET PASSWORD = 'PLANT-Q3';\n"
      "SELECT dblink_connect('host=db password=PLANT-Q4');\n"
      "SELECT '{\"api_key\": \"PLANT-Q5\"}'::json;\n"
      "-- postgresql://qv:PLANT@Q6/x@127.0.0.1/db and the key PLANT-KNOWN";
  r.context.result_sample =
      "id\tpassword\tapi_token\tnote\n"
      "1\tPLANT-S1\tPLANT-S2\t{\"secret\": \"PLANT-S3\"}\n"
      "2\tPLANT-S4\tPLANT-S5\tredis://u:PLANT-S6@h:6379/0";
  r.user_prompt = "use token=PLANT-U1 and Bearer PLANT-U2";
  const std::string_view known[] = {"PLANT-KNOWN"};
  const std::string prompt = build_prompt(r, known);
  EXPECT_EQ(prompt.find("PLANT"), std::string::npos) << prompt;
  // The statements stay well formed: every literal keeps its quotes.
  for (const char* kept :
       {"ALTER USER app PASSWORD '***';", "IDENTIFIED BY '***';", "SET PASSWORD='***';",
        "dblink_connect('host=db password=***');", R"('{"api_key": "***"}'::json;)",
        "postgresql://***:***@127.0.0.1/db", "1\t***\t***\t{\"secret\": \"***\"}"}) {
    EXPECT_NE(prompt.find(kept), std::string::npos) << kept << " in:\n" << prompt;
  }
}

TEST(BuildPrompt, InstructionAndClosingRulePerTask) {
  const std::string run_nothing =
      "Important: you cannot run anything yourself. You may only return text for the user to "
      "review.";
  const std::string select_only =
      "Important: only ever produce a read-only SELECT query. Never include statements that "
      "insert, update, delete, or change schema, even if asked.";
  const std::vector<std::tuple<AiTask, std::string, std::string>> cases = {
      {AiTask::ExplainSchema, "Explain the schema below in plain language", run_nothing},
      {AiTask::ExplainQuery, "Explain what the query below does, step by step", run_nothing},
      {AiTask::GenerateQuery, "(SELECT only \u2014 never INSERT/UPDATE/DELETE", select_only},
      {AiTask::ImproveQuery, "Return the revised query in a fenced code block.", run_nothing},
      {AiTask::IdentifyRelationships, "that aren't formally declared as constraints.", run_nothing},
      {AiTask::SummarizeResults, "Summarize the key patterns, outliers", run_nothing},
  };
  for (const auto& [task, instruction, rule] : cases) {
    const std::string prompt = build_prompt(request(task));
    const std::string second_part = prompt.substr(prompt.find("\n\n") + 2);
    EXPECT_EQ(second_part.substr(0, second_part.find("\n\n")), task_instruction(task));
    EXPECT_NE(second_part.find(instruction), std::string::npos) << task_text(task);
    EXPECT_TRUE(prompt.ends_with("\n\n" + rule)) << task_text(task);
  }
}

TEST(MaskSecretFields, JsonAndColonForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"password":"x"})", R"({"password":"***"})"},
      {R"({"PassWord" : "a \"quoted\" one", "n": 1})", R"({"PassWord" : "***", "n": 1})"},
      {R"({"api-key": 12345, "secret": null})", R"({"api-key": ***, "secret": ***})"},
      {R"({"accessKey": "k"})", R"({"accessKey": "***"})"},
      {"password: x", "password: ***"},
      {"pwd:x;host=h", "pwd:***;host=h"},
      {"- token: 'a b c'", "- token: '***'"},
      {"{password: abc}", "{password: ***}"},
      // Names that hold a secret word: a hash of a password, an API token.
      {R"({"password_hash": "x", "tokens": "y"})", R"({"password_hash": "***", "tokens": "y"})"},
      {"db_password: x", "db_password: ***"},
      {R"({"api_token": "t1", "client_secret": "c1", "AccessToken": "a1"})",
       R"({"api_token": "***", "client_secret": "***", "AccessToken": "***"})"},
      {"private-key=pk1 secretary=ann", "private-key=*** secretary=ann"},
      // Not a secret name, or not a value: left alone.
      {"SELECT password::text FROM users", "SELECT password::text FROM users"},
      {R"({"token": {"a": 1}})", R"({"token": {"a": 1}})"},
      {"table secret:", "table secret:"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_secret_fields(in), out) << in;
}

TEST(CapChars, CountsCodePoints) {
  const std::vector<std::tuple<std::string, size_t, std::string, bool>> cases = {
      {"", 3, "", false},
      {"abc", 3, "abc", false},
      {"abcd", 3, "abc", true},
      {"\u00e9\u20ac\U0001F600x", 3, "\u00e9\u20ac\U0001F600", true},
      {"\U0001F600\U0001F600", 2, "\U0001F600\U0001F600", false},
  };
  for (const auto& [in, max, out, cut] : cases) {
    EXPECT_EQ(cap_chars(in, max), std::make_pair(out, cut)) << in;
  }
}

TEST(ExtractSqlBlock, FirstFencedBlock) {
  const std::vector<std::tuple<const char*, std::string, std::optional<std::string>>> cases = {
      {"sql-tagged", "Here:\n```sql\nSELECT 1;\n```\nDone.", "SELECT 1;"},
      {"tag in any case", "```SQL\n  select 2\n\n```", "select 2"},
      {"untagged", "```\nSELECT 3\n```", "SELECT 3"},
      {"two blocks give the first", "```sql\nSELECT 'a'\n``` then ```sql\nSELECT 'b'\n```",
       "SELECT 'a'"},
      {"a postgresql tag is kept", "```postgresql\nSELECT 4\n```", "postgresql\nSELECT 4"},
      {"no closing fence", "```sql\nSELECT 5\n", std::nullopt},
      {"empty block", "```sql\n```", ""},
      {"no fence", "just words", std::nullopt},
      {"multi-line statement", "```sql\nSELECT *\nFROM t\nLIMIT 1;\n```",
       "SELECT *\nFROM t\nLIMIT 1;"},
  };
  for (const auto& [name, answer, sql] : cases) EXPECT_EQ(extract_sql_block(answer), sql) << name;
}

TEST(EstimateContextSize, BytesCappedPerPart) {
  auto ctx = [](std::optional<std::string> s, std::optional<std::string> q,
                std::optional<std::string> r, bool truncated = false) {
    return AiContext{std::move(s), std::move(q), std::move(r), truncated};
  };
  const std::vector<std::tuple<const char*, AiContext, uint64_t>> cases = {
      {"nothing", ctx({}, {}, {}, true), 0},
      {"query of 5000 ASCII", ctx({}, repeat("q", 5000), {}), 4000},
      {"bytes, not characters", ctx(repeat("\u20ac", 100), {}, {}), 300},
      {"each part capped", ctx(repeat("\u20ac", 3000), repeat("q", 10), repeat("r", 9000)),
       6000 + 10 + 4000},
  };
  for (const auto& [name, c, n] : cases) EXPECT_EQ(estimate_context_size(c), n) << name;
}

TEST(ContextLimits, WrittenInOrder) {
  EXPECT_EQ(json::to_json_text(kContextLimits),
            R"({"schemaSummaryChars":6000,"queryTextChars":4000,"resultSampleChars":4000})");
}

}  // namespace
}  // namespace quorvane::ai
