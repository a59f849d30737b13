/*
 * Percent-encodes and decodes bytes: every byte outside a small kept set becomes "%" plus two hex
 * digits from append_hex_byte, and decoding turns each valid "%XX" back into its byte.
 * letter_or_digit accepts ASCII only, so bytes 0x80 and up are always escaped.
 */
#include "text/percent.h"

namespace quorvane::text {
namespace {

bool letter_or_digit(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string percent_encode(std::string_view bytes, HexCase letters) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (letter_or_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      append_hex_byte(out, c, letters);
    }
  }
  return out;
}

std::string form_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (letter_or_digit(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out.push_back(ch);
    } else if (c == ' ') {
      // A blank becomes "+", so a literal "+" in the input falls to the escape branch and comes
      // out as "%2B".
      out.push_back('+');
    } else {
      out.push_back('%');
      append_hex_byte(out, c, HexCase::Upper);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" needs two more characters that are both hex digits; otherwise it is copied as is, so
    // "%41%zz" gives "A%zz".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace quorvane::text
