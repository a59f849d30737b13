#include "ai/types.h"

#include <fmt/format.h>

#include <functional>
#include <span>

namespace quorvane::ai {
namespace {

constexpr std::array<std::string_view, 6> kTaskTexts = {
    "explain_schema", "explain_query",          "generate_query",
    "improve_query",  "identify_relationships", "summarize_results"};
constexpr std::array<std::string_view, 6> kTaskNames = {
    "ExplainSchema", "ExplainQuery",          "GenerateQuery",
    "ImproveQuery",  "IdentifyRelationships", "SummarizeResults"};

using Problem = std::optional<std::string>;

struct Field {
  std::string_view key;
  bool required;
  std::function<Problem(const Json&)> read;
};

template <class T, class F>
Field field(std::string_view key, bool required, T& target, F reader) {
  return {key, required, [&target, reader](const Json& v) -> Problem {
            auto r = reader(v);
            if (!r) return std::move(r.error());
            target = std::move(*r);
            return std::nullopt;
          }};
}

template <class F>
auto nullable(F reader) {
  return [reader](const Json& v)
             -> json::ReadResult<std::optional<typename decltype(reader(v))::value_type>> {
    using T = typename decltype(reader(v))::value_type;
    if (v.is_null()) return std::optional<T>{};
    auto r = reader(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>{std::move(*r)};
  };
}

// An object in any key order (the first bad member in input order, then the first missing
// required field in declared order), or an array of every field's value in declared order.
Problem read_fields(const Json& v, std::string_view what, std::span<const Field> fields) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != it.key()) continue;
        if (auto p = fields[i].read(it.value())) return p;
        seen[i] = true;
        break;
      }
    }
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return json::missing_field(fields[i].key);
    return std::nullopt;
  }
  if (v.is_array()) {
    if (v.size() != fields.size()) {
      return json::invalid_length(v.size(),
                                  fmt::format("{} with {} elements", what, fields.size()));
    }
    for (size_t i = 0; i < fields.size(); ++i)
      if (auto p = fields[i].read(v[i])) return p;
    return std::nullopt;
  }
  return json::invalid_type(v, what);
}

}  // namespace

std::string_view task_text(AiTask task) {
  return kTaskTexts[static_cast<size_t>(task)];
}
std::string_view task_variant_name(AiTask task) {
  return kTaskNames[static_cast<size_t>(task)];
}

json::ReadResult<AiTask> read_ai_task(const Json& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "enum AiTask"));
  const auto& s = v.get_ref<const std::string&>();
  for (size_t i = 0; i < kTaskTexts.size(); ++i)
    if (s == kTaskTexts[i]) return static_cast<AiTask>(i);
  return std::unexpected(json::unknown_variant(s, {kTaskTexts[0], kTaskTexts[1], kTaskTexts[2],
                                                   kTaskTexts[3], kTaskTexts[4], kTaskTexts[5]}));
}

json::ReadResult<AiContext> read_ai_context(const Json& v) {
  AiContext c;
  const Field fields[] = {
      field("schemaSummary", false, c.schema_summary, nullable(json::read_string)),
      field("queryText", false, c.query_text, nullable(json::read_string)),
      field("resultSample", false, c.result_sample, nullable(json::read_string)),
      field("resultSampleTruncated", true, c.result_sample_truncated, json::read_bool),
  };
  if (auto p = read_fields(v, "struct AiContext", fields)) return std::unexpected(std::move(*p));
  return c;
}

json::ReadResult<AiRequest> read_ai_request(const Json& v) {
  AiRequest r;
  const Field fields[] = {
      field("task", true, r.task, read_ai_task),
      field("userPrompt", true, r.user_prompt, json::read_string),
      field("context", true, r.context, read_ai_context),
      field("engineLabel", true, r.engine_label, json::read_string),
      field("connectionId", false, r.connection_id, nullable(json::read_string)),
  };
  if (auto p = read_fields(v, "struct AiRequest", fields)) return std::unexpected(std::move(*p));
  return r;
}

json::ReadResult<AiSettingsInput> read_ai_settings_input(const Json& v) {
  AiSettingsInput s;
  const Field fields[] = {
      field("provider", true, s.provider, json::read_string),
      field("baseUrl", true, s.base_url, json::read_string),
      field("model", true, s.model, json::read_string),
  };
  if (auto p = read_fields(v, "struct AiSettingsInput", fields))
    return std::unexpected(std::move(*p));
  return s;
}

void write_json(json::JsonOut& out, const AiSettings& s) {
  out.begin_object();
  out.key("provider");
  out.string(s.provider);
  out.key("baseUrl");
  out.string(s.base_url);
  out.key("model");
  out.string(s.model);
  out.key("hasApiKey");
  out.boolean(s.has_api_key);
  out.end_object();
}

void write_json(json::JsonOut& out, const AiResponse& r) {
  out.begin_object();
  out.key("message");
  out.string(r.message);
  out.key("suggestedSql");
  out.optional_string(r.suggested_sql);
  out.end_object();
}

}  // namespace quorvane::ai
