#include "text/white_space.h"

#include "text/unicode_text.h"

namespace quorvane::text {

bool is_blank(std::string_view text) {
  return text::trim(text).empty();
}

size_t count_scalar_values(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) i += text::decode_utf8(text, i).second;
  return count;
}

}  // namespace quorvane::text
