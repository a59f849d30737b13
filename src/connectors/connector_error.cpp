#include "connectors/connector_error.h"

#include <fmt/format.h>

namespace quorvane::connectors {

std::string ConnectorError::display() const {
  switch (kind_) {
    case Kind::Connection:
      return fmt::format("could not connect: {}", text_);
    case Kind::Auth:
      return fmt::format("authentication failed: {}", text_);
    case Kind::Query:
      return text_;
    case Kind::Timeout:
      return fmt::format("operation timed out after {}ms", timeout_ms_);
    case Kind::Cancelled:
      return "operation was cancelled";
    case Kind::Unsupported:
      return fmt::format("not supported for this engine: {}", text_);
    case Kind::NotFound:
      return fmt::format("not found: {}", text_);
    case Kind::InvalidInput:
      return fmt::format("invalid input: {}", text_);
    case Kind::Internal:
      return fmt::format("internal error: {}", text_);
  }
  return text_;
}

}  // namespace quorvane::connectors
