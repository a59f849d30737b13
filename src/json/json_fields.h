#pragma once
// Field tables: a record's JSON reader as a list of its members, each with its key, whether it
// must be present and where its value goes. read_fields reads the table from an object (any
// key order, unknown keys ignored, the first problem in key order wins, then the first missing
// required key in table order) or from an array of the values in table order; the texts are
// those of json_read.h ("missing field `x`", "invalid length 2, expected struct X with 3
// elements").
//
// A table refers to the slots it fills: build it over a local value, read, then use the value.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/json_read.h"

namespace quorvane::json {

// A reader's rejection text, or none.
using Problem = std::optional<std::string>;

struct Field {
  std::string_view key;
  bool required;
  std::function<Problem(const Json&)> read;
};

// A member that must be present; a null is handed to `reader` like any other value.
template <class T, class F>
Field required(std::string_view key, T& slot, F reader) {
  return {key, true, [&slot, reader](const Json& j) -> Problem {
            auto r = reader(j);
            if (!r) return std::move(r.error());
            slot = std::move(*r);
            return std::nullopt;
          }};
}

// A member that may be missing or null (both leave the slot empty).
template <class T, class F>
Field optional(std::string_view key, std::optional<T>& slot, F reader) {
  return {key, false, [&slot, reader](const Json& j) -> Problem {
            if (j.is_null()) {
              slot.reset();
              return std::nullopt;
            }
            auto r = reader(j);
            if (!r) return std::move(r.error());
            slot = std::move(*r);
            return std::nullopt;
          }};
}

// "{what} with {n} element(s)".
std::string with_elements(std::string_view what, size_t n);

// Reads `fields` from `v`; `what` names the record in type errors. In the array form the
// values start at `first` (1 for a tagged value whose tag leads).
Problem read_fields(const Json& v, std::string_view what, std::span<const Field> fields,
                    size_t first = 0);

// The tag of an internally tagged value: the member `tag` of an object, or the first element
// of an array.
ReadResult<const Json*> find_tag(const Json& v, std::string_view tag, std::string_view what);

// The value read, or the problem that stopped it.
template <class T>
ReadResult<T> finish(T value, Problem p) {
  if (p) return std::unexpected(std::move(*p));
  return value;
}

}  // namespace quorvane::json
