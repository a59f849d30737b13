#pragma once
// Masking of the secrets the back end can recognise in what the AI assistant sends out: values
// under secret-looking names (columns of a result sample, JSON and "name: value" members),
// the password clauses of SQL and the password arguments of Redis and MongoDB shell commands.
// Every mask keeps the quotes around a literal, so a statement stays well formed. Pure text
// processing, linear in the input; thread-safe.

#include <string>
#include <string_view>

namespace quorvane::ai {

// Whether a column or member name names a secret: one of its words (split at "_", "-", blanks,
// dots and lower-to-upper case changes, compared without case) contains password, passwd or
// passphrase, is pwd, or ends in secret(s), token, apikey, accesskey, privatekey or
// credential(s), alone or joined to the word before it ("api_key", "AccessKey", "private-key",
// "api_token", "client_secret" all do; "tokens" and "secretary" do not).
bool is_secret_name(std::string_view name);

// The JSON, "name: value" and "name=value" members with a secret name get "***" for their
// value: "password": "x" becomes "password": "***", api_key: x becomes api_key: ***. A nested
// object or array is left to its own members; "::" (a cast such as password::text) is no
// separator.
std::string mask_secret_fields(std::string_view text);

// A result sample in the form the AI panel builds (a header line of column names, then one line
// per row, cells separated by tabs): every cell of a column with a secret name becomes "***",
// empty cells aside. In a name-value listing (columns field, key or name, then value, as a
// Redis hash's fields) the value of a row whose name is a secret name is masked too. A text of
// other form comes back unchanged.
std::string mask_secret_columns(std::string_view sample);

// Statement text: the literal of PASSWORD '…' (also ENCRYPTED PASSWORD, SET PASSWORD [FOR u] =
// '…' or PASSWORD('…'), MASTER_PASSWORD='…', password = '…'), of IDENTIFIED [WITH|VIA plugin] BY
// | USING | AS '…', the arguments of Redis AUTH, HELLO … AUTH, CONFIG SET requirepass | masterauth
// and ACL SETUSER's >password and #hash, and the password of MongoDB's db.auth("u", "…") become
// "***" inside their quotes; then mask_secret_fields.
std::string mask_statement_secrets(std::string_view text);

}  // namespace quorvane::ai
