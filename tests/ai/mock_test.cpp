// The offline provider's answers and its guess of a table name.
#include "ai/mock.h"

#include <gtest/gtest.h>

namespace quorvane::ai {
namespace {

AiResponse ask(AiTask task, std::string prompt, AiContext context = {}) {
  AiRequest r;
  r.task = task;
  r.user_prompt = std::move(prompt);
  r.context = std::move(context);
  r.engine_label = "PostgreSQL";
  auto answer = MockAiProvider().complete(r, runtime::CancellationToken{});
  EXPECT_TRUE(answer);
  return *answer;
}

AiContext schema(std::string s) {
  AiContext c;
  c.schema_summary = std::move(s);
  return c;
}

TEST(MockAiProvider, Answers) {
  const std::string header = std::string(kMockHeader) + "\n\n";
  AiContext padded_query;
  padded_query.query_text = "  SELECT 1  ";
  AiContext blank_query;
  blank_query.query_text = " \n ";
  std::string euro10;
  for (int i = 0; i < 10; ++i) euro10 += "\u20ac";
  AiContext sample;
  sample.result_sample = std::string(40, 'r');
  struct Case {
    const char* name;
    AiResponse got;
    std::string message_part;
    std::optional<std::string> sql;
  };
  const std::vector<Case> cases = {
      {"120 ASCII characters", ask(AiTask::ExplainSchema, "", schema(std::string(120, 's'))),
       "(120 characters of context)", std::nullopt},
      {"10 three-byte characters count 30", ask(AiTask::ExplainSchema, "", schema(euro10)),
       "(30 characters of context)", std::nullopt},
      {"no sample", ask(AiTask::SummarizeResults, ""), "summarize the 0 characters of result data",
       std::nullopt},
      {"a sample", ask(AiTask::SummarizeResults, "", sample),
       "summarize the 40 characters of result data", std::nullopt},
      {"explain query", ask(AiTask::ExplainQuery, ""), "explain the query you're editing",
       std::nullopt},
      {"relationships", ask(AiTask::IdentifyRelationships, ""), "foreign-key/join relationships",
       std::nullopt},
      {"prompt word not in the outline",
       ask(AiTask::GenerateQuery, "list all customers by city",
           schema("Tables: customers(id, city)")),
       "Generated a placeholder read-only query \u2014 it just guesses",
       "SELECT *\nFROM tables\nLIMIT 100;"},
      {"outline compared in lower case",
       ask(AiTask::GenerateQuery, "orders from last week", schema("Orders(id, placed_at)")),
       "Generated", "SELECT *\nFROM orders\nLIMIT 100;"},
      {"no outline", ask(AiTask::GenerateQuery, "customers please"), "Generated",
       "SELECT *\nFROM your_table\nLIMIT 100;"},
      {"only short or digit-led words", ask(AiTask::GenerateQuery, "1st 2nd go", schema("a, 9ab")),
       "Generated", "SELECT *\nFROM your_table\nLIMIT 100;"},
      {"improve trims the query", ask(AiTask::ImproveQuery, "", padded_query),
       "Showing your original query unchanged.", "SELECT 1"},
      {"improve without a query", ask(AiTask::ImproveQuery, ""),
       "Showing your original query unchanged.", std::nullopt},
      {"improve with a blank query", ask(AiTask::ImproveQuery, "", blank_query),
       "Showing your original query unchanged.", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.got.message.starts_with(header)) << c.name;
    EXPECT_NE(c.got.message.find(c.message_part), std::string::npos)
        << c.name << ": " << c.got.message;
    EXPECT_EQ(c.got.suggested_sql, c.sql) << c.name;
  }
}

TEST(FirstIdentifierLikeWord, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"a bc 12x 1abc", std::nullopt},
      {"go, Users!", "users"},
      {"__x", "__x"},
      {"  ;;ab;abc", "abc"},
      {"\u00e9t\u00e9 x", "\u00e9t\u00e9"},  // 5 bytes, 3 characters
      {"\u00c9T", "\u00e9t"},                // 3 bytes
      {"\u0130STANBUL", "i\u0307stanbul"},   // full lower-casing
      {"\u0939\u093f\u0902\u0926\u0940 x",
       "\u0939\u093f\u0902\u0926\u0940"},  // vowel signs are alphabetic
      {"x\u00b2yz", "x\u00b2yz"},          // a numeric character
      {"ab-cd.efg", "efg"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(first_identifier_like_word(in), out) << in;
}

}  // namespace
}  // namespace quorvane::ai
