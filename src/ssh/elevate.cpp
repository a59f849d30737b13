/*
 * Builds remote shell command lines for the Unix-socket relay: one that runs a command as another
 * OS user, and one that starts socat on a socket path. Each entry point rejects NUL bytes first,
 * then checks the rest of its input, and shell-quotes every value before formatting it into a
 * fixed template. relay_command also escapes the socket path for socat's address syntax, and that
 * escaping happens before the shell quoting.
 */
#include "ssh/elevate.h"

#include <fmt/format.h>

#include "metadata/validation.h"
#include "text/shell_words.h"

namespace quorvane::ssh {
namespace {

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// socat splits an address at ":" and "," and reads "!!" and "\" specially; a backslash makes
// the next character literal.
std::string socat_escape(std::string_view path) {
  std::string out;
  for (char c : path) {
    // Example: /run/a:b,c becomes /run/a\:b\,c, and a backslash in the path becomes two.
    if (c == '\\' || c == ',' || c == ':' || c == '!') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::expected<void, AppError> validate_os_user(std::string_view user) {
  if (!metadata::is_valid_os_user_name(user)) {
    return std::unexpected(AppError(ErrorCode::InvalidInput, metadata::invalid_os_user_text(user)));
  }
  return {};
}

std::expected<std::string, AppError> elevate_command(std::string_view user,
                                                     std::string_view command) {
  // NUL is tested before the name rule so the error names the NUL byte rather than the name.
  if (has_nul(user) || has_nul(command)) {
    return std::unexpected(AppError(ErrorCode::InvalidInput,
                                    "A NUL byte isn't valid in an OS username or file path."));
  }
  if (auto valid = validate_os_user(user); !valid) return std::unexpected(valid.error());
  const std::string u = text::shell_quote(user);
  const std::string c = text::shell_quote(command);
  // {0} is the quoted user and {1} the quoted command, each used twice. "su -s /bin/sh" runs that
  // shell whatever the account's login shell, "--" stops option parsing before the user name or
  // command, and "sudo -n" fails instead of asking for a password.
  return fmt::format(
      "if [ \"$(id -u)\" = 0 ]; then su -s /bin/sh -c {1} -- {0}; "
      "else sudo -n -u {0} -- /bin/sh -c {1}; fi",
      u, c);
}

std::expected<std::string, AppError> relay_command(std::string_view socat_path,
                                                   std::string_view socket_path) {
  if (has_nul(socat_path)) {
    return std::unexpected(
        AppError(ErrorCode::Internal, "unexpected NUL byte in a discovered socat path"));
  }
  if (has_nul(socket_path)) {
    return std::unexpected(
        AppError(ErrorCode::InvalidInput, "A NUL byte isn't valid in a Unix socket path."));
  }
  // Only bytes below 0x20 and DEL fail; bytes of 0x80 and above pass, so UTF-8 paths are kept.
  for (unsigned char c : socket_path) {
    if (c < 0x20 || c == 0x7f) {
      return std::unexpected(AppError(ErrorCode::InvalidInput,
                                      "A Unix socket path can't contain control characters."));
    }
  }
  // socat's escaping is applied first and shell quoting last, so the shell hands socat the escaped
  // address as a single word.
  return fmt::format("{} STDIO {}", text::shell_quote(socat_path),
                     text::shell_quote("UNIX-CONNECT:" + socat_escape(socket_path)));
}

}  // namespace quorvane::ssh
