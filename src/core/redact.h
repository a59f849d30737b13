#pragma once
// Masks credentials in free text before it leaves the back end: URL user information (read
// by the URL parser, so a password holding "@" goes whole), secret-looking key=value pairs
// (PGPASSWORD=… included), bearer tokens, the password options of database shells
// ("--password <pw>", "-p<pw>"), private key blocks, web tokens and the key formats of common
// API services. A quoted value keeps its quotes ("password='***'"), and a value ends before a
// quote that closes the text around it, so a statement stays well formed. Works on any bytes: an
// invalid UTF-8 byte counts as a character that is neither a word character nor white space,
// and the bytes around a mask come back as they were. Every match is masked. Never fails;
// thread-safe.

#include <span>
#include <string>
#include <string_view>

namespace quorvane {

std::string redact_secrets(std::string_view text);

// The same, after every occurrence of each of the `known` secrets (the exact texts the caller
// holds: passwords, passphrases, keys), also percent-encoded or escaped as in JSON, has been
// replaced by "***". A secret shorter than 4 bytes is masked only where it stands as a word of
// its own. Empty secrets are ignored.
std::string redact_secrets(std::string_view text, std::span<const std::string_view> known);

// Whether `text` holds URL credentials or a secret key=value pair: the shapes in which a
// pasted connection string can still carry a password that its parser did not read.
bool holds_url_credentials_or_secret_pair(std::string_view text);

}  // namespace quorvane
