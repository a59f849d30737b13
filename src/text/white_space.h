#pragma once
// Unicode white space (the White_Space property: blanks, tabs, line breaks, no-break spaces,
// the typographic spaces, U+2028/U+2029, U+3000) in UTF-8 text. Bytes that are not valid
// UTF-8 count as non-space characters. Pure; any thread.

#include <string_view>

namespace quorvane::text {

// True when `text` is empty after text::trim.
bool is_blank(std::string_view text);

// The number of Unicode scalar values in `text`; every invalid byte counts as one.
size_t count_scalar_values(std::string_view text);

}  // namespace quorvane::text
