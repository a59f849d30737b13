#pragma once
// Percent-encoding of bytes for URLs.

#include <string>
#include <string_view>

#include "text/hex.h"

namespace quorvane::text {

// Every byte but RFC 3986's unreserved characters (ASCII letters, digits, "-", ".", "_", "~")
// as "%XX": safe in any part of a URL, user name and password included.
std::string percent_encode(std::string_view bytes, HexCase letters = HexCase::Upper);

// A value of an application/x-www-form-urlencoded query: ASCII letters, digits, "-", ".", "_"
// and "*" as they are, a blank as "+", every other byte (so "~" too) as "%XX".
std::string form_encode(std::string_view bytes);

// Every "%" followed by two hexadecimal digits (either case) as the byte they write; anything
// else, a "%" without two digits included, as it is. The result may be any bytes.
std::string percent_decode(std::string_view text);

}  // namespace quorvane::text
