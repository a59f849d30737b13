#pragma once
// ASCII case: letters A-Z and a-z only, never the locale; every other byte is left as it is.
// Keywords, scheme names, host names and protocol words compare this way.

#include <string>
#include <string_view>

namespace quorvane::text {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string to_ascii_lower(std::string_view s);
std::string to_ascii_upper(std::string_view s);

// Whether `a` and `b` are equal when ASCII letters are compared without case.
inline bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Whether `s` lower-cased equals `lower` (which is in lower case: an upper-case letter in it
// matches nothing).
inline bool equals_ascii_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (ascii_lower(s[i]) != lower[i]) return false;
  return true;
}

}  // namespace quorvane::text
