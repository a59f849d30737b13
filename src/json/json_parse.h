#pragma once
// Reading JSON text that comes from outside (command requests, stored rows) into a Json value.
//
// Unlike Json::parse this is linear in the size of the text whatever the number of members
// of an object (members are appended, not looked up), keeps every member of an object, also
// a key given twice, so that readers can refuse the duplicate, bounds the nesting, and keeps
// the digits of an integer beyond 64 bits (held as a binary value, see big_integer_digits)
// instead of rounding it to a double. Pure; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace quorvane::json {

inline constexpr size_t kMaxNesting = 256;

struct ParseFailure {
  enum class Kind { InvalidUtf8, TooDeep, Syntax };
  Kind kind = Kind::Syntax;
  size_t byte = 0;  // where the text stopped being readable
};

// The value of `text`, or why it is not one. More than `max_nesting` arrays and objects
// inside each other is TooDeep.
std::expected<Json, ParseFailure> parse_json_text(std::string_view text,
                                                  size_t max_nesting = kMaxNesting);

// "The arguments are not valid UTF-8.", "The arguments nest deeper than 256 levels.",
// "The arguments are not valid JSON (at byte {})."; never quotes the text.
std::string arguments_failure_text(const ParseFailure& f);
// The same facts in the lower-case style of stored-row errors.
std::string stored_failure_text(const ParseFailure& f);

// The binary subtype marking an integer beyond 64 bits; its bytes are the digits as sent.
inline constexpr uint64_t kBigIntegerSubtype = 0x51;

// The digits (with a leading "-" when negative) of an integer beyond 64 bits, else nullopt.
std::optional<std::string> big_integer_digits(const Json& v);

}  // namespace quorvane::json
