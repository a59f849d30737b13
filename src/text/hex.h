#pragma once
// Bytes written as two hexadecimal digits each, and hexadecimal digits read back.

#include <string>
#include <string_view>

namespace quorvane::text {

enum class HexCase { Lower, Upper };

// The two digits of `byte`, high first, appended to `out`.
inline void append_hex_byte(std::string& out, unsigned char byte, HexCase letters) {
  const char* digits = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xf]);
}

// Every byte of `bytes` as two digits.
std::string hex_encode(std::string_view bytes, HexCase letters);

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace quorvane::text
