/*
 * Loads an SSH private key into a Secret and refuses a key whose permissions expose it.
 * read_private_key_file reads the file through core::read_outside_file, copies the bytes into a
 * Secret and wipes the plain buffer. It then stats the path and asks key_permission_problem about
 * the mode. The permission check runs after the read.
 */
#include "ssh/key_file.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/outside_file.h"
#include "text/shell_words.h"

namespace quorvane::ssh {

std::string key_permission_problem(std::string_view path, unsigned mode, unsigned owner,
                                   unsigned me) {
  // Only keys owned by the current user are judged, and 077 selects the group and other bits.
  // Example: 0600 passes, while 0640 is refused with "0640"; masking with 07777 drops the
  // file-type bits.
  if (owner != me || (mode & 077) == 0) return {};
  return fmt::format(
      "its permissions {:04o} let other users read it (OpenSSH refuses such an unprotected "
      "key too); run `chmod 600 {}` and try again",
      mode & 07777, text::shell_quote(path));
}

std::expected<Secret, std::string> read_private_key_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("the path holds a NUL byte"));
  }
  auto text = core::read_outside_file(path, kMaxPrivateKeyBytes);
  if (!text) {
    if (text.error().kind == core::FileRefusal::Kind::Missing) {
      return std::unexpected(std::string("no such file"));
    }
    // "'{path}' is not a regular file" reads "it is not a regular file" after the path.
    const std::string quoted = fmt::format("'{}' ", path);
    std::string why = text.error().text;
    // Only a text that begins with the quoted path is reworded; any other refusal text is passed
    // on unchanged.
    if (why.starts_with(quoted)) why = "it " + why.substr(quoted.size());
    return std::unexpected(std::move(why));
  }
  Secret key(*text);
  // The read buffer is overwritten once key holds its bytes, before any error return below.
  OPENSSL_cleanse(text->data(), text->size());
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) {
    return std::unexpected(std::string("the file could not be checked"));
  }
  if (auto problem = key_permission_problem(path, st.st_mode, st.st_uid, ::getuid());
      !problem.empty()) {
    return std::unexpected(std::move(problem));
  }
  return key;
}

}  // namespace quorvane::ssh
