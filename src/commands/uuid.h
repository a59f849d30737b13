#pragma once
// Random version-4 UUIDs in hyphenated lower-case text, from the system's CSPRNG.
// Thread-safe.

#include <string>

namespace quorvane::commands {

std::string new_uuid_v4();

}  // namespace quorvane::commands
