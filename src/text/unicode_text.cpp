/*
 * Handles UTF-8 bytes around one decoder: decode_utf8 returns a code point with its byte length
 * and gives U+FFFD with length 1 for any bad sequence, so callers always move forward. trim,
 * prefix_chars and the validity checks step through text with it, and trim also walks backward to
 * find where the last character starts. cut_long_quotes uses prefix_chars to shorten quoted spans,
 * and to_valid_utf8 replaces each bad byte with the three-byte encoding of U+FFFD.
 */
#include "text/unicode_text.h"

#include <cctype>

namespace quorvane::text {

// Callers must pass i < s.size(), since s[i] is read without a check.
std::pair<char32_t, size_t> decode_utf8(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte fixes the length and the payload bits it carries; min is the smallest value that
  // length may encode.
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte or a lead byte of 0xF8 and above starts no sequence.
    return {0xFFFD, 1};
  }
  if (i + len > s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, values past U+10FFFF and surrogates are refused: C0 80 gives 0, below min
  // 0x80, and so becomes U+FFFD of length 1.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

bool is_unicode_space(char32_t c) {
  // Below 0x80 only the blank and tab through carriage return count; above it the listed code
  // points and U+2000 to U+200A.
  if (c <= 0x7F) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [cp, len] = decode_utf8(s, b);
    if (!is_unicode_space(cp)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character: at most three continuation bytes.
    size_t k = e - 1;
    while (k > b && e - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    auto [cp, len] = decode_utf8(s, k);
    // The step back must land on a character that ends exactly at e; a bad or partial tail stops
    // trimming and keeps its bytes.
    if (k + len != e || !is_unicode_space(cp)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

std::pair<std::string_view, bool> prefix_chars(std::string_view s, size_t max_chars) {
  size_t i = 0;
  // Counts characters, not bytes, and each invalid byte counts as one; a text with fewer
  // characters comes back whole with false.
  for (size_t n = 0; n < max_chars; ++n) {
    if (i >= s.size()) return {s, false};
    i += decode_utf8(s, i).second;
  }
  // The flag tells whether bytes remain after the prefix: "héllo" with 2 gives "hé" (3 bytes) and
  // true.
  return {s.substr(0, i), i < s.size()};
}

std::string cut_long_quotes(std::string_view s, size_t max_chars) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t open = s.find_first_of("\"'`", i);
    if (open == std::string_view::npos) break;
    // A span ends at the next quote of the same kind; an unclosed one runs to the end of the text
    // and gets no closing quote.
    size_t close = s.find(s[open], open + 1);
    if (close == std::string_view::npos) close = s.size();
    const std::string_view inside = s.substr(open + 1, close - open - 1);
    out.append(s.substr(i, open + 1 - i));
    auto [head, cut] = prefix_chars(inside, max_chars);
    out.append(head);
    // U+2026 marks only a span that was cut; the text before it and its opening quote are copied
    // whole.
    if (cut) out.append("\u2026");
    if (close < s.size()) out.push_back(s[close]);
    i = close + 1;
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

// The value picks the length: below 0x80 one byte, below 0x800 two, below 0x10000 three, otherwise
// four; U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {
// An invalid sequence decodes as U+FFFD of length 1; a real U+FFFD is three bytes long.
bool invalid_at(std::string_view s, size_t i, size_t& len) {
  len = decode_utf8(s, i).second;
  // ASCII bytes also decode with length 1, so the lead-byte test tells them apart from a
  // replacement.
  return len == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (invalid_at(s, i, len)) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  // Valid text is copied whole; otherwise it is rebuilt piece by piece, each bad byte growing to
  // three bytes.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (invalid_at(s, i, len)) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace quorvane::text
