#include "core/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/url.h"
#include "json/json_out.h"
#include "text/percent.h"
#include "text/unicode_text.h"

namespace quorvane {
namespace {

// RE2 runs in linear time whatever the input. In UTF-8 mode \s, \b and \w are ASCII-only in
// RE2, so the white-space and word classes are spelled out with Unicode properties: white
// space is \pZ plus the ASCII controls, a word character is a letter, digit, mark or "_".
constexpr const char* kWs = R"([\t\n\v\f\r\p{Z}\x{85}])";

// What must come before a match: anything, a non-word character (\b of the key words), or
// the start of a shell word (white space, or the quote that opens a quoted text). Checked by
// hand: RE2 has no look-behind, and consuming the character before would let one match hide the
// next ("Bearer a=Bearer b").
enum class Before { Anything, NotWord, WordStart };

// Where the secret after a key ends: a pair's value at white space, ";", "&" or ",", an
// option's value at white space. Either stops at a quote that closes the text around it.
enum class ValueEnd { None, Pair, Word };

struct Rule {
  std::unique_ptr<RE2> re;
  Before before;
  ValueEnd value;
  // The replacement: the text of capture group 1 (when `keep_group`) followed by `suffix`, then
  // the masked value.
  bool keep_group;
  std::string suffix;
};

// Secrets recognised by their own shape, wherever they stand. Byte patterns (Latin-1), so any
// input is matched as it is.
struct ShapeRule {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  std::vector<Rule> rules;
  std::vector<ShapeRule> shapes;
  RE2 word_char{R"([\p{L}\p{N}\p{M}\p{Pc}])"};
  Patterns() {
    auto add = [&](const std::string& pattern, Before before, ValueEnd value, bool keep,
                   std::string suffix) {
      rules.push_back(Rule{std::make_unique<RE2>(pattern), before, value, keep, std::move(suffix)});
    };
    // Secret key=value pairs, the environment form PGPASSWORD=… included.
    add(std::string(
            "(?i)(password|pwd|passwd|pgpassword|api[_-]?key|secret|token|access[_-]?key)") +
            kWs + "*=" + kWs + "*",
        Before::NotWord, ValueEnd::Pair, true, "=");
    add(std::string("(?i)Bearer") + kWs + R"(+[A-Za-z0-9\-._~+/]+=*)", Before::NotWord,
        ValueEnd::None, false, "Bearer ***");
    // The password options of the database shells whose command lines are pasted as
    // connection strings: "--password <pw>" and "-p<pw>" ("--password=<pw>" is a pair above).
    add(std::string("--password") + kWs + "+", Before::WordStart, ValueEnd::Word, false,
        "--password ");
    add("-p", Before::WordStart, ValueEnd::Word, false, "-p");

    auto shape = [&](const char* pattern, const char* rewrite) {
      shapes.push_back(ShapeRule{std::make_unique<RE2>(pattern, latin1()), rewrite});
    };
    // A private key block, also one cut off before its end line.
    shape(
        R"((?s)(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----).*?(-----END [A-Z0-9 ]*PRIVATE KEY-----|\z))",
        R"(\1***\2)");
    // JSON web tokens, and the key formats of the common API and code-hosting services.
    shape(R"((^|[^A-Za-z0-9_-])eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})",
          R"(\1***)");
    shape(R"((^|[^A-Za-z0-9_-])(sk-)[A-Za-z0-9_-]{16,})", R"(\1\2***)");
    shape(R"((^|[^A-Za-z0-9])(AKIA)[0-9A-Z]{16})", R"(\1\2***)");
    shape(R"((^|[^A-Za-z0-9_])(gh[pousr]_)[A-Za-z0-9]{30,})", R"(\1\2***)");
    shape(R"((^|[^A-Za-z0-9])(xox[abprs]-)[A-Za-z0-9-]{10,})", R"(\1\2***)");
  }
};

const Patterns& patterns() {
  // Built once, and never destroyed: an abandoned connect or run may still redact its error on
  // a pool thread while the process exits.
  static const Patterns* p = new Patterns();
  return *p;
}

// The text as valid UTF-8, each invalid byte read as U+FFFD (a non-word, non-space
// character), with the offset in the original bytes of every byte of it.
struct Mapped {
  std::string_view original;
  std::string repaired;        // used when the bytes were not valid UTF-8
  std::vector<size_t> origin;  // origin[i] for i in [0, text().size()]; empty: the same offset
  std::string_view text() const { return origin.empty() ? original : std::string_view(repaired); }
  size_t at(size_t i) const { return origin.empty() ? i : origin[i]; }
};

Mapped map_bytes(std::string_view bytes) {
  Mapped m;
  m.original = bytes;
  if (text::is_valid_utf8(bytes)) return m;
  std::string& repaired = m.repaired;
  repaired.reserve(bytes.size());
  m.origin.reserve(bytes.size() + 1);
  for (size_t i = 0; i < bytes.size();) {
    auto [c, n] = text::decode_utf8(bytes, i);
    if (c == 0xFFFD && n == 1) {
      repaired.append("\xEF\xBF\xBD");
      m.origin.insert(m.origin.end(), 3, i);
    } else {
      repaired.append(bytes.substr(i, n));
      for (size_t k = 0; k < n; ++k) m.origin.push_back(i + k);
    }
    i += n;
  }
  m.origin.push_back(bytes.size());
  return m;
}

// The code point that ends just before `pos` of valid UTF-8 text.
std::string_view previous_char(std::string_view text, size_t pos) {
  size_t k = pos - 1;
  while (k > 0 && pos - k < 4 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
  return text.substr(k, pos - k);
}

bool before_allows(const Patterns& p, Before rule, std::string_view text, size_t pos) {
  if (rule == Before::Anything || pos == 0) return true;
  const std::string_view prev = previous_char(text, pos);
  if (rule == Before::NotWord)
    return !RE2::FullMatch(re2::StringPiece(prev.data(), prev.size()), p.word_char);
  if (prev == "\"" || prev == "'" || prev == "`") return true;
  return text::is_unicode_space(text::decode_utf8(prev, 0).first);
}

// Length of the white space (any Unicode white space or ASCII control) at `i`, 0 for none.
size_t space_at(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f || c == ' ') return 1;
  if (c < 0x80) return 0;
  auto [cp, n] = text::decode_utf8(text, i);
  return text::is_unicode_space(cp) ? n : 0;
}

bool is_quote(char c) {
  return c == '\'' || c == '"';
}

// Which quotes are open at a position: counts of each quote character before it, kept as the
// scan moves forward.
struct QuoteParity {
  std::string_view text;
  size_t counted = 0;
  size_t single = 0, dbl = 0;
  bool open(char q, size_t pos) {
    for (; counted < pos; ++counted) {
      if (text[counted] == '\'') ++single;
      if (text[counted] == '"') ++dbl;
    }
    return (q == '\'' ? single : dbl) % 2 == 1;
  }
};

// A quote that ends the text a secret stands in ('host=db password=x' as a SQL literal): open
// before the key, and followed by the end, white space or punctuation, not by more of a value.
bool closes_enclosing(std::string_view text, size_t i, size_t key_start, QuoteParity& parity) {
  if (!parity.open(text[i], key_start)) return false;
  if (i + 1 == text.size()) return true;
  const char next = text[i + 1];
  return space_at(text, i + 1) > 0 || next == ';' || next == ',' || next == '&' || next == ')' ||
         next == ']' || next == '}';
}

// The end of the secret value starting at `pos`, and whether it is a quoted literal whose
// quotes stay. `start` is where the key began.
struct Value {
  size_t end = 0;
  bool quoted = false;
};

std::optional<Value> find_value(std::string_view text, size_t pos, size_t key_start, ValueEnd kind,
                                QuoteParity& parity) {
  if (pos >= text.size()) return std::nullopt;
  const char first = text[pos];
  if (is_quote(first)) {
    if (closes_enclosing(text, pos, key_start, parity)) return std::nullopt;  // an empty value
    for (size_t i = pos + 1; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        ++i;
        continue;
      }
      if (text[i] == first) {
        if (i + 1 < text.size() && text[i + 1] == first) {  // a doubled quote stays inside
          ++i;
          continue;
        }
        return Value{i + 1, true};
      }
    }
  }
  size_t i = pos;
  while (i < text.size()) {
    if (space_at(text, i) > 0) break;
    const char c = text[i];
    if (kind == ValueEnd::Pair && (c == ';' || c == '&' || c == ',')) break;
    if (is_quote(c) && closes_enclosing(text, i, key_start, parity)) break;
    i += text::decode_utf8(text, i).second;
  }
  if (i == pos) return std::nullopt;
  return Value{i, false};
}

std::string apply(const Patterns& p, const Rule& rule, std::string_view bytes) {
  const Mapped m = map_bytes(bytes);
  const std::string_view text = m.text();
  QuoteParity parity{text};
  std::string out;
  out.reserve(bytes.size());
  size_t copied = 0;  // original bytes up to here are in `out`
  size_t pos = 0;
  re2::StringPiece groups[2];
  while (pos < text.size() && rule.re->Match(text, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    auto skip = [&] { pos = start + text::decode_utf8(text, start).second; };
    if (!before_allows(p, rule.before, text, start)) {
      skip();
      continue;
    }
    std::optional<Value> value;
    if (rule.value != ValueEnd::None) {
      value = find_value(text, end, start, rule.value, parity);
      if (!value) {
        skip();
        continue;
      }
    }
    out.append(bytes.substr(copied, m.at(start) - copied));
    if (rule.keep_group) {
      const size_t g = static_cast<size_t>(groups[1].data() - text.data());
      out.append(bytes.substr(m.at(g), m.at(g + groups[1].size()) - m.at(g)));
    }
    out.append(rule.suffix);
    if (value) {
      if (value->quoted) {
        out.push_back(text[end]);
        out.append("***");
        out.push_back(text[value->end - 1]);
      } else {
        out.append("***");
      }
      end = value->end;
    }
    copied = m.at(end);
    pos = end;
  }
  out.append(bytes.substr(copied));
  return out;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A word holding this many URLs is masked as a whole from its first "://" to its last "@":
// reading each one would cost the word's length per URL.
constexpr size_t kUrlsReadPerWord = 16;

// The user name and password of every URL in the text become "***:***", as the URL parser
// reads the URL (an "@" in the password included). Where the parser finds the URL ambiguous
// (an unencoded "/", "?" or "#" in the password), the mask runs to the URL's last "@". A URL ends
// at white space. A user name without a password stays.
std::string mask_url_credentials(std::string_view text) {
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  size_t word_end = 0, urls_in_word = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    size_t start = pos;
    while (start > copied && is_scheme_char(text[start - 1])) --start;
    while (start < pos && !is_alpha(text[start])) ++start;
    if (start == pos) {
      pos += 3;
      continue;
    }
    if (pos >= word_end) {
      word_end = pos;
      while (word_end < text.size()) {
        const size_t n = space_at(text, word_end);
        if (n > 0) break;
        word_end += text::decode_utf8(text, word_end).second;
      }
      urls_in_word = 0;
    }
    const std::string_view url = text.substr(start, word_end - start);
    size_t mask_from = 0, mask_to = 0;  // within `url`
    if (++urls_in_word > kUrlsReadPerWord) {
      mask_from = pos - start + 3;
      const size_t at = url.rfind('@');
      mask_to = (at == std::string_view::npos || at < mask_from) ? mask_from : at;
    } else if (auto loc = core::locate_userinfo(url)) {
      mask_from = loc->start;
      mask_to = loc->ambiguous ? loc->last_at : loc->at.value_or(loc->start);
    }
    const std::string_view userinfo = url.substr(mask_from, mask_to - mask_from);
    const size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
      out.append(text.substr(copied, start + mask_from - copied));
      out.append("***:***");
      copied = start + mask_to;
      pos = copied;
    } else {
      pos += 3;
    }
  }
  out.append(text.substr(copied));
  return out;
}

std::string apply_shapes(const Patterns& p, std::string text) {
  for (const ShapeRule& s : p.shapes) RE2::GlobalReplace(&text, *s.re, s.rewrite);
  return text;
}

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

// A secret this short masks only where it stands as a word of its own: every "a" of a text
// would otherwise go.
constexpr size_t kShortSecret = 4;

void mask_occurrences(std::string& text, std::string_view secret, bool whole_words) {
  if (secret.empty()) return;
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  bool changed = false;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    const size_t end = pos + secret.size();
    if (whole_words &&
        ((pos > 0 && is_word_byte(static_cast<unsigned char>(text[pos - 1]))) ||
         (end < text.size() && is_word_byte(static_cast<unsigned char>(text[end]))))) {
      ++pos;
      continue;
    }
    out.append(text, copied, pos - copied);
    out.append("***");
    copied = pos = end;
    changed = true;
  }
  if (!changed) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  const Patterns& p = patterns();
  std::string out = mask_url_credentials(text);
  for (const Rule& rule : p.rules) out = apply(p, rule, out);
  return apply_shapes(p, std::move(out));
}

std::string redact_secrets(std::string_view text, std::span<const std::string_view> known) {
  std::string out(text);
  std::vector<std::string> forms;
  for (std::string_view secret : known) {
    if (secret.empty()) continue;
    forms.emplace_back(secret);
    for (std::string f : {text::percent_encode(secret, text::HexCase::Upper),
                          text::percent_encode(secret, text::HexCase::Lower)}) {
      if (f != secret) forms.push_back(std::move(f));
    }
    std::string escaped;
    json::append_json_string(escaped, secret);
    escaped = escaped.substr(1, escaped.size() - 2);
    if (escaped != secret) forms.push_back(std::move(escaped));
  }
  // The longest first, so that a secret holding another goes whole.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& f : forms) mask_occurrences(out, f, f.size() < kShortSecret);
  return redact_secrets(out);
}

bool holds_url_credentials_or_secret_pair(std::string_view text) {
  const Patterns& p = patterns();
  return mask_url_credentials(text) != text || apply(p, p.rules[0], text) != text;
}

}  // namespace quorvane
