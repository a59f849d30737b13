#pragma once
// Turning an AiRequest into the one prompt text a provider sends, the caps on the context parts,
// and the suggested statement of an answer. Pure text processing; thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ai/masking.h"
#include "ai/types.h"
#include "json/json_fields.h"
#include "json/json_out.h"

namespace quorvane::ai {

// The caps in characters (code points, not bytes).
struct AiContextLimits {
  uint32_t schema_summary_chars = 6000;
  uint32_t query_text_chars = 4000;
  uint32_t result_sample_chars = 4000;
};
inline constexpr AiContextLimits kContextLimits{};

// {"schemaSummaryChars","queryTextChars","resultSampleChars"}.
void write_json(json::JsonOut& out, const AiContextLimits& limits);
const std::array<json::Member<AiContextLimits>, 3>& context_limits_members();

// The task's instruction and the closing rule of the prompt.
std::string_view task_instruction(AiTask task);
std::string_view closing_rule(AiTask task);

// The opening sentence, the task's instruction, the masked and capped context parts, the
// user's words (masked, never cut) and the closing rule, joined by empty lines. Masking
// (before the caps count): the `known` secrets wherever they stand, then the secret shapes of
// redact_secrets, and per part: schema outline mask_secret_fields; query text
// mask_statement_secrets; the user's words mask_statement_secrets, then mask_secret_fields;
// result sample mask_secret_columns, then mask_secret_fields.
std::string build_prompt(const AiRequest& request, std::span<const std::string_view> known = {});

// The first `max_chars` code points of `text` and true, or all of it and false when it is not
// longer. Never cuts inside a character.
std::pair<std::string, bool> cap_chars(std::string_view text, size_t max_chars);

// The statement of the first fenced code block (its tag "sql", in any case, skipped; white
// space trimmed), or nullopt when there is no complete block. An empty block gives "".
std::optional<std::string> extract_sql_block(std::string_view answer);

// The sum over the present parts of their UTF-8 length in bytes, each capped at its limit.
uint64_t estimate_context_size(const AiContext& context);

}  // namespace quorvane::ai
