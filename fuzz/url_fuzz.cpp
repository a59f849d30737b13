// libFuzzer target of the URL parser that reads pasted connection strings. Properties:
// - a failure's reason is one of the documented texts, never a piece of the input (which may
//   hold a password);
// - the masked form of a URL with a host and a password writes "***" as user and password.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/url.h"
#include "fuzz_support.h"

namespace {

using quorvane::core::Url;
using quorvane::fuzz::fail;

constexpr std::array<std::string_view, 5> kReasons = {"relative URL without a base", "empty host",
                                                      "invalid port number", "invalid IPv6 address",
                                                      "invalid domain character"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace core = quorvane::core;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto parsed = core::parse_url_or_error(input);
  if (!parsed) {
    bool known = false;
    for (auto reason : kReasons) known = known || parsed.error() == reason;
    if (!known) fail("a failure reason that is not one of the documented texts", input);
  } else {
    const Url& url = *parsed;
    if (url.host && url.password && !url.password->empty()) {
      const std::string masked = core::serialize_url_masked(url);
      if (!masked.starts_with(url.scheme + "://***:***@"))
        fail("a masked URL keeps its user information", input);
    }
    if (url.query) (void)core::form_decode(*url.query);
  }
  (void)core::percent_decode(input);
  (void)core::locate_userinfo(input);
  return 0;
}
