// libFuzzer target of the MongoDB shell-call parser and its risk check. Properties:
// - the arguments split at top-level commas are the argument text, white space around the
//   pieces aside (the last piece is left out when it is empty);
// - a call of a method that writes is judged writing, and the whole text is judged writing
//   exactly when its call writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "safety/risk.h"
#include "safety/risk_mongo.h"
#include "text/unicode_text.h"

namespace {

using quorvane::fuzz::fail;

// `s` without its Unicode white space.
std::string unspaced(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = quorvane::text::decode_utf8(s, i);
    if (!quorvane::text::is_unicode_space(cp)) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

void check_split(std::string_view args) {
  const auto pieces = quorvane::safety::split_shell_args(args);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (quorvane::text::trim(pieces[i]) != pieces[i]) fail("an untrimmed piece", pieces[i]);
    if (i > 0) joined += ',';
    joined += pieces[i];
  }
  const std::string whole = unspaced(args);
  const std::string parts = unspaced(joined);
  if (whole != parts && whole != parts + ",") fail("the pieces are not the argument text", args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace safety = quorvane::safety;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_split(input);
  const auto call = safety::match_shell_call(input);
  bool writes = false;
  if (call) {
    if (call->collection.empty() || call->method.empty()) fail("a call without names", input);
    const auto why = safety::mongo_call_writes(*call);
    writes = !why.empty();
    const auto method = safety::shell_method::parse(call->method);
    using M = safety::ShellMethod;
    const bool reading_method = !method || *method == M::Find || *method == M::FindOne ||
                                *method == M::CountDocuments || *method == M::Aggregate;
    if (!reading_method && !writes) fail("a writing method judged reading", input);
  }
  if (safety::assess_mongo_shell(input).is_mutating != writes)
    fail("the text's verdict differs from its call's", input);
  return 0;
}
