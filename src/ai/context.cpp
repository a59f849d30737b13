/*
 * Builds the single prompt text sent for an AI request, and reads a suggested statement back out
 * of an answer. build_prompt puts the parts in a fixed order: opening, task instruction, the
 * masked and capped context parts, the user's words and the closing rule. Each context part is
 * masked first and then cut by capped_part through cap_chars. extract_sql_block matches one
 * process-wide fence pattern. The caps come from kContextLimits, which can also be written out as
 * JSON through a member table.
 */
#include "ai/context.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/redact.h"
#include "json/json_fields.h"
#include "text/unicode_text.h"

namespace quorvane::ai {
namespace {

// Unicode white space spelled out: RE2's \s is ASCII-only.
#define QV_WS_CHARS R"(\t\n\v\f\r\p{Z}\x{85})"

// (?i) lets a "SQL" or "Sql" tag be skipped as well as "sql", and (?s) lets the body span lines.
// The lazy (.*?) stops at the first closing fence, so only the first block is captured.
const RE2& sql_fence() {
  // Built once per process, shared by every thread, never destroyed (a thread may outlive exit).
  static const RE2* kSqlFence = new RE2("(?is)```(?:sql)?[" QV_WS_CHARS "]*\\n?(.*?)```");
  return *kSqlFence;
}

#undef QV_WS_CHARS

// Builds one titled part: the title, then the note when the text was cut here or when
// already_truncated says it was cut earlier, then ":\n" and at most max_chars code points. For
// example, a 7000-character schema with a cap of 6000 gives "Schema context (truncated):\n"
// followed by its first 6000 characters.
std::string capped_part(std::string_view title, std::string_view note, const std::string& text,
                        size_t max_chars, bool already_truncated = false) {
  auto [capped, cut] = cap_chars(text, max_chars);
  std::string part(title);
  if (cut || already_truncated) part += note;
  part += ":\n";
  part += capped;
  return part;
}

}  // namespace

// The member table is built on the first call and then shared. write_json passes it to
// json::write_object.
const std::array<json::Member<AiContextLimits>, 3>& context_limits_members() {
  static const std::array<json::Member<AiContextLimits>, 3> t = {
      json::written("schemaSummaryChars", &AiContextLimits::schema_summary_chars),
      json::written("queryTextChars", &AiContextLimits::query_text_chars),
      json::written("resultSampleChars", &AiContextLimits::result_sample_chars),
  };
  return t;
}

void write_json(json::JsonOut& out, const AiContextLimits& limits) {
  json::write_object<AiContextLimits>(out, context_limits_members(), limits);
}

std::string_view task_instruction(AiTask task) {
  switch (task) {
    case AiTask::ExplainSchema:
      return "Explain the schema below in plain language: what each table likely represents "
             "and how they relate.";
    case AiTask::ExplainQuery:
      return "Explain what the query below does, step by step, in plain language.";
    case AiTask::GenerateQuery:
      return "Write a single READ-ONLY query (SELECT only \u2014 never INSERT/UPDATE/DELETE or "
             "any schema change) that satisfies the user's request below, using only the "
             "tables/columns shown in the schema context. Return it in a fenced code block.";
    case AiTask::ImproveQuery:
      return "Suggest an improved or better-formatted version of the query below (clarity, "
             "formatting, or performance). Preserve its behavior unless the user explicitly "
             "asked for a change. Return the revised query in a fenced code block.";
    case AiTask::IdentifyRelationships:
      return "Identify likely relationships (foreign keys / join paths) between the tables in "
             "the schema below, including ones that aren't formally declared as constraints.";
    case AiTask::SummarizeResults:
      return "Summarize the key patterns, outliers, or notable values in the sample result data "
             "below, in plain language.";
  }
  // Reached only when no case above matches, and gives an empty instruction.
  return {};
}

std::string_view closing_rule(AiTask task) {
  // GenerateQuery gets the read-only rule in place of the reminder that nothing is run. Every
  // other task gets that reminder.
  if (task == AiTask::GenerateQuery) {
    return "Important: only ever produce a read-only SELECT query. Never include statements "
           "that insert, update, delete, or change schema, even if asked.";
  }
  return "Important: you cannot run anything yourself. You may only return text for the user "
         "to review.";
}

std::pair<std::string, bool> cap_chars(std::string_view text, size_t max_chars) {
  auto [prefix, cut] = text::prefix_chars(text, max_chars);
  return {std::string(prefix), cut};
}

// Masking runs on each full text before capped_part counts characters, so the cap is applied to
// the masked text. The user's words are masked but never capped. The opening, instruction and
// closing rule are always present, so parts is never empty.
std::string build_prompt(const AiRequest& request, std::span<const std::string_view> known) {
  const AiContext& c = request.context;
  std::vector<std::string> parts;
  parts.push_back("You are a careful, security-conscious " + request.engine_label +
                  " database assistant embedded in the Quorvane desktop app.");
  parts.emplace_back(task_instruction(request.task));
  if (c.schema_summary) {
    parts.push_back(capped_part("Schema context", " (truncated)",
                                redact_secrets(mask_secret_fields(*c.schema_summary), known),
                                kContextLimits.schema_summary_chars));
  }
  if (c.query_text) {
    parts.push_back(capped_part("Current query", " (truncated)",
                                redact_secrets(mask_statement_secrets(*c.query_text), known),
                                kContextLimits.query_text_chars));
  }
  if (c.result_sample) {
    parts.push_back(capped_part(
        "Sample of result data", " (truncated to a size-capped sample)",
        redact_secrets(mask_secret_fields(mask_secret_columns(*c.result_sample)), known),
        kContextLimits.result_sample_chars, c.result_sample_truncated));
  }
  // A prompt of only white space adds no "User request" part. A non-blank prompt is passed on
  // untrimmed.
  if (!text::trim(request.user_prompt).empty()) {
    parts.push_back(
        "User request:\n" +
        redact_secrets(mask_secret_fields(mask_statement_secrets(request.user_prompt)), known));
  }
  parts.emplace_back(closing_rule(request.task));

  std::string prompt;
  // "\n\n" goes only between parts, so the prompt neither starts nor ends with a blank line.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) prompt += "\n\n";
    prompt += parts[i];
  }
  return prompt;
}

std::optional<std::string> extract_sql_block(std::string_view answer) {
  re2::StringPiece body;
  // PartialMatch searches anywhere in the answer. Without a closing fence there is no match and
  // nullopt comes back. body points into answer, so it is copied out as a new string.
  if (!RE2::PartialMatch(re2::StringPiece(answer.data(), answer.size()), sql_fence(), &body)) {
    return std::nullopt;
  }
  return std::string(text::trim(std::string_view(body.data(), body.size())));
}

// Each present part counts min(bytes, cap) and an absent part counts 0. For example, a 5000-byte
// query against its 4000 cap counts 4000, while a 3000-byte schema counts 3000.
uint64_t estimate_context_size(const AiContext& context) {
  auto part = [](const std::optional<std::string>& s, uint32_t cap) -> uint64_t {
    return s ? std::min<uint64_t>(s->size(), cap) : 0;
  };
  return part(context.schema_summary, kContextLimits.schema_summary_chars) +
         part(context.query_text, kContextLimits.query_text_chars) +
         part(context.result_sample, kContextLimits.result_sample_chars);
}

}  // namespace quorvane::ai
