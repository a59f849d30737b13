#pragma once
// The outcome of a failed connector operation: nine kinds, most with a text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace quorvane {
class AppError;
}

namespace quorvane::connectors {

class ConnectorError {
 public:
  enum class Kind {
    Connection,
    Auth,
    Query,
    Timeout,
    Cancelled,
    Unsupported,
    NotFound,
    InvalidInput,
    Internal
  };

  static ConnectorError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  // A link that was up and is found broken (server gone, socket closed, tunnel down). The
  // connector has discarded it, so the next operation opens a new one; `cause` is the client's
  // own text. The command layer turns it into "The connection to {name} was lost: {cause}".
  static ConnectorError connection_lost(std::string cause) {
    ConnectorError e{Kind::Connection, std::move(cause)};
    e.lost_ = true;
    return e;
  }
  static ConnectorError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  static ConnectorError query(std::string text) { return {Kind::Query, std::move(text)}; }
  static ConnectorError timeout(uint64_t ms) { return {Kind::Timeout, {}, ms}; }
  static ConnectorError cancelled() { return {Kind::Cancelled, {}}; }
  static ConnectorError unsupported(std::string text) {
    return {Kind::Unsupported, std::move(text)};
  }
  static ConnectorError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static ConnectorError invalid_input(std::string text) {
    return {Kind::InvalidInput, std::move(text)};
  }
  static ConnectorError internal(std::string text) { return {Kind::Internal, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload text; empty for Timeout and Cancelled.
  const std::string& text() const { return text_; }
  // The time-out in milliseconds of a Timeout error.
  uint64_t timeout_ms() const { return timeout_ms_; }
  // A Connection error made by connection_lost.
  bool lost() const { return lost_; }

  // The same error marked as the server's refusal of a write in a read-only session
  // (PostgreSQL's SQLSTATE 25006, MySQL's error 1792, SQLite's SQLITE_READONLY under
  // query_only, ClickHouse's code 164): the statement changed nothing.
  ConnectorError as_write_refused() const {
    ConnectorError e = *this;
    e.write_refused_ = true;
    return e;
  }
  bool write_refused() const { return write_refused_; }
  // The same Cancelled or Timeout error marked unconfirmed: the stop was sent to a statement
  // that had not ended when the answer was due, so whether it took effect is not known.
  ConnectorError unconfirmed() const {
    ConnectorError e = *this;
    e.unconfirmed_ = true;
    return e;
  }
  bool is_unconfirmed() const { return unconfirmed_; }
  // The same Cancelled or Timeout error of a run of several statements that was stopped after
  // its first `count` statements had taken effect (run and committed): the answer says so.
  ConnectorError after_statements_took_effect(size_t count) const {
    ConnectorError e = *this;
    e.took_effect_ = count;
    return e;
  }
  size_t statements_that_took_effect() const { return took_effect_; }
  // A Cancelled error that says nothing was done: neither unconfirmed nor after statements that
  // took effect.
  bool cancelled_without_effect() const {
    return kind_ == Kind::Cancelled && !unconfirmed_ && took_effect_ == 0;
  }
  // The same error naming the statement of a run that failed (0 = the first).
  ConnectorError at_statement(size_t index) const {
    ConnectorError e = *this;
    e.statement_ = index;
    return e;
  }
  std::optional<size_t> statement() const { return statement_; }

  // One-line display text ("could not connect: {}", "operation timed out after {}ms", ...).
  // Not redacted: whoever shows or stores it passes it through redact_secrets.
  std::string display() const;

  // The same error with its payload text replaced (kind, time-out and lost flag kept).
  ConnectorError with_text(std::string text) const {
    ConnectorError e = *this;
    e.text_ = std::move(text);
    return e;
  }

  // Equal when they say the same; where in a run an error came from is not part of that.
  bool operator==(const ConnectorError& o) const {
    return kind_ == o.kind_ && text_ == o.text_ && timeout_ms_ == o.timeout_ms_ &&
           lost_ == o.lost_ && write_refused_ == o.write_refused_ &&
           unconfirmed_ == o.unconfirmed_ && took_effect_ == o.took_effect_;
  }

 private:
  ConnectorError(Kind k, std::string text, uint64_t ms = 0)
      : kind_(k), text_(std::move(text)), timeout_ms_(ms) {}
  Kind kind_;
  std::string text_;
  uint64_t timeout_ms_ = 0;
  bool lost_ = false;
  bool write_refused_ = false;
  bool unconfirmed_ = false;
  size_t took_effect_ = 0;
  std::optional<size_t> statement_;
};

template <class T>
using ConnectorResult = std::expected<T, ConnectorError>;

// The user's error of the same code (AppError::from finds it): the payload text kept to
// kMaxOutsideErrorChars characters, or the fixed text of a time-out or a cancellation.
AppError to_app_error(const ConnectorError& e);

// The one rule of the SQL engines for errors of their SQL client during catalogue queries,
// page fetches and statements: a Query error with the client's own one-line text.
inline ConnectorError map_driver_err(std::string client_text) {
  return ConnectorError::query(std::move(client_text));
}

}  // namespace quorvane::connectors
