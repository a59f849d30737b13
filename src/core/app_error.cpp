/*
 * Builds the user-facing error texts: fixed code names for the UI and for debug output, AI failure
 * sentences, and bounded_error_text. That function redacts secrets, shortens long quoted runs and
 * long unbroken words, caps the total length, and logs the full redacted text whenever anything
 * was cut. Every AppError message passes through it at construction, and write_json serialises the
 * result.
 */
#include "core/app_error.h"

#include <fmt/format.h>

#include <array>

#include "core/log.h"
#include "core/redact.h"
#include "text/unicode_text.h"

namespace quorvane {

std::string_view error_code_text(ErrorCode code) {
  // Indexed by the enum value, so the order must match ErrorCode's enumerators one for one.
  static constexpr std::array<std::string_view, 10> kTexts = {
      "connection",  "auth",      "query",         "timeout", "cancelled",
      "unsupported", "not_found", "invalid_input", "secrets", "internal"};
  return kTexts[static_cast<size_t>(code)];
}

std::string_view error_code_debug(ErrorCode code) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "Connection",  "Auth",     "Query",        "Timeout", "Cancelled",
      "Unsupported", "NotFound", "InvalidInput", "Secrets", "Internal"};
  return kNames[static_cast<size_t>(code)];
}

std::string AiError::display() const {
  switch (kind_) {
    case Kind::Request:
      return fmt::format("AI request failed: {}", text_);
    case Kind::BadResponse:
      return fmt::format("AI provider returned an unexpected response: {}", text_);
    case Kind::MissingApiKey:
      return "no API key configured for this provider \u2014 add one in Settings";
    case Kind::Disabled:
      return "AI access is turned off for this connection";
  }
  // Reached only for a kind value outside the four enumerators.
  return text_;
}

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// Appends `seg` with every run of characters without white space longer than `max` cut to
// `max` and "…". A run already cut this way stays as it is.
void append_cut_words(std::string& out, std::string_view seg, size_t max) {
  size_t word = 0;
  bool cutting = false;
  for (size_t i = 0; i < seg.size();) {
    auto [c, len] = text::decode_utf8(seg, i);
    if (text::is_unicode_space(c)) {
      if (cutting) out.append(kEllipsis);
      cutting = false;
      word = 0;
      out.append(seg.substr(i, len));
    } else if (!cutting && word == max) {
      cutting = true;
    } else if (!cutting) {
      ++word;
      out.append(seg.substr(i, len));
    }
    i += len;
  }
  if (cutting) out.append(kEllipsis);
}

}  // namespace

// Works on the redacted text, so the comparison at the end detects cutting only, not masking.
std::string bounded_error_text(std::string_view text, size_t max_chars) {
  const std::string redacted = redact_secrets(text);
  const std::string_view s = redacted;
  const size_t max = text::kMaxQuotedChars;
  std::string out;
  // Quotes pair as in text::cut_long_quotes: a quoted run runs to the same quote or the end.
  size_t i = 0;
  while (i < s.size()) {
    const size_t open = s.find_first_of("\"'`", i);
    if (open == std::string_view::npos) {
      append_cut_words(out, s.substr(i), max);
      break;
    }
    append_cut_words(out, s.substr(i, open - i), max);
    // A run opened by a quote extends to the next identical quote character. White space inside it
    // does not restart the count; the whole quoted content is limited to `max` characters.
    size_t close = s.find(s[open], open + 1);
    // With no closing quote the run extends to the end, and no closing quote is written.
    if (close == std::string_view::npos) close = s.size();
    out.push_back(s[open]);
    auto [head, cut] = text::prefix_chars(s.substr(open + 1, close - open - 1), max);
    out.append(head);
    if (cut) out.append(kEllipsis);
    if (close < s.size()) out.push_back(s[close]);
    i = close + 1;
  }
  // The final cap counts characters, not bytes. The text is cut at `max_chars` characters, and
  // then "…" is appended.
  if (auto [head, cut] = text::prefix_chars(out, max_chars); cut) {
    out.resize(head.size());
    out.append(kEllipsis);
  }
  if (out != redacted) log::get("core.errors")->debug("an error text was shortened: {}", redacted);
  return out;
}

AppError::AppError(ErrorCode code, std::string_view message)
    : code_(code), message_(bounded_error_text(message)) {}

AppError AppError::with_hint(std::string_view hint) const& {
  AppError copy = *this;
  copy.hint_ = std::string(hint);
  return copy;
}

// The rvalue overload reuses this object's strings instead of copying the message.
AppError AppError::with_hint(std::string_view hint) && {
  hint_ = std::string(hint);
  return std::move(*this);
}

// Message and hint are JSON-quoted; an absent hint prints as None and a present one as
// Some("...").
std::string AppError::debug() const {
  std::string msg;
  json::append_json_string(msg, message_);
  std::string hint = "None";
  if (hint_) {
    hint.clear();
    json::append_json_string(hint, *hint_);
    hint = fmt::format("Some({})", hint);
  }
  return fmt::format("AppError {{ code: {}, message: {}, hint: {} }}", error_code_debug(code_), msg,
                     hint);
}

void write_json(json::JsonOut& out, const AppError& e) {
  out.begin_object();
  out.key("code");
  out.string(error_code_text(e.code()));
  out.key("message");
  out.string(e.message());
  out.key("hint");
  out.optional_string(e.hint());
  out.end_object();
}

}  // namespace quorvane
