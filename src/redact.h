#pragma once
// Masks credentials in free text before it leaves the back end: URL user information,
// secret-looking key=value pairs and bearer tokens. Never fails; thread-safe.

#include <string>
#include <string_view>

namespace quorvane {

std::string redact_secrets(std::string_view text);

}  // namespace quorvane
