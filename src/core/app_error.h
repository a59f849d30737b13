#pragma once
// AppError: the one error that crosses to the user interface, and the conversions into it.
// Every constructor and conversion passes the message through bounded_error_text (redacted,
// then cut); hints are fixed texts and are kept as given.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_out.h"

namespace quorvane {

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

// The longest error text the user gets: room for every fixed sentence of ours with the names
// in it, never a whole input.
inline constexpr size_t kMaxErrorChars = 1000;
// A text that comes from outside (a server's or a client library's error, which may echo a
// statement) is kept to this many characters inside an error.
inline constexpr size_t kMaxOutsideErrorChars = 500;

// The one rule for an error text that leaves the back end: `text` with its secrets masked,
// then every quoted run and every run without white space longer than text::kMaxQuotedChars
// characters cut to that many and "…", and the whole cut to `max_chars` and "…". When
// anything was cut, the whole redacted text goes to the log at debug level.
std::string bounded_error_text(std::string_view text, size_t max_chars = kMaxErrorChars);

class AppError {
 public:
  // `new` in the design vocabulary; the message is bounded_error_text of `message`.
  AppError(ErrorCode code, std::string_view message);
  static AppError unsupported(std::string_view message) {
    return AppError(ErrorCode::Unsupported, message);
  }
  static AppError auth(std::string_view message) { return AppError(ErrorCode::Auth, message); }

  // The conversions keep the source's text to kMaxOutsideErrorChars characters.
  static AppError from(const StoreError& e) { return outside(ErrorCode::Internal, e.text); }
  static AppError from(const AiError& e) { return outside(ErrorCode::Internal, e.display()); }
  static AppError from(const SecretsError& e) { return outside(ErrorCode::Secrets, e.text); }
  // The error of a layer above this one: that layer declares `AppError to_app_error(const E&)`
  // beside E, found by argument-dependent lookup (connectors::ConnectorError's is in
  // connectors/connector_error.h).
  template <class E>
  requires requires(const E& e) {
    { to_app_error(e) } -> std::same_as<AppError>;
  }
  static AppError from(const E& e) { return to_app_error(e); }
  // An error whose whole message is a text from outside.
  static AppError outside(ErrorCode code, std::string_view text) {
    return AppError(code, bounded_error_text(text, kMaxOutsideErrorChars));
  }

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
