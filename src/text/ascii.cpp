/*
 * Copies the text and maps each byte through ascii_lower or ascii_upper; the length never changes.
 */
#include "text/ascii.h"

namespace quorvane::text {

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

}  // namespace quorvane::text
