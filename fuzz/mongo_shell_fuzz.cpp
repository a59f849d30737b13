// libFuzzer target of the MongoDB shell-call reader and its risk check. Properties:
// - the arguments split at top-level commas are the argument text, white space around the
//   pieces aside (the last piece is left out when it is empty);
// - a call of a method that writes is judged writing, and an aggregate is judged writing
//   exactly for the "$out" and "$merge" keys its pipeline holds at any depth, as nlohmann's
//   parser reads the pipeline (escapes decoded);
// - the calls of an editor text lie in order, each inside its extent, the extents apart by
//   one ";" and blanks; a call read again is one call, itself; and a text of one call with at
//   most one ";" after it is the call the run reads from that call alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "safety/risk_mongo.h"
#include "text/unicode_text.h"

namespace {

namespace safety = quorvane::safety;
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
  const auto pieces = safety::split_shell_args(args);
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

// Whether `v` holds the key `key` in any object at any depth.
bool holds_key(const nlohmann::json& v, std::string_view key) {
  if (v.is_object()) {
    for (const auto& [k, child] : v.items())
      if (k == key || holds_key(child, key)) return true;
  } else if (v.is_array()) {
    for (const auto& child : v)
      if (holds_key(child, key)) return true;
  }
  return false;
}

void check_verdict(const safety::ShellCall& call, std::string_view input) {
  if (call.collection.empty() || call.method.empty()) fail("a call without names", input);
  const auto why = safety::mongo_call_writes(call);
  const auto method = safety::shell_method::parse(call.method);
  using M = safety::ShellMethod;
  if (!method) return;
  if (*method != M::Find && *method != M::FindOne && *method != M::CountDocuments &&
      *method != M::Aggregate && why.empty())
    fail("a writing method judged reading", input);
  if (*method != M::Aggregate || call.args.size() != 1) return;
  const auto pipeline = nlohmann::json::parse(call.args[0], nullptr, false);
  std::vector<std::string> stages;
  if (!pipeline.is_discarded()) {
    if (holds_key(pipeline, "$out")) stages.emplace_back("$out");
    if (holds_key(pipeline, "$merge")) stages.emplace_back("$merge");
  }
  if (why != stages) fail("an aggregate judged other than its writing stages", input);
}

bool call_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

void check_calls(std::string_view text) {
  const auto calls = safety::read_shell_calls(text);
  size_t after = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    if (c.extent_begin < after || c.extent_begin > c.begin || c.begin >= c.end ||
        c.end > c.extent_end || c.extent_end > text.size())
      fail("a call outside its extent or out of order", text);
    for (size_t k = after; k < c.extent_begin; ++k)
      if (!call_blank(text[k]) && text[k] != ';') fail("a call's text left between calls", text);
    if (i + 1 < calls.size() && text[c.extent_end] != ';') fail("an extent ends but at a ;", text);
    for (size_t k = c.extent_begin; k < c.begin; ++k)
      if (!call_blank(text[k])) fail("a call's text left before it", text);
    for (size_t k = c.end; k < c.extent_end; ++k)
      if (!call_blank(text[k])) fail("a call's text left after it", text);
    after = c.extent_end;
    const std::string_view piece = text.substr(c.begin, c.end - c.begin);
    const auto again = safety::read_shell_calls(piece);
    if (again.size() != 1 || again[0] != safety::ShellPiece{0, piece.size(), 0, piece.size()})
      fail("a call read again is not one call, itself", piece);
  }
  for (size_t k = after; k < text.size(); ++k)
    if (!call_blank(text[k]) && text[k] != ';') fail("a call's text left after the last", text);
  // The pattern takes one ";" after the call and none before it.
  if (calls.size() != 1 || calls[0].extent_begin != 0) return;
  size_t delimiters = 0;
  for (size_t k = calls[0].end; k < text.size(); ++k) delimiters += text[k] == ';';
  if (delimiters > 1) return;
  const auto whole = safety::match_shell_call(text);
  const auto alone =
      safety::match_shell_call(text.substr(calls[0].begin, calls[0].end - calls[0].begin));
  if (whole.has_value() != alone.has_value() ||
      (whole && (whole->collection != alone->collection || whole->method != alone->method ||
                 whole->args != alone->args)))
    fail("the call the editor cuts is not the call the run reads", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_split(input);
  check_calls(input);
  if (const auto call = safety::match_shell_call(input)) check_verdict(*call, input);
  return 0;
}
