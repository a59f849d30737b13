#pragma once
// The AI assistant's request model and the contract of its providers.
//
// The user interface sends an AiRequest (a task, the user's words and the context it gathered)
// and gets an AiResponse back: text and an optional suggested statement that the user may
// insert. Nothing here runs a statement. Readers follow the project's JSON reader wording
// ("missing field `{}`", "unknown variant `{}`, expected one of ..."); unknown keys are ignored
// and no field is trimmed or validated when read.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "json/json.h"
#include "json/json_fields.h"
#include "json/json_out.h"
#include "json/json_read.h"
#include "runtime/cancellation_token.h"

namespace quorvane::ai {

enum class AiTask {
  ExplainSchema,
  ExplainQuery,
  GenerateQuery,
  ImproveQuery,
  IdentifyRelationships,
  SummarizeResults,
};

// "explain_schema", ... as on the wire.
std::string_view task_text(AiTask task);
// "ExplainSchema", ... as named in log records.
std::string_view task_variant_name(AiTask task);
json::ReadResult<AiTask> read_ai_task(const Json& v);

struct AiContext {
  std::optional<std::string> schema_summary;
  std::optional<std::string> query_text;
  std::optional<std::string> result_sample;
  // The user interface already cut the sample.
  bool result_sample_truncated = false;
};

struct AiRequest {
  AiTask task = AiTask::ExplainSchema;
  std::string user_prompt;
  AiContext context;
  // Display name of the connection's engine, for the prompt's opening sentence.
  std::string engine_label;
  std::optional<std::string> connection_id;
};

struct AiResponse {
  std::string message;
  std::optional<std::string> suggested_sql;
  bool operator==(const AiResponse&) const = default;
};

// Objects with the camelCase keys (schemaSummary, queryText, resultSample,
// resultSampleTruncated; task, userPrompt, context, engineLabel, connectionId), or arrays of the
// values in that order.
json::ReadResult<AiContext> read_ai_context(const Json& v);
json::ReadResult<AiRequest> read_ai_request(const Json& v);

// {"message", "suggestedSql"}; suggestedSql is always written, null when absent.
void write_json(json::JsonOut& out, const AiResponse& r);

// The stored AI settings: the provider choice, base URL and model, and whether a key exists
// (the key itself never leaves the back end).
struct AiSettings {
  std::string provider;
  std::string base_url;
  std::string model;
  bool has_api_key = false;
};
// {"provider","baseUrl","model","hasApiKey"}.
void write_json(json::JsonOut& out, const AiSettings& s);

// The settings to save: all three keys required, taken as given.
struct AiSettingsInput {
  std::string provider;
  std::string base_url;
  std::string model;
};
json::ReadResult<AiSettingsInput> read_ai_settings_input(const Json& v);

// The keys of the types above, from the tables their readers and writers share.
std::vector<json::WireType> wire_types();

// An AI back end. One is built per request and released when the request ends; it keeps no
// state between requests. complete() blocks the calling thread until the answer or a failure;
// once `cancel` is cancelled it gives up at once, releasing whatever it holds, and answers
// AiError::Request("operation was cancelled"). Every failure is an AiError.
class AiProvider {
 public:
  virtual ~AiProvider() = default;
  // "mock" or "openai_compatible"; also the provider part of the key's credential account.
  virtual std::string_view id() const = 0;
  virtual std::expected<AiResponse, AiError> complete(const AiRequest& request,
                                                      const runtime::CancellationToken& cancel) = 0;
};

inline constexpr std::string_view kCancelledText = "operation was cancelled";

}  // namespace quorvane::ai
