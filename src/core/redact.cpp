#include "core/redact.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

#include "text/unicode_text.h"

namespace quorvane {
namespace {

// RE2 runs in linear time whatever the input. In UTF-8 mode \s, \b and \w are ASCII-only in
// RE2, so the white-space and word classes are spelled out with Unicode properties: white
// space is \pZ plus the ASCII controls, a word character is a letter, digit, mark or "_".
constexpr const char* kWs = R"([\t\n\v\f\r\p{Z}\x{85}])";
constexpr const char* kNotWs = R"([^\t\n\v\f\r\p{Z}\x{85})";

std::string cls(const char* open, const char* extra) {
  return std::string(open) + extra + "]";
}

// What must come before a match: anything, a non-word character (\b of the key words), or
// the start of a shell word (white space, or the quote that opens a quoted text). Checked by hand:
// RE2 has no look-behind, and consuming the character before would let one match hide the next
// ("Bearer a=Bearer b").
enum class Before { Anything, NotWord, WordStart };

struct Rule {
  std::unique_ptr<RE2> re;
  Before before;
  // The replacement: the text of capture group 1 (when `keep_group`) followed by `suffix`.
  bool keep_group;
  std::string suffix;
};

struct Patterns {
  std::vector<Rule> rules;
  RE2 word_char{R"([\p{L}\p{N}\p{M}\p{Pc}])"};
  Patterns() {
    auto add = [&](std::string pattern, Before before, bool keep, std::string suffix) {
      rules.push_back(Rule{std::make_unique<RE2>(pattern), before, keep, std::move(suffix)});
    };
    // URL credentials; the user name may be empty ("redis://:pw@host").
    add(std::string(R"((?i)([a-z][a-z0-9+.\-]*://))") + cls(kNotWs, "/@:") +
            "*:" + cls(kNotWs, "/@") + "+@",
        Before::Anything, true, "***:***@");
    // Secret key=value pairs, the environment form PGPASSWORD=… included.
    add(std::string(
            "(?i)(password|pwd|passwd|pgpassword|api[_-]?key|secret|token|access[_-]?key)") +
            kWs + "*=" + kWs + "*" + cls(kNotWs, ";&,") + "+",
        Before::NotWord, true, "=***");
    add(std::string("(?i)Bearer") + kWs + R"(+[A-Za-z0-9\-._~+/]+=*)", Before::NotWord, false,
        "Bearer ***");
    // The password options of the database shells whose command lines are pasted as
    // connection strings: "--password <pw>" and "-p<pw>" ("--password=<pw>" is a pair above).
    add(std::string("--password") + kWs + "+" + cls(kNotWs, "") + "+", Before::WordStart, false,
        "--password ***");
    add(std::string("-p") + cls(kNotWs, "") + "+", Before::WordStart, false, "-p***");
  }
};

const Patterns& patterns() {
  static const Patterns p;  // thread-safe one-time initialisation
  return p;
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

std::string apply(const Patterns& p, const Rule& rule, std::string_view bytes) {
  const Mapped m = map_bytes(bytes);
  const std::string_view text = m.text();
  std::string out;
  out.reserve(bytes.size());
  size_t copied = 0;  // original bytes up to here are in `out`
  size_t pos = 0;
  re2::StringPiece groups[2];
  while (pos < text.size() && rule.re->Match(text, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    if (!before_allows(p, rule.before, text, start)) {
      pos = start + text::decode_utf8(text, start).second;
      continue;
    }
    out.append(bytes.substr(copied, m.at(start) - copied));
    if (rule.keep_group) {
      const size_t g = static_cast<size_t>(groups[1].data() - text.data());
      out.append(bytes.substr(m.at(g), m.at(g + groups[1].size()) - m.at(g)));
    }
    out.append(rule.suffix);
    copied = m.at(end);
    pos = end;
  }
  out.append(bytes.substr(copied));
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  const Patterns& p = patterns();
  std::string out(text);
  for (const Rule& rule : p.rules) out = apply(p, rule, out);
  return out;
}

bool holds_url_credentials_or_secret_pair(std::string_view text) {
  const Patterns& p = patterns();
  return apply(p, p.rules[0], text) != text || apply(p, p.rules[1], text) != text;
}

}  // namespace quorvane
