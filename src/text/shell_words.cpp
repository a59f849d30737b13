/*
 * Splits a command line with a five-state machine in a single pass, and quotes words for a POSIX
 * shell. Between and Word share one case and differ only in that a separator ends a word in Word
 * and "#" starts a comment only in Between. Quotes switch into Single or Double and back to Word,
 * so quoted and unquoted pieces join into one word. shell_join applies shell_quote to each word in
 * turn.
 */
#include "text/shell_words.h"

#include <algorithm>

#include "text/unicode_text.h"

namespace quorvane::text {
namespace {

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_safe_unquoted(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '-':
    case '.':
    case '/':
    case ',':
    case ':':
    case '@':
    case '%':
    case '+':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::expected<std::vector<std::string>, std::string> split_shell_words(std::string_view text) {
  enum class State { Between, Word, Single, Double, Comment };
  std::vector<std::string> words;
  std::string word;
  State state = State::Between;
  const size_t n = text.size();

  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    switch (state) {
      case State::Comment:
        // A comment ignores backslashes, so a backslash-newline does not extend it; the newline
        // itself returns to Between with no word pending.
        if (c == '\n') state = State::Between;
        break;
      case State::Between:
      case State::Word:
        if (is_separator(c)) {
          if (state == State::Word) {
            words.push_back(std::move(word));
            word.clear();
            state = State::Between;
          }
        } else if (c == '#' && state == State::Between) {
          state = State::Comment;
        } else if (c == '\\') {
          // A backslash with nothing after it cannot escape anything, so the whole split fails.
          if (i + 1 >= n) return std::unexpected(std::string("trailing backslash"));
          ++i;
          // Backslash-newline is a line continuation and adds nothing to the word.
          if (text[i] != '\n') {
            // Only an escaped character makes the state Word; after a continuation the state
            // stays, so a continuation between words starts no empty word.
            word.push_back(text[i]);
            state = State::Word;
          }
        } else if (c == '\'') {
          state = State::Single;
        } else if (c == '"') {
          state = State::Double;
        } else {
          word.push_back(c);
          state = State::Word;
        }
        break;
      case State::Single:
        if (c == '\'') {
          // Closing a quote goes to Word, not Between, so 'a'b gives the single word ab, and a
          // lone '' still yields an empty word at the next separator or the end.
          state = State::Word;
        } else {
          word.push_back(c);
        }
        break;
      case State::Double:
        if (c == '"') {
          state = State::Word;
        } else if (c == '\\' && i + 1 < n) {
          const char next = text[i + 1];
          if (next == '$' || next == '`' || next == '"' || next == '\\') {
            word.push_back(next);
            ++i;
          } else if (next == '\n') {
            ++i;
          } else {
            // Before any other character the backslash stays and that character is handled by the
            // next iteration, so a backslash followed by b inside double quotes yields both
            // characters.
            word.push_back(c);
          }
        } else {
          word.push_back(c);
        }
        break;
    }
  }
  if (state == State::Single) return std::unexpected(std::string("unterminated single quote"));
  if (state == State::Double) return std::unexpected(std::string("unterminated double quote"));
  // Only a word still open is flushed; ending in Between or Comment leaves nothing pending.
  if (state == State::Word) words.push_back(std::move(word));
  return words;
}

std::string shell_quote(std::string_view word) {
  // The empty word never counts as safe, so it comes out as '' and still stays one argument.
  bool safe = !word.empty();
  for (char c : word) {
    if (!is_safe_unquoted(c)) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(word);
  std::string out;
  out.reserve(word.size() + 2);
  out.push_back('\'');
  for (char c : word) {
    if (c == '\'') {
      // Each quote closes the quoted run, adds an escaped quote and reopens the run: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string shell_join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += shell_quote(words[i]);
  }
  return out;
}

}  // namespace quorvane::text
