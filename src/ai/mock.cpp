/*
 * Answers each AI task locally with fixed text that starts with kMockHeader, without calling any
 * model. complete writes one message per task and reports the sizes of the shared context parts in
 * bytes. Only GenerateQuery and ImproveQuery set a suggested statement. For a generated query the
 * table name comes from guess_table, which uses first_identifier_like_word with ICU's Unicode
 * properties and root-locale lowercasing.
 */
#include "ai/mock.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "text/unicode_text.h"

namespace quorvane::ai {
namespace {

// Alphabetic or numeric, of any script.
bool is_alphanumeric(char32_t c) {
  // The Alphabetic property covers letters of any script. The three number categories add digits
  // and other numeric characters such as Roman numerals.
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// The root locale keeps lowercasing free of language-specific rules. fromUTF8 turns invalid UTF-8
// into ICU's substitution character.
std::string to_lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The prompt's first usable word is used only if it appears, as a substring, in the lowercased
// schema. For example, the prompt "orders from last week" against a schema naming Orders gives
// "orders". Otherwise the schema's own first usable word is used, and with no schema "your_table".
std::string guess_table(const AiRequest& r) {
  const auto& schema = r.context.schema_summary;
  if (schema) {
    if (auto word = first_identifier_like_word(r.user_prompt)) {
      if (to_lower(*schema).find(*word) != std::string::npos) return *word;
    }
    if (auto word = first_identifier_like_word(*schema)) return *word;
  }
  return "your_table";
}

// Gives the length in bytes, and 0 for an absent part.
size_t byte_length(const std::optional<std::string>& s) {
  return s ? s->size() : 0;
}

}  // namespace

// A word is a run of underscores and alphanumeric code points. It is usable when it is at least 3
// bytes long and does not start with an ASCII digit. For example, "id, user_name" skips "id",
// which is too short, and returns "user_name".
std::optional<std::string> first_identifier_like_word(std::string_view text) {
  size_t word_start = 0;
  size_t i = 0;
  auto usable = [&](size_t end) {
    std::string_view w = text.substr(word_start, end - word_start);
    return w.size() >= 3 && !(w.front() >= '0' && w.front() <= '9');
  };
  while (i < text.size()) {
    auto [c, len] = text::decode_utf8(text, i);
    if (c != U'_' && !is_alphanumeric(c)) {
      if (usable(i)) return to_lower(text.substr(word_start, i - word_start));
      word_start = i + len;
    }
    i += len;
  }
  if (usable(text.size())) return to_lower(text.substr(word_start));
  return std::nullopt;
}

// The token is not used. Every path returns a response and none returns an AiError.
std::expected<AiResponse, AiError> MockAiProvider::complete(const AiRequest& r,
                                                            const runtime::CancellationToken&) {
  const AiContext& c = r.context;
  AiResponse out;
  switch (r.task) {
    case AiTask::ExplainSchema:
      out.message = fmt::format(
          "{}\n\nThis would normally explain the schema you shared ({} characters of context). "
          "Configure a real provider in Settings to get an actual explanation.",
          kMockHeader, byte_length(c.schema_summary));
      break;
    case AiTask::ExplainQuery:
      out.message = fmt::format(
          "{}\n\nThis would normally explain the query you're editing in plain language. "
          "Configure a real provider in Settings to get an actual explanation.",
          kMockHeader);
      break;
    case AiTask::GenerateQuery:
      out.message = fmt::format(
          "{}\n\nGenerated a placeholder read-only query \u2014 it just guesses a table name "
          "from your request/schema. Configure a real provider in Settings for genuinely "
          "useful natural-language-to-SQL generation.",
          kMockHeader);
      out.suggested_sql = fmt::format("SELECT *\nFROM {}\nLIMIT 100;", guess_table(r));
      break;
    case AiTask::ImproveQuery:
      out.message = fmt::format(
          "{}\n\nA real provider would reformat/improve your query here. Showing your original "
          "query unchanged.",
          kMockHeader);
      // The query is echoed back trimmed. An absent or blank query gives no suggestion.
      if (c.query_text) {
        auto trimmed = text::trim(*c.query_text);
        if (!trimmed.empty()) out.suggested_sql = std::string(trimmed);
      }
      break;
    case AiTask::IdentifyRelationships:
      out.message = fmt::format(
          "{}\n\nThis would normally infer likely foreign-key/join relationships from the "
          "schema you shared. Configure a real provider in Settings to get an actual analysis.",
          kMockHeader);
      break;
    case AiTask::SummarizeResults:
      out.message = fmt::format(
          "{}\n\nThis would normally summarize the {} characters of result data you shared. "
          "Configure a real provider in Settings to get an actual summary.",
          kMockHeader, byte_length(c.result_sample));
      break;
  }
  return out;
}

}  // namespace quorvane::ai
