#include "core/app_error.h"

#include <fmt/format.h>

#include <array>

#include "core/redact.h"
#include "text/unicode_text.h"

namespace quorvane {

std::string_view error_code_text(ErrorCode code) {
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
  return text_;
}

AppError::AppError(ErrorCode code, std::string_view message)
    : code_(code),
      message_(text::cut_long_quotes(redact_secrets(message), text::kMaxQuotedChars)) {}

AppError AppError::with_hint(std::string_view hint) const& {
  AppError copy = *this;
  copy.hint_ = std::string(hint);
  return copy;
}

AppError AppError::with_hint(std::string_view hint) && {
  hint_ = std::string(hint);
  return std::move(*this);
}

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
