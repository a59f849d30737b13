#pragma once
// Random version-4 UUIDs in hyphenated lower-case text, from the system's CSPRNG: the ids of
// stored records, temporary files and server-side query ids. Thread-safe.

#include <string>

namespace quorvane {

std::string new_uuid_v4();

}  // namespace quorvane
