/*
 * Maps the AI wire types to and from JSON through one member table per type. Each table is a
 * function-local static built on first use and shared by the readers, the writers and wire_types,
 * so a key listed once is read, written and described alike. Tasks convert through their position
 * in two parallel arrays that follow the order of the AiTask enumerators.
 */
#include "ai/types.h"

#include <vector>

#include "ai/context.h"
#include "json/json_fields.h"

namespace quorvane::ai {
namespace {

// The index equals the enumerator's value, so reordering AiTask or either array changes the names:
// AiTask::ImproveQuery is index 3, "improve_query" and "ImproveQuery".
constexpr std::array<std::string_view, 6> kTaskTexts = {
    "explain_schema", "explain_query",          "generate_query",
    "improve_query",  "identify_relationships", "summarize_results"};
constexpr std::array<std::string_view, 6> kTaskNames = {
    "ExplainSchema", "ExplainQuery",          "GenerateQuery",
    "ImproveQuery",  "IdentifyRelationships", "SummarizeResults"};

using json::Member;
using json::member;
using json::optional_member;
using json::written;

template <class R, size_t N>
using Table = std::array<Member<R>, N>;

const Table<AiContext, 4>& context_members() {
  using R = AiContext;
  // A function-local static, so the table is built once, thread-safely, on the first call and then
  // shared.
  static const Table<R, 4> t = {
      optional_member("schemaSummary", &R::schema_summary, json::read_string),
      optional_member("queryText", &R::query_text, json::read_string),
      optional_member("resultSample", &R::result_sample, json::read_string),
      member("resultSampleTruncated", &R::result_sample_truncated, json::read_bool),
  };
  return t;
}

const Table<AiRequest, 5>& request_members() {
  using R = AiRequest;
  static const Table<R, 5> t = {
      member("task", &R::task, read_ai_task,
             [](json::JsonOut& out, AiTask task) { out.string(task_text(task)); }),
      member("userPrompt", &R::user_prompt, json::read_string),
      member("context", &R::context, read_ai_context,
             [](json::JsonOut& out, const AiContext& c) {
               json::write_object<AiContext>(out, context_members(), c);
             }),
      member("engineLabel", &R::engine_label, json::read_string),
      optional_member("connectionId", &R::connection_id, json::read_string),
  };
  return t;
}

const Table<AiSettingsInput, 3>& settings_input_members() {
  using R = AiSettingsInput;
  static const Table<R, 3> t = {
      member("provider", &R::provider, json::read_string),
      member("baseUrl", &R::base_url, json::read_string),
      member("model", &R::model, json::read_string),
  };
  return t;
}

const Table<AiSettings, 4>& settings_members() {
  using R = AiSettings;
  // Only written, never read here: hasApiKey reports whether a key exists, and the key itself is
  // not a field.
  static const Table<R, 4> t = {
      written("provider", &R::provider),
      written("baseUrl", &R::base_url),
      written("model", &R::model),
      written("hasApiKey", &R::has_api_key),
  };
  return t;
}

const Table<AiResponse, 2>& response_members() {
  using R = AiResponse;
  static const Table<R, 2> t = {
      written("message", &R::message),
      written("suggestedSql", &R::suggested_sql),
  };
  return t;
}

template <class R, size_t N>
json::ReadResult<R> read_record(const Json& v, std::string_view what, const Table<R, N>& table) {
  R r;
  // read_members fills r in place and returns an error only on failure; r is returned only when
  // there is none.
  if (auto p = json::read_members<R>(v, what, table, r)) return std::unexpected(std::move(*p));
  return r;
}

}  // namespace

std::string_view task_text(AiTask task) {
  // The cast gives the enumerator's position, from 0 for ExplainSchema to 5 for SummarizeResults.
  return kTaskTexts[static_cast<size_t>(task)];
}
std::string_view task_variant_name(AiTask task) {
  return kTaskNames[static_cast<size_t>(task)];
}

json::ReadResult<AiTask> read_ai_task(const Json& v) {
  // Only an exact, case-sensitive match with one of the six texts is accepted. "Explain_Schema"
  // fails with unknown_variant, which lists all six.
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "enum AiTask"));
  const auto& s = v.get_ref<const std::string&>();
  for (size_t i = 0; i < kTaskTexts.size(); ++i)
    if (s == kTaskTexts[i]) return static_cast<AiTask>(i);
  return std::unexpected(json::unknown_variant(s, {kTaskTexts[0], kTaskTexts[1], kTaskTexts[2],
                                                   kTaskTexts[3], kTaskTexts[4], kTaskTexts[5]}));
}

json::ReadResult<AiContext> read_ai_context(const Json& v) {
  return read_record(v, "struct AiContext", context_members());
}

json::ReadResult<AiRequest> read_ai_request(const Json& v) {
  return read_record(v, "struct AiRequest", request_members());
}

json::ReadResult<AiSettingsInput> read_ai_settings_input(const Json& v) {
  return read_record(v, "struct AiSettingsInput", settings_input_members());
}

void write_json(json::JsonOut& out, const AiSettings& s) {
  json::write_object<AiSettings>(out, settings_members(), s);
}

void write_json(json::JsonOut& out, const AiResponse& r) {
  json::write_object<AiResponse>(out, response_members(), r);
}

std::vector<json::WireType> wire_types() {
  using json::wire_type;
  // The context limits table is the only one not defined in this file.
  return {
      wire_type<AiContext>("AiContext", context_members()),
      wire_type<AiRequest>("AiRequest", request_members()),
      wire_type<AiSettingsInput>("AiSettingsInput", settings_input_members()),
      wire_type<AiSettings>("AiSettings", settings_members()),
      wire_type<AiResponse>("AiResponse", response_members()),
      wire_type<AiContextLimits>("AiContextLimits", context_limits_members()),
  };
}

}  // namespace quorvane::ai
