/*
 * Turns a ConnectorError into text in two ways: display() builds the one-line message from its
 * kind, text and flags, and to_app_error() picks the user-facing ErrorCode. Timeout and Cancelled
 * errors carry no text of their own, so their message comes from display(). Every other kind
 * passes only its payload text on.
 */
#include "connectors/connector_error.h"

#include <fmt/format.h>

#include "core/app_error.h"

namespace quorvane::connectors {

namespace {

// What a stopped run of several statements had done before the stop.
std::string effect_suffix(size_t took_effect) {
  if (took_effect == 0) return {};
  if (took_effect == 1) return "; statement 1 had taken effect";
  return fmt::format("; statements 1 to {} had taken effect", took_effect);
}

}  // namespace

std::string ConnectorError::display() const {
  switch (kind_) {
    case Kind::Connection:
      if (lost_) return fmt::format("connection lost: {}", text_);
      return fmt::format("could not connect: {}", text_);
    case Kind::Auth:
      return fmt::format("authentication failed: {}", text_);
    case Kind::Query:
      // A Query error is shown as the driver's or server's own text, with no prefix.
      return text_;
    case Kind::Timeout:
      // An unconfirmed stop replaces the plain wording, and the count of statements that took
      // effect is added in both cases.
      if (unconfirmed_)
        return fmt::format(
            "operation timed out after {}ms; the cancel was sent, but whether the statement "
            "took effect is not known{}",
            timeout_ms_, effect_suffix(took_effect_));
      return fmt::format("operation timed out after {}ms{}", timeout_ms_,
                         effect_suffix(took_effect_));
    case Kind::Cancelled:
      if (unconfirmed_)
        return "the cancel was sent, but whether the statement took effect is not known" +
               effect_suffix(took_effect_);
      return "operation was cancelled" + effect_suffix(took_effect_);
    case Kind::Unsupported:
      return fmt::format("not supported for this engine: {}", text_);
    case Kind::NotFound:
      return fmt::format("not found: {}", text_);
    case Kind::InvalidInput:
      return fmt::format("invalid input: {}", text_);
    case Kind::Internal:
      return fmt::format("internal error: {}", text_);
  }
  // Reached only for a kind value outside the enumerators.
  return text_;
}

AppError to_app_error(const ConnectorError& e) {
  using K = ConnectorError::Kind;
  switch (e.kind()) {
    case K::Connection:
      return AppError::outside(ErrorCode::Connection, e.text());
    case K::Auth:
      return AppError::outside(ErrorCode::Auth, e.text());
    case K::Query:
      return AppError::outside(ErrorCode::Query, e.text());
    // Timeout and Cancelled go through the plain constructor with display(), because text() is
    // empty for them and the time-out, unconfirmed flag and effect count exist only in that
    // message.
    case K::Timeout:
      return AppError(ErrorCode::Timeout, e.display());
    case K::Cancelled:
      return AppError(ErrorCode::Cancelled, e.display());
    case K::Unsupported:
      return AppError::outside(ErrorCode::Unsupported, e.text());
    case K::NotFound:
      return AppError::outside(ErrorCode::NotFound, e.text());
    case K::InvalidInput:
      return AppError::outside(ErrorCode::InvalidInput, e.text());
    case K::Internal:
      return AppError::outside(ErrorCode::Internal, e.text());
  }
  return AppError::outside(ErrorCode::Internal, e.text());
}

}  // namespace quorvane::connectors
