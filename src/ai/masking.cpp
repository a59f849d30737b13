/*
 * Replaces secret values in outgoing text with "***" and copies everything else unchanged. A
 * secret is found either by its name or by the shape of the statement around it. name_words splits
 * a name into lowercase words, and secret_word tests each word alone and joined to the next.
 * mask_fields walks text for name, separator, value members. mask_secret_columns applies the same
 * name test to a tab-separated header. mask_statement_secrets runs a fixed list of RE2 prefix
 * rules, each paired with a finder for the value that follows, then rewrites ACL lines, then calls
 * mask_fields. Every rewriter shares one scheme: a `copied` offset into the input, the text up to
 * a value appended, "***" appended, and copying resumed after the value.
 */
#include "ai/masking.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "text/ascii.h"
#include "text/unicode_text.h"

namespace quorvane::ai {
namespace {

bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_lower(c) || is_upper(c) || is_digit(c);
}

// Names are ASCII identifiers for the purpose here; a byte of a longer character ends nothing.
bool is_name_char(char c) {
  return is_alnum(c) || c == '_' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

// Splits at any ASCII byte that is not a letter or digit; bytes of 0x80 and above stay inside the
// word. An uppercase letter starts a new word after a lowercase letter or a digit, or after an
// uppercase letter when a lowercase one follows. So "APIKey" gives api and key, and "userID2"
// gives user and id2.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  // clear() puts the moved-from string back into a known empty state before the next word is
  // collected.
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_alnum(c) && static_cast<unsigned char>(c) < 0x80) {
      flush();
      continue;
    }
    if (is_upper(c) && i > 0) {
      const char prev = name[i - 1];
      const bool next_lower = i + 1 < name.size() && is_lower(name[i + 1]);
      if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower)) flush();
    }
    word.push_back(text::ascii_lower(c));
  }
  flush();
  return words;
}

// Receives one lowercase word, or two adjacent words that is_secret_name has already joined, so
// api plus key arrives as "apikey" and meets the suffix test.
bool secret_word(std::string_view w) {
  for (std::string_view part : {"password", "passwd", "passphrase"}) {
    if (w.find(part) != std::string_view::npos) return true;
  }
  if (w == "pwd") return true;
  for (std::string_view end : {"secret", "secrets", "token", "apikey", "accesskey", "privatekey",
                               "credential", "credentials"}) {
    if (w.ends_with(end)) return true;
  }
  return false;
}

bool is_quote(char c) {
  return c == '"' || c == '\'';
}
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The end (after the closing quote) of the quoted text opening at `open`; a backslash escapes the
// next character and a doubled quote stays inside. npos when it does not close.
size_t quoted_end(std::string_view text, size_t open) {
  const char q = text[open];
  for (size_t i = open + 1; i < text.size(); ++i) {
    // A backslash skips the next byte. If the backslash is the last byte, i moves past the end,
    // the loop stops and npos is returned.
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] != q) continue;
    // Two quotes in a row, as in 'it''s', are read as one escaped quote, and scanning goes on past
    // them.
    if (i + 1 < text.size() && text[i + 1] == q) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

// A quote inside a bare value ends it only where it closes the text around it.
bool ends_bare_value(std::string_view text, size_t i) {
  const char c = text[i];
  if (is_space(c) || c == ',' || c == ';' || c == '&' || c == '}' || c == ']' || c == ')') {
    return true;
  }
  // A quote ends the value only before a delimiter or the end of the text. So in pa=it's ok the
  // apostrophe stays inside the value, while in {pa=abc"} the quote ends it.
  if (!is_quote(c)) return false;
  return i + 1 == text.size() || is_space(text[i + 1]) || text[i + 1] == ',' ||
         text[i + 1] == ';' || text[i + 1] == ')' || text[i + 1] == '}' || text[i + 1] == ']';
}

// Finds a key, either a quoted run on one line or a maximal run of name bytes starting at a word
// boundary. It then looks past blanks for a single ':' or '='. For a secret key, a quoted value is
// masked inside its quotes; when bare_values is set, an unquoted value is masked up to where
// ends_bare_value stops it. A value that opens with '{' or '[' is passed over, so the members
// inside it are visited later.
std::string mask_fields(std::string_view text, bool bare_values) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    std::string_view name;
    size_t key_end = 0;
    const bool quoted = is_quote(c);
    if (quoted) {
      size_t j = i + 1;
      while (j < n && text[j] != c && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
      // The quote does not close on this line, so only the quote byte is skipped and the words
      // after it are still tried as bare names.
      if (j >= n || text[j] != c) {
        ++i;
        continue;
      }
      name = text.substr(i + 1, j - i - 1);
      key_end = j + 1;
    } else if (is_name_char(c) && (i == 0 || !is_name_char(text[i - 1]))) {
      size_t j = i;
      while (j < n && is_name_char(text[j])) ++j;
      name = text.substr(i, j - i);
      key_end = j;
    } else {
      ++i;
      continue;
    }
    // A quoted key that turns out not to be a member is retried one byte after its opening quote,
    // so names inside a string such as "note: token=x" are still scanned. A bare name is skipped
    // whole.
    const size_t next = quoted ? i + 1 : key_end;
    size_t k = key_end;
    while (k < n && is_blank(text[k])) ++k;
    // A second ':' or '=' rules out the separator, so a cast such as password::text and a
    // comparison such as password == x are not treated as members.
    const bool separator = k < n && ((text[k] == ':' && !(k + 1 < n && text[k + 1] == ':')) ||
                                     (text[k] == '=' && !(k + 1 < n && text[k + 1] == '=')));
    if (!separator || !is_secret_name(name)) {
      i = next;
      continue;
    }
    size_t v = k + 1;
    while (v < n && is_blank(text[v])) ++v;
    if (v < n && is_quote(text[v])) {
      const size_t end = quoted_end(text, v);
      if (end != std::string_view::npos) {
        out.append(text.substr(copied, v + 1 - copied));
        out.append("***");
        // copied stops at the closing quote, so the quote is copied again and "password": "x"
        // becomes "password": "***". A value whose quote never closes falls through to the
        // bare-value checks below.
        copied = end - 1;
        i = end;
        continue;
      }
    }
    // mask_statement_secrets passes bare_values false, so in that case only quoted values are
    // masked here.
    if (!bare_values || v >= n || text[v] == '{' || text[v] == '[') {
      i = next;
      continue;
    }
    size_t e = v;
    while (e < n && !ends_bare_value(text, e)) ++e;
    // An empty bare value, a separator followed directly by a delimiter, leaves the text as it is.
    if (e == v) {
      i = next;
      continue;
    }
    out.append(text.substr(copied, v - copied));
    out.append("***");
    copied = e;
    i = e;
  }
  out.append(text.substr(copied));
  return out;
}

// ---- statements ----------------------------------------------------------------------------

RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Where the inside of the SQL literal at `pos` begins and ends ('…', "…", E'…', N'…' or
// $tag$…$tag$); an unclosed literal runs to the end.
struct Literal {
  size_t inside = 0;
  size_t inside_end = 0;
};

// An E or N prefix counts only when a single quote follows it directly. A dollar tag is $, then
// letters, digits or underscores, then $, and may not start with a digit, so $1 is not taken as a
// tag. The literal ends at the next identical tag: for $fn$abc$fn$ at 0 the tag is "$fn$" and the
// inside runs from 4 to 7.
std::optional<Literal> sql_literal(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  size_t open = pos;
  const char c = text[pos];
  if ((c == 'E' || c == 'e' || c == 'N' || c == 'n') && pos + 1 < text.size() &&
      text[pos + 1] == '\'') {
    open = pos + 1;
  }
  if (is_quote(text[open])) {
    const size_t end = quoted_end(text, open);
    if (end == std::string_view::npos) return Literal{open + 1, text.size()};
    return Literal{open + 1, end - 1};
  }
  if (c == '$') {
    size_t t = pos + 1;
    while (t < text.size() && (is_alnum(text[t]) || text[t] == '_')) ++t;
    if (t >= text.size() || text[t] != '$' || (t > pos + 1 && is_digit(text[pos + 1]))) {
      return std::nullopt;
    }
    const std::string_view tag = text.substr(pos, t - pos + 1);
    const size_t close = text.find(tag, t + 1);
    if (close == std::string_view::npos) return Literal{t + 1, text.size()};
    return Literal{t + 1, close};
  }
  return std::nullopt;
}

// The run of a Redis argument at `pos`: a quoted one whole, else up to white space or ";".
std::optional<Literal> redis_word(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  if (is_quote(text[pos])) {
    const size_t end = quoted_end(text, pos);
    if (end == std::string_view::npos) return Literal{pos + 1, text.size()};
    return Literal{pos + 1, end - 1};
  }
  size_t e = pos;
  while (e < text.size() && !is_space(text[e]) && text[e] != ';') ++e;
  if (e == pos) return std::nullopt;
  return Literal{pos, e};
}

// The rest of a Redis command line: every argument.
std::optional<Literal> redis_rest(std::string_view text, size_t pos) {
  size_t e = pos;
  while (e < text.size() && text[e] != '\n' && text[e] != ';') ++e;
  while (e > pos && is_space(text[e - 1])) --e;
  if (e == pos) return std::nullopt;
  return Literal{pos, e};
}

// db.auth("user", "password"): the second argument.
std::optional<Literal> mongo_auth_password(std::string_view text, size_t at) {
  if (at >= text.size() || !is_quote(text[at])) return std::nullopt;
  at = quoted_end(text, at);
  if (at == std::string_view::npos) return std::nullopt;
  while (at < text.size() && is_space(text[at])) ++at;
  if (at >= text.size() || text[at] != ',') return std::nullopt;
  ++at;
  while (at < text.size() && is_space(text[at])) ++at;
  if (at >= text.size() || !is_quote(text[at])) return std::nullopt;
  const size_t end = quoted_end(text, at);
  // When the second string never closes, the password is masked up to the end of the text.
  return Literal{at + 1, end == std::string_view::npos ? text.size() : end - 1};
}

using Finder = std::optional<Literal> (*)(std::string_view, size_t);

// prefix matches the text up to where a value starts. value then finds that value's span, starting
// from the end of the match.
struct StatementRule {
  std::unique_ptr<RE2> prefix;
  Finder value;
};

struct StatementPatterns {
  std::vector<StatementRule> rules;
  std::unique_ptr<RE2> acl_line;
  std::unique_ptr<RE2> acl_password;
  std::unique_ptr<RE2> acl_hash;
  StatementPatterns() {
    auto add = [&](const char* pattern, Finder f) {
      rules.push_back(StatementRule{std::make_unique<RE2>(pattern, latin1()), f});
    };
    // The lazy run of 1 to 256 bytes for the user name cannot cross '=', ';' or a newline, so the
    // match stays inside one SET PASSWORD FOR clause.
    add(R"((?i)\bpassword\s+for\s+[^=;\n]{1,256}?=\s*(?:password\s*\(\s*)?)", sql_literal);
    // \w*password also matches inside words such as MASTER_PASSWORD. The optional "= " and
    // "password(" parts let the literal after them be found.
    add(R"((?i)\b\w*password\s*(?:=\s*)?(?:password\s*\(\s*)?)", sql_literal);
    add(R"((?i)\bidentified\s+(?:(?:with|via)\s+[\w'"`]+\s+)?(?:by|using|as)\s+(?:password\s*\(?\s*)?)",
        sql_literal);
    // AUTH masks every remaining argument on the line, the user name as well as the password.
    add(R"((?im)^[ \t]*auth[ \t]+)", redis_rest);
    // The two \S+ runs take the protocol version and the user name, so redis_word lands on the
    // password.
    add(R"((?im)^[ \t]*hello[ \t]+\S+[ \t]+auth[ \t]+\S+[ \t]+)", redis_word);
    add(R"((?i)\bconfig[ \t]+set[ \t]+(?:requirepass|masterauth)[ \t]+)", redis_word);
    add(R"((?i)\bauth\s*\(\s*)", mongo_auth_password);
    acl_line = std::make_unique<RE2>(R"((?im)^[ \t]*acl[ \t]+setuser\b[^\n;]*)", latin1());
    // The marker '>' or '<' counts at the start of the line slice or after a blank. Groups 1 and 2
    // keep the separator and the marker in the replacement.
    acl_password = std::make_unique<RE2>(R"((^|[ \t])([<>])[^ \t]+)", latin1());
    // Only '#' or '!' followed by exactly 64 hex digits counts as a hash here.
    acl_hash = std::make_unique<RE2>(R"((^|[ \t])([#!])[0-9A-Fa-f]{64})", latin1());
  }
};

const StatementPatterns& statement_patterns() {
  // The patterns are compiled once, on first use. C++ makes this initialisation of a
  // function-local static thread-safe.
  static const StatementPatterns p;
  return p;
}

// After a miss, or an empty literal such as '', the search starts again one byte past the match
// start, so overlapping prefixes are all tried. After a mask it resumes at the end of the value.
// copied is set to inside_end, so the closing quote is copied again.
std::string apply_rule(std::string_view text, const RE2& prefix, Finder find) {
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  re2::StringPiece m;
  while (pos < text.size() && prefix.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - text.data());
    const size_t end = start + m.size();
    auto lit = find(text, end);
    if (!lit || lit->inside_end == lit->inside) {
      pos = start + 1;
      continue;
    }
    out.append(text.substr(copied, lit->inside - copied));
    out.append("***");
    copied = lit->inside_end;
    pos = std::max(lit->inside_end, start + 1);
  }
  out.append(text.substr(copied));
  return out;
}

// Copies each ACL SETUSER line, which runs up to a newline or ';', with its password and hash
// rules rewritten to keep the marker and show "***". For example, "acl setuser bob on >s3cret"
// becomes "acl setuser bob on >***".
std::string mask_acl_lines(std::string text, const StatementPatterns& p) {
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  re2::StringPiece m;
  while (pos < text.size() && p.acl_line->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - text.data());
    std::string line(m.data(), m.size());
    RE2::GlobalReplace(&line, *p.acl_password, R"(\1\2***)");
    RE2::GlobalReplace(&line, *p.acl_hash, R"(\1\2***)");
    out.append(text, copied, start - copied);
    out.append(line);
    copied = start + m.size();
    pos = std::max(copied, start + 1);
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

bool is_secret_name(std::string_view name) {
  const auto words = name_words(name);
  for (size_t i = 0; i < words.size(); ++i) {
    if (secret_word(words[i])) return true;
    // Only neighbouring words are joined, one pair at a time.
    if (i + 1 < words.size() && secret_word(words[i] + words[i + 1])) return true;
  }
  return false;
}

std::string mask_secret_fields(std::string_view text) {
  return mask_fields(text, true);
}

// The header's cells decide which columns are secret, and cells beyond the header's columns are
// treated as not secret. A sample with no newline is only a header and comes back unchanged. So
// does one with no secret column that is not a name-value listing. Carriage returns, and a last
// line without a newline, are reproduced exactly.
std::string mask_secret_columns(std::string_view sample) {
  const size_t header_end = std::min(sample.find('\n'), sample.size());
  std::string_view header = sample.substr(0, header_end);
  if (header.ends_with('\r')) header.remove_suffix(1);
  std::vector<bool> secret;
  std::vector<std::string_view> names;
  bool any = false;
  size_t start = 0;
  // The condition is <= so that an empty header, or a header ending in a tab, still yields a final
  // empty name: "a\t" gives "a" and "".
  while (start <= header.size()) {
    size_t tab = header.find('\t', start);
    if (tab == std::string_view::npos) tab = header.size();
    names.push_back(header.substr(start, tab - start));
    secret.push_back(is_secret_name(names.back()));
    any = any || secret.back();
    start = tab + 1;
  }
  // A name-value listing (a Redis hash's fields, settings): each row names its own value.
  using text::equals_ascii_lower;
  const bool name_value =
      names.size() == 2 && equals_ascii_lower(names[1], "value") &&
      (equals_ascii_lower(names[0], "field") || equals_ascii_lower(names[0], "key") ||
       equals_ascii_lower(names[0], "name"));
  if ((!any && !name_value) || header_end == sample.size()) return std::string(sample);

  // The header is copied as it is, including its newline.
  std::string out(sample.substr(0, header_end + 1));
  size_t line_start = header_end + 1;
  while (line_start < sample.size()) {
    size_t line_end = sample.find('\n', line_start);
    const bool last = line_end == std::string_view::npos;
    if (last) line_end = sample.size();
    std::string_view line = sample.substr(line_start, line_end - line_start);
    const bool cr = line.ends_with('\r');
    if (cr) line.remove_suffix(1);
    size_t cell_start = 0;
    bool secret_row = false;
    for (size_t col = 0; cell_start <= line.size(); ++col) {
      size_t tab = line.find('\t', cell_start);
      if (tab == std::string_view::npos) tab = line.size();
      if (col > 0) out.push_back('\t');
      const std::string_view cell = line.substr(cell_start, tab - cell_start);
      // In a name-value listing, the name in column 0 decides whether column 1 of the same row is
      // masked: "password\tx" becomes "password\t***".
      if (name_value && col == 0) secret_row = is_secret_name(cell);
      const bool masked = (col < secret.size() && secret[col]) || (secret_row && col == 1);
      out.append(masked && !cell.empty() ? std::string_view("***") : cell);
      cell_start = tab + 1;
    }
    if (cr) out.push_back('\r');
    if (!last) out.push_back('\n');
    line_start = line_end + 1;
  }
  return out;
}

std::string mask_statement_secrets(std::string_view text) {
  const StatementPatterns& p = statement_patterns();
  std::string out(text);
  // Each rule rewrites the output of the rule before it, so a later rule sees "***" where an
  // earlier one masked. ACL lines and quoted member values are handled last.
  for (const auto& rule : p.rules) out = apply_rule(out, *rule.prefix, rule.value);
  out = mask_acl_lines(std::move(out), p);
  return mask_fields(out, false);
}

}  // namespace quorvane::ai
