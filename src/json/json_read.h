#pragma once
// Helpers for the JSON readers of the persisted model and of command arguments.
// Every reader returns the value or a one-line rejection text in the usual reader wording:
// "missing field `limit`", "invalid type: string \"x\", expected u32",
// "unknown variant `Asc`, expected `asc` or `desc`". Readers ignore unknown keys.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include "json/json.h"

namespace quorvane::json {

template <class T>
using ReadResult = std::expected<T, std::string>;

// `text` cut as quoted input is: text::kMaxQuotedChars characters, then "…".
std::string excerpt(std::string_view text);

// While one lives on a thread, the reasons written on that thread name the kind of a value
// and never the value itself ("invalid type: string, expected u32"): for secrets and for
// stored rows, whose content must not reach an error text or a log.
class ValuesHidden {
 public:
  ValuesHidden();
  ~ValuesHidden();
  ValuesHidden(const ValuesHidden&) = delete;
  ValuesHidden& operator=(const ValuesHidden&) = delete;
};

// Whether a ValuesHidden lives on this thread.
bool values_hidden();

// A short description of a JSON value as the reader names it in errors: `string "x"`,
// `integer `5``, `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
// Strings and the digits of integers beyond 64 bits are cut as `excerpt` cuts.
std::string describe_value(const Json& v);

std::string missing_field(std::string_view name);
// "duplicate field `{}`": a key given twice in one object.
std::string duplicate_field(std::string_view name);
std::string invalid_type(const Json& got, std::string_view expected);
std::string invalid_length(size_t got, std::string_view expected);
// `allowed` lists the accepted texts in declaration order.
std::string unknown_variant(std::string_view got, std::initializer_list<std::string_view> allowed);

ReadResult<std::string> read_string(const Json& v);
ReadResult<bool> read_bool(const Json& v);
// Integers only (a number with a fraction part is rejected), within the type's range.
ReadResult<uint32_t> read_u32(const Json& v);
ReadResult<uint16_t> read_u16(const Json& v);
ReadResult<uint64_t> read_u64(const Json& v);
ReadResult<int64_t> read_i64(const Json& v);

// Looks up `name` in an object; a missing key or null gives nullopt (an absent optional).
const Json* find_present(const Json& obj, std::string_view name);

// Reads an optional member with `reader`: absent or null is nullopt, anything else must read.
template <class F>
auto read_optional(const Json& obj, std::string_view name, F reader)
    -> ReadResult<std::optional<typename decltype(reader(obj))::value_type>> {
  using T = typename decltype(reader(obj))::value_type;
  const Json* v = find_present(obj, name);
  if (!v) return std::optional<T>{};
  auto r = reader(*v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>{std::move(*r)};
}

// Reads a required member with `reader`; absent gives "missing field `name`".
// A null for a required member is read by `reader` (and rejected by it unless it takes null).
template <class F>
auto read_required(const Json& obj, std::string_view name, F reader) -> decltype(reader(obj)) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::unexpected(missing_field(name));
  return reader(*it);
}

}  // namespace quorvane::json
