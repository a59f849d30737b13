#pragma once
// The remote command lines of the Unix-socket relay: running a command as another OS user on
// the SSH host (su when logged in as root, non-interactive sudo otherwise) and the socat relay
// to a socket path. Every value is validated and quoted for a POSIX shell, so nothing in it
// is read as an option or as shell syntax. Pure; any thread.

#include <expected>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace quorvane::ssh {

// Fails with invalid_input "'{}' isn't a valid OS user name." unless the name matches
// ^[A-Za-z_][A-Za-z0-9_.-]{0,31}\$?$.
std::expected<void, AppError> validate_os_user(std::string_view user);

// The command line that runs `command` (one shell word after quoting) as `user`:
//   if [ "$(id -u)" = 0 ]; then su -s /bin/sh -c {C} -- {U}; else sudo -n -u {U} -- /bin/sh -c {C};
//   fi
// Errors: a NUL byte (invalid_input), an invalid user name (invalid_input).
std::expected<std::string, AppError> elevate_command(std::string_view user,
                                                     std::string_view command);

// The probe that prints the socat path the user sees; it exits 0 also when there is none, so
// that a non-zero status always means the switch of user failed.
inline constexpr std::string_view kSocatProbe = "command -v socat || :";

// "{socat} STDIO UNIX-CONNECT:{path}", the path escaped for socat's address syntax and both
// quoted for the shell. Errors: NUL in the socat path (internal), NUL or another control
// character in the socket path (invalid_input).
std::expected<std::string, AppError> relay_command(std::string_view socat_path,
                                                   std::string_view socket_path);

}  // namespace quorvane::ssh
