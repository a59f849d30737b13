/*
 * Encodes each byte as two digits via append_hex_byte, reserving exactly twice the input length
 * first.
 */
#include "text/hex.h"

namespace quorvane::text {

std::string hex_encode(std::string_view bytes, HexCase letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) append_hex_byte(out, static_cast<unsigned char>(b), letters);
  return out;
}

}  // namespace quorvane::text
