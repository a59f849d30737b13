#pragma once
// AppError: the one error that crosses to the user interface, and the conversions into it.
// Every constructor and conversion passes the message through redact_secrets; hints are
// fixed texts and are kept as given.

#include <optional>
#include <string>
#include <string_view>

#include "json/json_out.h"

namespace quorvane {

namespace connectors {
class ConnectorError;
}

enum class ErrorCode {
  Connection,
  Auth,
  Query,
  Timeout,
  Cancelled,
  Unsupported,
  NotFound,
  InvalidInput,
  Secrets,
  Internal
};

// "connection", "auth", ..., "not_found", "invalid_input", "secrets", "internal".
std::string_view error_code_text(ErrorCode code);
// "Connection", "Auth", ... "Internal".
std::string_view error_code_debug(ErrorCode code);

// The AI assistant's failure.
class AiError {
 public:
  enum class Kind { Request, BadResponse, MissingApiKey, Disabled };
  static AiError request(std::string text) { return {Kind::Request, std::move(text)}; }
  static AiError bad_response(std::string text) { return {Kind::BadResponse, std::move(text)}; }
  static AiError missing_api_key() { return {Kind::MissingApiKey, {}}; }
  static AiError disabled() { return {Kind::Disabled, {}}; }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;

 private:
  AiError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// An error of the local store's SQL client (its own one-line text).
struct StoreError {
  std::string text;
};

// An error of the credential store (its own one-line text).
struct SecretsError {
  std::string text;
};

class AppError {
 public:
  // `new` in the design vocabulary; the message is redacted, and a quoted run in it longer
  // than text::kMaxQuotedChars characters is cut (text::cut_long_quotes).
  AppError(ErrorCode code, std::string_view message);
  static AppError unsupported(std::string_view message) {
    return AppError(ErrorCode::Unsupported, message);
  }
  static AppError auth(std::string_view message) { return AppError(ErrorCode::Auth, message); }

  // Defined with ConnectorError (connectors/connector_error.cpp).
  static AppError from(const connectors::ConnectorError& e);
  static AppError from(const StoreError& e) { return AppError(ErrorCode::Internal, e.text); }
  static AppError from(const AiError& e) { return AppError(ErrorCode::Internal, e.display()); }
  static AppError from(const SecretsError& e) { return AppError(ErrorCode::Secrets, e.text); }

  // Sets the hint (not redacted), replacing any hint already there.
  AppError with_hint(std::string_view hint) const&;
  AppError with_hint(std::string_view hint) &&;

  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& hint() const { return hint_; }

  // AppError { code: Connection, message: "...", hint: None }
  std::string debug() const;

  bool operator==(const AppError&) const = default;

 private:
  ErrorCode code_;
  std::string message_;
  std::optional<std::string> hint_;
};

// {"code":...,"message":...,"hint":...}
void write_json(json::JsonOut& out, const AppError& e);

}  // namespace quorvane
