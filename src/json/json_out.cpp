#include "json/json_out.h"

#include <charconv>
#include <cmath>

#include "text/hex.h"
#include "text/unicode_text.h"

namespace quorvane::json {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto [cp, len] = text::decode_utf8(s, i);
  // An invalid sequence decodes as U+FFFD of length 1; a real U+FFFD is three bytes long.
  return (len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) ? 0 : len;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run_start = 0;
  size_t i = 0;
  auto flush = [&](size_t end) { out.append(s.data() + run_start, end - run_start); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t len = utf8_sequence_length(s, i);
      if (len > 0) {
        i += len;
        continue;
      }
      flush(i);
      out.append(kReplacement);
      ++i;
      run_start = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        text::append_hex_byte(out, c, text::HexCase::Lower);
    }
    ++i;
    run_start = i;
  }
  flush(s.size());
  out.push_back('"');
}

std::string to_valid_utf8(std::string_view s) {
  return text::to_valid_utf8(s);
}

void JsonOut::separate() {
  if (need_comma_) out_->push_back(',');
  need_comma_ = true;
}

void JsonOut::begin_object() {
  separate();
  out_->push_back('{');
  need_comma_ = false;
}
void JsonOut::end_object() {
  out_->push_back('}');
  need_comma_ = true;
}
void JsonOut::begin_array() {
  separate();
  out_->push_back('[');
  need_comma_ = false;
}
void JsonOut::end_array() {
  out_->push_back(']');
  need_comma_ = true;
}
void JsonOut::key(std::string_view k) {
  separate();
  append_json_string(*out_, k);
  out_->push_back(':');
  need_comma_ = false;
}
void JsonOut::null() {
  separate();
  out_->append("null");
}
void JsonOut::boolean(bool b) {
  separate();
  out_->append(b ? "true" : "false");
}
void JsonOut::integer(int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}
void JsonOut::unsigned_integer(uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}
void JsonOut::floating(double v) {
  separate();
  if (!std::isfinite(v)) {
    out_->append("null");
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}
void JsonOut::string(std::string_view s) {
  separate();
  append_json_string(*out_, s);
}
void JsonOut::raw(std::string_view json_text) {
  separate();
  out_->append(json_text);
}
void JsonOut::value(const Json& v) {
  separate();
  out_->append(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace quorvane::json
