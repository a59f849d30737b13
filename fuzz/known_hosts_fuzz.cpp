// libFuzzer target of the known_hosts reader. The input's first line is the name looked up
// (as "host" or "host port"), the rest the file. Properties:
// - the entries found are lines of the file, in file order, each listed once;
// - a readable entry's key decodes as Base64;
// - Base64 written with or without padding reads back as the same bytes;
// - a recorded name is lower-cased for the default port.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "ssh/known_hosts.h"
#include "text/base64.h"

namespace {

using quorvane::fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ssh = quorvane::ssh;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view first = input.substr(0, nl);
  const std::string_view file =
      nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
  const size_t blank = first.find(' ');
  const std::string_view host = first.substr(0, blank);
  const uint16_t port = blank == std::string_view::npos ? 22 : static_cast<uint16_t>(first.size());

  const std::string name = ssh::known_hosts_name(host, port);
  if (port == 22)
    for (char c : name)
      if (c >= 'A' && c <= 'Z') fail("a name not lower-cased", name);

  std::vector<std::string> warnings;
  const auto entries = ssh::known_host_entries(file, name, &warnings);
  size_t lines = 1;
  for (char c : file) lines += c == '\n';
  size_t last = 0;
  for (const auto& e : entries) {
    if (e.line <= last || e.line > lines) fail("an entry out of order or past the file", file);
    last = e.line;
    if (e.readable && !quorvane::text::base64_decode(e.base64))
      fail("a readable key that does not decode", file);
  }
  (void)ssh::judge_host_key(entries, first);
  (void)ssh::preferred_host_key_algorithms(entries);
  (void)ssh::host_field_matches(first, name);

  namespace text = quorvane::text;
  for (auto padding : {text::Base64Padding::Padded, text::Base64Padding::Unpadded})
    if (text::base64_decode(text::base64_encode(input, padding)) != input)
      fail("Base64 does not read back", input);
  if (auto bytes = text::base64_decode(first)) (void)ssh::sha256_fingerprint(*bytes);
  return 0;
}
