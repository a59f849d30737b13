#pragma once
// POSIX shell words: splitting a pasted command line into its arguments, and quoting an
// argument so that a POSIX shell (sh, bash, dash, zsh) reads it back as exactly one word with
// no expansion. Pure functions; any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::text {

// Splits `text` the way a POSIX shell splits a simple command line, without any expansion:
// blanks, tabs and line breaks (also "\r") separate words; '...' keeps everything literally;
// "..." keeps everything but \$ \` \" \\ and backslash-newline, which lose the backslash;
// outside quotes a backslash makes the next character literal and backslash-newline joins
// lines; "#" at the start of a word begins a comment that runs to the end of the line.
// An empty quoted text ('' or "") is an empty word.
//
// Fails, with a short lower-case text, on an unterminated quote or a trailing backslash.
// Linear in the length of the text.
std::expected<std::vector<std::string>, std::string> split_shell_words(std::string_view text);

// The word itself when it consists only of characters no shell treats specially
// (ASCII letters, digits and _ - . / , : @ % +); otherwise the word in single quotes, each
// ' written as '\''. The empty word is ''. A NUL byte cannot be passed to a command at all:
// callers that pass untrusted text to a remote shell reject NUL before quoting.
std::string shell_quote(std::string_view word);

// The words quoted with shell_quote and joined by single blanks.
std::string shell_join(const std::vector<std::string>& words);

}  // namespace quorvane::text
