#pragma once
// A small streaming JSON writer into one string: the answers of commands (results with
// hundreds of thousands of cells) are written straight to text without an intermediate tree.
//
// Texts are written with the JSON escapes; bytes that are not valid UTF-8 are written as
// U+FFFD so the output is always valid JSON. Not thread-safe: one writer per thread.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace quorvane::json {

class AnswerBuffer;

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

  // The rows written in `buffer` (AnswerBuffer::rows(), JSON text) as the next bytes. A writer
  // told allow_splice() only marks the place of rows of 64 KiB or more, so that the answer is
  // framed around them where they lie (take_splice); others are copied in. One splice per
  // writer.
  void splice(const std::shared_ptr<AnswerBuffer>& buffer);
  void allow_splice() { splice_allowed_ = true; }
  struct Splice {
    std::shared_ptr<AnswerBuffer> buffer;
    size_t at = 0;  // the place in text() where the rows go
  };
  std::optional<Splice> take_splice();

  std::string& text() { return *out_; }
  std::string take() { return std::move(*out_); }

 private:
  void separate();

  std::string own_;
  std::string* out_ = &own_;
  bool need_comma_ = false;
  bool splice_allowed_ = false;
  std::optional<Splice> splice_;
};

namespace detail {
// The first byte in [p, end) that does not stand for itself in a JSON string (a control
// character, '"', '\\' or a byte of a non-ASCII character), or end.
const char* skip_plain(const char* p, const char* end);
// The length of the valid UTF-8 sequence at s[i] (a byte from 0x80 up), 0 when it is invalid.
size_t utf8_length_at(std::string_view s, size_t i);
// The escape of an ASCII byte that does not stand for itself; its length.
size_t put_escape(char* out, unsigned char c);
}  // namespace detail

// Writes `v` as a JSON number to `out` (as write_json_string's): the shortest text that reads
// back as the value; NaN and the infinities, which JSON has no number for, as null. At most 24
// bytes.
template <class Out>
void write_json_number(Out& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Writes `s` as a JSON string literal (quotes included) to `out`, which has push_back(char)
// and append(const char*, size_t); invalid UTF-8 is written as U+FFFD. One implementation for
// every writer, so that a text is the same bytes wherever it is written; at most
// 6 * s.size() + 2 bytes.
template <class Out>
void write_json_string(Out& out, std::string_view s) {
  out.push_back('"');
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* run = begin;
  const char* p = begin;
  while ((p = detail::skip_plain(p, end)) != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      if (const size_t len = detail::utf8_length_at(s, static_cast<size_t>(p - begin))) {
        p += len;
        continue;
      }
      out.append(run, static_cast<size_t>(p - run));
      out.append("\xEF\xBF\xBD", 3);
    } else {
      out.append(run, static_cast<size_t>(p - run));
      char e[6];
      out.append(e, detail::put_escape(e, c));
    }
    run = ++p;
  }
  out.append(run, static_cast<size_t>(end - run));
  out.push_back('"');
}

// A cursor into memory with room enough for what is written (AnswerBuffer::room), for
// write_json_string and the cell writers.
struct RawText {
  char* p;
  void push_back(char c) { *p++ = c; }
  void append(const char* s, size_t n) {
    std::memcpy(p, s, n);
    p += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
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
