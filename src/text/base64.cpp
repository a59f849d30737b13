/*
 * Encodes three bytes at a time into four characters, with a shorter tail for one or two leftover
 * bytes, and decodes by collecting 6-bit values in an accumulator and taking out a byte whenever
 * eight bits are ready.
 */
#include "text/base64.h"

#include <cstdint>

namespace quorvane::text {
namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void append_base64(std::string& out, std::string_view raw, Base64Padding padding) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  // Full groups only: 24 bits split into four 6-bit indexes, high first.
  for (; i + 3 <= raw.size(); i += 3) {
    const uint32_t n = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const size_t rest = raw.size() - i;
  // One leftover byte gives two characters plus "==", two give three characters plus "="; the
  // missing low bits are zero.
  if (rest > 0) {
    uint32_t n = p[i] << 16;
    if (rest == 2) n |= p[i + 1] << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(n >> 6) & 63]);
    if (padding == Base64Padding::Padded) out.append(rest == 2 ? "=" : "==");
  }
}

std::string base64_encode(std::string_view raw, Base64Padding padding) {
  std::string out;
  // Room for the padded length: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((raw.size() + 2) / 3 * 4);
  append_base64(out, raw, padding);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    // Only the low bits still pending matter; older bits shifted out of the 32-bit accumulator are
    // never read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Six or more pending bits mean a lone last character: "Q" leaves 6 bits and fails, while "QQ"
  // gives 12 bits, one byte and 4 bits left over.
  if (bits >= 6) return std::nullopt;
  return out;
}

}  // namespace quorvane::text
