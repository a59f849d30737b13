/*
 * Implements JsonOut and the byte scanning of write_json_string. Every value method first calls
 * separate(), which writes a comma when need_comma_ is set; begin_object, begin_array and key
 * clear it so the next item takes none, while closing brackets and values set it. Strings go
 * through skip_plain to find the next byte needing attention, then either a valid UTF-8 sequence
 * is kept, a broken byte becomes U+FFFD, or put_escape writes the escape. splice() either copies
 * finished rows or records where they belong.
 */
#include "json/json_out.h"

#include <charconv>
#include <utility>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "json/answer_buffer.h"
#include "text/unicode_text.h"

namespace quorvane::json {

namespace detail {

const char* skip_plain(const char* p, const char* end) {
#ifdef __SSE2__
  // Sixteen bytes per step: each byte is tested for quote, backslash or below 0x20, and the mask's
  // lowest set bit is the first such byte in memory order, so bits 0b1000 give p + 3.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // signed: bytes from 0x80 up compare below 0x20 too
    const __m128i hit =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int bits = _mm_movemask_epi8(hit))
      return p + __builtin_ctz(static_cast<unsigned>(bits));
  }
#endif
  // Finishes the last fewer than 16 bytes, or the whole text where SSE2 is absent.
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++p;
  }
  return p;
}

// A result of 0 makes write_json_string replace that single byte by U+FFFD and go on from the next
// one.
size_t utf8_length_at(std::string_view s, size_t i) {
  const auto [cp, len] = text::decode_utf8(s, i);
  // An invalid sequence decodes as U+FFFD of length 1; a real U+FFFD is three bytes long.
  return len == 1 ? 0 : len;
}

size_t put_escape(char* out, unsigned char c) {
  out[0] = '\\';
  switch (c) {
    case '"':
      out[1] = '"';
      return 2;
    case '\\':
      out[1] = '\\';
      return 2;
    case '\b':
      out[1] = 'b';
      return 2;
    case '\f':
      out[1] = 'f';
      return 2;
    case '\n':
      out[1] = 'n';
      return 2;
    case '\r':
      out[1] = 'r';
      return 2;
    case '\t':
      out[1] = 't';
      return 2;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      out[1] = 'u';
      out[2] = '0';
      out[3] = '0';
      out[4] = kHex[c >> 4];
      out[5] = kHex[c & 15];
      return 6;
    }
  }
}

}  // namespace detail

void append_json_string(std::string& out, std::string_view s) {
  write_json_string(out, s);
}

void JsonOut::splice(const std::shared_ptr<AnswerBuffer>& buffer) {
  // Rows of a small answer are copied: it then goes out as text like any other.
  constexpr size_t kSpliceFrom = size_t{64} << 10;
  // Copied when this writer may not splice, already holds its one splice, or the rows are under 64
  // KiB.
  if (!splice_allowed_ || splice_ || buffer->rows().size() < kSpliceFrom) {
    out_->append(buffer->rows());
    return;
  }
  // The rows' place is the text's length now; no comma is written here and need_comma_ is left as
  // it was.
  splice_ = Splice{buffer, out_->size()};
}

std::optional<JsonOut::Splice> JsonOut::take_splice() {
  // Leaves the writer without a splice, so a second call returns nullopt.
  return std::exchange(splice_, std::nullopt);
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
  // The first member or element after an opening bracket takes no comma.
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
  // The value that follows a key takes no comma.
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
  // 24 bytes hold the 20 digits of the widest 64-bit value and a sign.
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
  write_json_number(*out_, v);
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
  // Compact output, non-ASCII written as it is, and invalid UTF-8 in strings replaced rather than
  // thrown on.
  out_->append(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace quorvane::json
