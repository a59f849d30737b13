#include "redact.h"

#include <re2/re2.h>

namespace quorvane {
namespace {

// RE2 runs in linear time whatever the input. In UTF-8 mode \s, \b and \w are ASCII-only in
// RE2, so the white-space and word classes are spelled out with Unicode properties: white
// space is \pZ plus the ASCII controls, a word character is a letter, digit, mark or "_".
constexpr const char* kWs = R"([\t\n\v\f\r\p{Z}\x{85}])";
constexpr const char* kNotWs = R"([^\t\n\v\f\r\p{Z}\x{85})";

struct Patterns {
  RE2 url;
  RE2 pair;
  RE2 bearer;
  Patterns()
      : url(std::string(R"((?i)([a-z][a-z0-9+.\-]*://))") + "(" + kNotWs + "/@:]+):(" + kNotWs +
            "/@]+)@"),
        // \b before the key word: not preceded by a word character (RE2 has no look-behind,
        // so the preceding character, if any, is captured and put back).
        pair(std::string("(?i)(^|[^\\p{L}\\p{N}\\p{M}\\p{Pc}])"
                         "(password|pwd|passwd|api[_-]?key|secret|token|access[_-]?key)") +
             kWs + "*=" + kWs + "*" + kNotWs + ";&,]+"),
        bearer(std::string("(?i)(^|[^\\p{L}\\p{N}\\p{M}\\p{Pc}])Bearer") + kWs +
               R"(+[A-Za-z0-9\-._~+/]+=*)") {}
};

const Patterns& patterns() {
  static const Patterns p;  // thread-safe one-time initialisation
  return p;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  const Patterns& p = patterns();
  std::string out(text);
  RE2::GlobalReplace(&out, p.url, R"(\1***:***@)");
  RE2::GlobalReplace(&out, p.pair, R"(\1\2=***)");
  RE2::GlobalReplace(&out, p.bearer, R"(\1Bearer ***)");
  return out;
}

}  // namespace quorvane
