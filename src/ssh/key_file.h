#pragma once
// Reading a private key file as OpenSSH accepts one: a regular file, read without blocking and
// up to kMaxPrivateKeyBytes, that no other user can read. Any thread.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "ssh/secret.h"

namespace quorvane::ssh {

inline constexpr size_t kMaxPrivateKeyBytes = 1u << 20;

// The content of the key file at `path`. Error: the reason, worded to follow "Could not load
// SSH private key '{path}': " (a NUL in the path, no such file, not a regular file, too large,
// or permissions that let the group or others read it, with the chmod that fixes them).
std::expected<Secret, std::string> read_private_key_file(std::string_view path);

// The reason a key file with `mode` owned by `owner` is refused, or empty: OpenSSH refuses
// any group or other permission bit on a key of the user's own.
std::string key_permission_problem(std::string_view path, unsigned mode, unsigned owner,
                                   unsigned me);

}  // namespace quorvane::ssh
