#include "text/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

#include "text/hex.h"

namespace quorvane {

std::string new_uuid_v4() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The CSPRNG never fails on this platform; an id only has to be unique, not secret.
    std::random_device rd;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    text::append_hex_byte(out, b[i], text::HexCase::Lower);
  }
  return out;
}

}  // namespace quorvane
