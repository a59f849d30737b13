#pragma once
// A small streaming JSON writer into one string: the answers of commands (results with
// hundreds of thousands of cells) are written straight to text without an intermediate tree.
//
// Texts are written with the JSON escapes; bytes that are not valid UTF-8 are written as
// U+FFFD so the output is always valid JSON. Not thread-safe: one writer per thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "json/json.h"

namespace quorvane::json {

class JsonOut {
 public:
  JsonOut() = default;
  explicit JsonOut(std::string& target) : out_(&target) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Writes the key of the next member of the current object.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void integer(int64_t v);
  void unsigned_integer(uint64_t v);
  // Shortest text that reads back as the same value; NaN and the infinities as null.
  void floating(double v);
  void string(std::string_view s);
  // Writes an already serialised JSON value as it is.
  void raw(std::string_view json_text);
  void value(const Json& v);

  void optional_string(const std::optional<std::string>& s) { s ? string(*s) : null(); }
  void optional_unsigned(const std::optional<uint64_t>& v) { v ? unsigned_integer(*v) : null(); }
  void optional_integer(const std::optional<int64_t>& v) { v ? integer(*v) : null(); }
  void optional_value(const std::optional<Json>& v) { v ? value(*v) : null(); }

  std::string& text() { return *out_; }
  std::string take() { return std::move(*out_); }

 private:
  void separate();

  std::string own_;
  std::string* out_ = &own_;
  bool need_comma_ = false;
};

// Appends `s` as a JSON string literal (quotes included), repairing invalid UTF-8.
void append_json_string(std::string& out, std::string_view s);

// Replaces every invalid UTF-8 sequence of `s` by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Writes a value of any type that has `write_json(JsonOut&, const T&)` to a JSON text.
template <class T>
std::string to_json_text(const T& value) {
  JsonOut out;
  write_json(out, value);
  return out.take();
}

}  // namespace quorvane::json
