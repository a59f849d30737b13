#pragma once
// Field tables: a record's JSON reader as a list of its members, each with its key, whether it
// must be present and where its value goes. read_fields reads the table from an object (any
// key order, unknown keys ignored, the first problem in key order wins, then the first missing
// required key in table order) or from an array of the values in table order; the texts are
// those of json_read.h ("missing field `x`", "invalid length 2, expected struct X with 3
// elements").
//
// A table refers to the slots it fills: build it over a local value, read, then use the value.
//
// A wire type's own table (Member<R>) names the members of R instead of slots, so that the one
// table reads a value (read_members) and writes it (write_members: every key in table order,
// an absent optional as null).

#include <concepts>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "json/json.h"
#include "json/json_out.h"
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

// ---- Wire types ----------------------------------------------------------------------------

// A value as a member is written: texts, booleans and numbers as they are, an absent optional
// as null, a list as an array, anything else by its own write_json.
template <class T>
void write_value(JsonOut& out, const T& v);
template <class T>
void write_value(JsonOut& out, const std::optional<T>& v);
template <class T>
void write_value(JsonOut& out, const std::vector<T>& v);

template <class T>
void write_value(JsonOut& out, const T& v) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    out.string(v);
  } else if constexpr (std::same_as<T, bool>) {
    out.boolean(v);
  } else if constexpr (std::unsigned_integral<T>) {
    out.unsigned_integer(v);
  } else if constexpr (std::signed_integral<T>) {
    out.integer(v);
  } else if constexpr (std::same_as<T, Json>) {
    out.value(v);
  } else {
    write_json(out, v);
  }
}
template <class T>
void write_value(JsonOut& out, const std::optional<T>& v) {
  if (v)
    write_value(out, *v);
  else
    out.null();
}
template <class T>
void write_value(JsonOut& out, const std::vector<T>& v) {
  out.begin_array();
  for (const auto& item : v) write_value(out, item);
  out.end_array();
}

// write_value as a callable: the default writer of a member.
struct ValueWriter {
  template <class T>
  void operator()(JsonOut& out, const T& v) const {
    write_value(out, v);
  }
};

// The JSON form of a member's value, as its C++ type gives it: a text, a number, a boolean, any
// JSON, or a value of another C++ type (a record, an enumeration, a union) that the holder of
// the description names; inside `arrays` arrays; null when absent.
struct Shape {
  enum class Base { String, Number, Boolean, Any, Named };
  Base base = Base::Any;
  std::type_index named = typeid(void);
  int arrays = 0;
  bool nullable = false;
  bool operator==(const Shape&) const = default;
};

template <class T>
struct ShapeOf {
  static Shape get() {
    if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>)
      return {Shape::Base::String};
    else if constexpr (std::same_as<T, bool>)
      return {Shape::Base::Boolean};
    else if constexpr (std::is_arithmetic_v<T>)
      return {Shape::Base::Number};
    else if constexpr (std::same_as<T, Json>)
      return {Shape::Base::Any};
    else
      return {Shape::Base::Named, typeid(T)};
  }
};
template <class T>
struct ShapeOf<std::optional<T>> {
  static Shape get() {
    Shape s = ShapeOf<T>::get();
    s.nullable = true;
    return s;
  }
};
template <class T>
struct ShapeOf<std::vector<T>> {
  static Shape get() {
    Shape s = ShapeOf<T>::get();
    ++s.arrays;
    return s;
  }
};

template <class T>
Shape shape_of() {
  return ShapeOf<T>::get();
}

// One member of the wire type R. `read` is empty for a type that is only written.
template <class R>
struct Member {
  std::string_view key;
  bool required;
  std::function<Problem(R&, const Json&)> read;
  std::function<void(JsonOut&, const R&)> write;
  // What `write` writes (every writer of a member keeps its C++ type's JSON form).
  Shape shape;
};

// A member that must be present, read by `reader` and written by `writer`.
template <class R, class T, class F, class W = ValueWriter>
Member<R> member(std::string_view key, T R::*m, F reader, W writer = {}) {
  return {key, true,
          [m, reader](R& r, const Json& j) -> Problem {
            auto got = reader(j);
            if (!got) return std::move(got.error());
            r.*m = std::move(*got);
            return std::nullopt;
          },
          [m, writer](JsonOut& out, const R& r) { writer(out, r.*m); }, shape_of<T>()};
}

// A member that may be missing or null (both leave it empty), written as null when empty and
// else by `writer`.
template <class R, class T, class F, class W = ValueWriter>
Member<R> optional_member(std::string_view key, std::optional<T> R::*m, F reader, W writer = {}) {
  return {key, false,
          [m, reader](R& r, const Json& j) -> Problem {
            if (j.is_null()) {
              (r.*m).reset();
              return std::nullopt;
            }
            auto got = reader(j);
            if (!got) return std::move(got.error());
            r.*m = std::move(*got);
            return std::nullopt;
          },
          [m, writer](JsonOut& out, const R& r) {
            if (const auto& v = r.*m)
              writer(out, *v);
            else
              out.null();
          },
          shape_of<std::optional<T>>()};
}

// A member of a type that is only written.
template <class R, class T, class W = ValueWriter>
Member<R> written(std::string_view key, T R::*m, W writer = {}) {
  return {
      key, true, {}, [m, writer](JsonOut& out, const R& r) { writer(out, r.*m); }, shape_of<T>()};
}

// Reads the members of `table` from `v` into `target`, as read_fields reads its fields.
template <class R>
Problem read_members(const Json& v, std::string_view what, std::span<const Member<R>> table,
                     R& target, size_t first = 0) {
  std::vector<Field> fields;
  fields.reserve(table.size());
  for (const auto& m : table)
    fields.push_back(
        {m.key, m.required, [&m, &target](const Json& j) { return m.read(target, j); }});
  return read_fields(v, what, fields, first);
}

// Writes every member of `table` (key and value) into the object being written.
template <class R>
void write_members(JsonOut& out, std::span<const Member<R>> table, const R& v) {
  for (const auto& m : table) {
    out.key(m.key);
    m.write(out, v);
  }
}

// The object of `v`'s members.
template <class R>
void write_object(JsonOut& out, std::span<const Member<R>> table, const R& v) {
  out.begin_object();
  write_members(out, table, v);
  out.end_object();
}

// A wire type as its table reads and writes it, for holding other descriptions of it (the
// front end's types) to the same members: each one's key, whether the table reads it and then
// needs it, and the shape of its value.
struct WireMember {
  std::string_view key;
  bool read;
  bool required;
  Shape shape;
};
struct WireType {
  std::string_view name;
  std::type_index type = typeid(void);
  std::vector<WireMember> members;
};

template <class R>
WireType wire_type(std::string_view name, std::span<const Member<R>> table) {
  WireType t{name, typeid(R), {}};
  for (const auto& m : table) t.members.push_back({m.key, bool(m.read), m.required, m.shape});
  return t;
}

}  // namespace quorvane::json
