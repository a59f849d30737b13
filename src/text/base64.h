#pragma once
// Standard Base64 (RFC 4648 alphabet "+/"), with or without "=" padding.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::text {

enum class Base64Padding { Padded, Unpadded };

// `raw` in Base64 appended to `out`.
void append_base64(std::string& out, std::string_view raw,
                   Base64Padding padding = Base64Padding::Padded);
std::string base64_encode(std::string_view raw, Base64Padding padding = Base64Padding::Padded);

// The bytes of padded or unpadded Base64; nullopt on any character outside the alphabet (white
// space included) and on a lone last character, which cannot carry a byte.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quorvane::text
