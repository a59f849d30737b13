/*
 * Backs the readers with shared wording. A per-thread counter decides whether error texts may
 * quote values, and describe_value and the builders compose the one-line reasons. The read_
 * functions check a value's type and range, then return either the value or such a reason. Every
 * integer reader turns away integers wider than 64 bits, which the parser holds as tagged binary
 * digits, and quotes their digits.
 */
#include "json/json_read.h"

#include <fmt/format.h>

#include <limits>

#include "json/json_parse.h"
#include "text/unicode_text.h"

namespace quorvane::json {

namespace {
// A count rather than a flag, so nested ValuesHidden scopes keep values hidden until the outermost
// one ends. Because it is thread_local, one thread's scope never hides another thread's values.
thread_local int hidden_depth = 0;
}  // namespace

bool values_hidden() {
  return hidden_depth > 0;
}

ValuesHidden::ValuesHidden() {
  ++hidden_depth;
}
ValuesHidden::~ValuesHidden() {
  --hidden_depth;
}

std::string excerpt(std::string_view text) {
  auto [head, cut] = text::prefix_chars(text, text::kMaxQuotedChars);
  std::string out(head);
  if (cut) out += "\u2026";
  return out;
}

std::string describe_value(const Json& v) {
  const bool hide = values_hidden();
  // Checked before the switch because these digits are stored as a binary value, which the switch
  // would only call "value".
  if (auto digits = big_integer_digits(v)) {
    return hide ? "integer" : fmt::format("integer `{}`", excerpt(*digits));
  }
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return hide ? "boolean" : fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return hide ? "integer" : fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return hide ? "integer" : fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float:
      return hide ? "floating point" : fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      if (hide) return "string";
      // Wrapping the excerpt in a Json and dumping it quotes and escapes it, so a"b reads as
      // "a\"b". The replace handler substitutes invalid UTF-8 instead of throwing.
      return fmt::format("string {}", Json(excerpt(v.get_ref<const std::string&>()))
                                          .dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string invalid_type(const Json& got, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(got), expected);
}

std::string invalid_length(size_t got, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", got, expected);
}

std::string unknown_variant(std::string_view got_text,
                            std::initializer_list<std::string_view> allowed) {
  std::string list;
  size_t i = 0;
  for (auto a : allowed) {
    // Two names are joined with " or " and more with ", ": {asc, desc} gives "`asc` or `desc`",
    // and three give "one of `a`, `b`, `c`".
    if (i > 0) list += allowed.size() == 2 ? " or " : ", ";
    list += fmt::format("`{}`", a);
    ++i;
  }
  const std::string got =
      values_hidden() ? std::string("variant") : fmt::format("variant `{}`", excerpt(got_text));
  if (allowed.size() > 2) return fmt::format("unknown {}, expected one of {}", got, list);
  return fmt::format("unknown {}, expected {}", got, list);
}

ReadResult<std::string> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

ReadResult<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

namespace {
// Templated so it can quote both native integers and the digit strings of wider ones.
template <class N>
std::string invalid_integer(N value, std::string_view expected) {
  if (values_hidden()) return fmt::format("invalid value: integer, expected {}", expected);
  return fmt::format("invalid value: integer `{}`, expected {}", value, expected);
}

// An integer beyond 64 bits is out of every integer type's range; its digits are quoted as
// they were sent, not as the double they would round to.
std::optional<std::string> beyond_64_bits(const Json& v, std::string_view expected) {
  auto digits = big_integer_digits(v);
  if (!digits) return std::nullopt;
  return invalid_integer(excerpt(*digits), expected);
}

template <class T>
ReadResult<T> read_unsigned(const Json& v, std::string_view name) {
  // Checked first so a wide integer gets the "invalid value" wording with its digits rather than
  // an invalid type.
  if (auto big = beyond_64_bits(v, name)) return std::unexpected(std::move(*big));
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    // For u16, 70000 gives "invalid value: integer `70000`, expected u16".
    if (u > std::numeric_limits<T>::max()) return std::unexpected(invalid_integer(u, name));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    // A value built in code (not parsed from text) holds non-negative numbers as signed.
    const auto i = v.get<int64_t>();
    if (i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<T>::max()) {
      return static_cast<T>(i);
    }
    // A negative value, or one above the type's maximum, is rejected with the signed number
    // quoted, for example -1 for u32.
    return std::unexpected(invalid_integer(i, name));
  }
  // Floats, strings and every other kind end here: 1.5 gives "invalid type: floating point `1.5`,
  // expected u32".
  return std::unexpected(invalid_type(v, name));
}
}  // namespace

ReadResult<uint32_t> read_u32(const Json& v) {
  return read_unsigned<uint32_t>(v, "u32");
}
ReadResult<uint16_t> read_u16(const Json& v) {
  return read_unsigned<uint16_t>(v, "u16");
}
ReadResult<uint64_t> read_u64(const Json& v) {
  return read_unsigned<uint64_t>(v, "u64");
}

ReadResult<int64_t> read_i64(const Json& v) {
  if (auto big = beyond_64_bits(v, "i64")) return std::unexpected(std::move(*big));
  // The library reports unsigned values as integers too, so they are excluded here and
  // range-checked below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    // 9223372036854775808 and above do not fit int64_t.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::unexpected(invalid_integer(u, "i64"));
    return static_cast<int64_t>(u);
  }
  return std::unexpected(invalid_type(v, "i64"));
}

const Json* find_present(const Json& obj, std::string_view name) {
  // On a non-object the library's find returns end, so anything but an object gives nullptr, as do
  // a missing key and a null member.
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace quorvane::json
