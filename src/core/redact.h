#pragma once
// Masks credentials in free text before it leaves the back end: URL user information,
// secret-looking key=value pairs (PGPASSWORD=… included), bearer tokens and the password
// options of database shells ("--password <pw>", "-p<pw>"). Works on any bytes: an invalid
// UTF-8 byte counts as a character that is neither a word character nor white space, and the
// bytes around a mask come back as they were. Every match is masked. Never fails;
// thread-safe.

#include <string>
#include <string_view>

namespace quorvane {

std::string redact_secrets(std::string_view text);

// Whether `text` holds URL credentials or a secret key=value pair: the shapes in which a
// pasted connection string can still carry a password that its parser did not read.
bool holds_url_credentials_or_secret_pair(std::string_view text);

}  // namespace quorvane
