// libFuzzer target of the known_hosts reader and the host-key verdict. The input's first line is
// the name looked up (as "host" or "host port"), the rest the file. Properties:
// - the entries found are lines of the file, in file order, each listed once;
// - a recorded name is lower-cased for the default port;
// - revocation wins: for every key the file trusts, the same file with that key's line marked
//   "@revoked", or with "@revoked * <the key>" added at its end, judges the key Revoked;
// - negation excludes: a line whose host list is given a leading "!*" or "!<the name>" speaks
//   for the name no more;
// - Base64 written with or without padding reads back as the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "ssh/known_hosts.h"
#include "text/base64.h"

namespace {

namespace ssh = quorvane::ssh;
using quorvane::fuzz::fail;

// Where each line of `file` starts (line n, 1-based, at starts[n - 1]).
std::vector<size_t> line_starts(std::string_view file) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < file.size(); ++i)
    if (file[i] == '\n') starts.push_back(i + 1);
  return starts;
}

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// Where the host list of the line at `at` begins: past the blanks and a leading marker field.
size_t host_list_at(std::string_view file, size_t at) {
  while (at < file.size() && blank(file[at])) ++at;
  if (at < file.size() && file[at] == '@') {
    while (at < file.size() && !blank(file[at]) && file[at] != '\n') ++at;
    while (at < file.size() && blank(file[at])) ++at;
  }
  return at;
}

std::string with_insert(std::string_view file, size_t at, std::string_view text) {
  std::string out(file.substr(0, at));
  out += text;
  out += file.substr(at);
  return out;
}

bool has_line(const std::vector<ssh::KnownHostEntry>& entries, size_t line) {
  for (const auto& e : entries)
    if (e.line == line) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view first = input.substr(0, nl);
  const std::string_view file =
      nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
  const size_t blank_at = first.find(' ');
  const std::string_view host = first.substr(0, blank_at);
  const uint16_t port =
      blank_at == std::string_view::npos ? 22 : static_cast<uint16_t>(first.size());

  const std::string name = ssh::known_hosts_name(host, port);
  if (port == 22)
    for (char c : name)
      if (c >= 'A' && c <= 'Z') fail("a name not lower-cased", name);

  std::vector<std::string> warnings;
  const auto entries = ssh::known_host_entries(file, name, &warnings);
  const auto starts = line_starts(file);
  size_t last = 0;
  for (const auto& e : entries) {
    if (e.line <= last || e.line > starts.size())
      fail("an entry out of order or past the file", file);
    last = e.line;
  }
  (void)ssh::judge_host_key(entries, first);
  (void)ssh::preferred_host_key_algorithms(entries);
  (void)ssh::host_field_matches(first, name);

  // Each line that speaks for the name, at most a few: each variant reads the file again.
  size_t looked_at = 0;
  for (const auto& e : entries) {
    if (++looked_at > 4) break;
    const size_t at = starts[e.line - 1];
    const size_t hosts = host_list_at(file, at);
    for (std::string_view negation : {std::string_view("!*,"), std::string_view{}}) {
      std::string negated = std::string(negation);
      if (negated.empty()) {
        if (name.empty() || name.find_first_of(", \t\n\r") != std::string::npos) continue;
        negated = "!" + name + ",";
      }
      if (has_line(ssh::known_host_entries(with_insert(file, hosts, negated), name), e.line))
        fail("a line with a negation that matches still speaks for the name", file);
    }
    if (e.marker != ssh::HostKeyMarker::None || !e.readable ||
        ssh::judge_host_key(entries, e.base64) != ssh::HostKeyVerdict::Trusted)
      continue;
    const std::string marked = with_insert(file, at, "@revoked ");
    if (ssh::judge_host_key(ssh::known_host_entries(marked, name), e.base64) !=
        ssh::HostKeyVerdict::Revoked)
      fail("a trusted key whose line is marked @revoked is not refused", file);
    const std::string added = std::string(file) + "\n@revoked * " + e.type + " " + e.base64;
    if (ssh::judge_host_key(ssh::known_host_entries(added, name), e.base64) !=
        ssh::HostKeyVerdict::Revoked)
      fail("a trusted key revoked for every host is not refused", file);
  }

  namespace text = quorvane::text;
  for (auto padding : {text::Base64Padding::Padded, text::Base64Padding::Unpadded})
    if (text::base64_decode(text::base64_encode(input, padding)) != input)
      fail("Base64 does not read back", input);
  if (auto bytes = text::base64_decode(first)) (void)ssh::sha256_fingerprint(*bytes);
  return 0;
}
