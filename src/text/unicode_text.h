#pragma once
// UTF-8 helpers shared by the text functions of the back end. Invalid bytes count as one character
// each (never as white space), so any byte string is handled and nothing is cut inside a valid
// character.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::text {

// Quoted input in an error text is cut to this many characters, then "…": an error never
// echoes a whole megabyte argument back.
inline constexpr size_t kMaxQuotedChars = 200;

// The code point starting at s[i] and its length in bytes; an invalid sequence is U+FFFD of
// length 1.
std::pair<char32_t, size_t> decode_utf8(std::string_view s, size_t i);

// Unicode White_Space: tab, LF, VT, FF, CR, space, NEL, NBSP, the space separators, line and
// paragraph separators and the like.
bool is_unicode_space(char32_t c);

// `s` without white space at either end.
std::string_view trim(std::string_view s);

// The first `max_chars` characters of `s` (all of it when shorter), and whether it was cut.
std::pair<std::string_view, bool> prefix_chars(std::string_view s, size_t max_chars);

void append_utf8(std::string& out, char32_t c);

// `s` with the inside of every quoted run ("…", '…' or `…`, up to the same quote or the end of
// the text) longer than `max_chars` characters cut to that many and followed by "…": errors
// that echo their input (a server's syntax error quoting a huge statement) stay short.
std::string cut_long_quotes(std::string_view s, size_t max_chars);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD (one per invalid byte).
std::string to_valid_utf8(std::string_view s);

}  // namespace quorvane::text
