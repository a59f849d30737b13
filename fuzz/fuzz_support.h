#pragma once
// What the fuzz targets share: the failure report, and cutting an input into pieces at places
// the input itself chooses, so that a found case replays the same way.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace quorvane::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "property broken: %s\ninput: %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

// `text` cut into at most `max_pieces` non-empty pieces, the cut points drawn from a generator
// seeded by the text's bytes.
inline std::vector<std::string_view> pieces_of(std::string_view text, size_t max_pieces) {
  uint64_t state = 1469598103934665603ull;
  for (unsigned char c : text) state = (state ^ c) * 1099511628211ull;
  std::vector<std::string_view> pieces;
  size_t at = 0;
  while (at < text.size()) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const size_t left = text.size() - at;
    size_t n =
        pieces.size() + 1 == max_pieces ? left : 1 + (state >> 33) % std::min<size_t>(left, 64);
    pieces.push_back(text.substr(at, n));
    at += n;
  }
  return pieces;
}

}  // namespace quorvane::fuzz
