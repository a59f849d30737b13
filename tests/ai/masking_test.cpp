// What the AI assistant masks by name and by statement form before anything is sent.

#include "ai/masking.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvane::ai {
namespace {

TEST(SecretNames, WordsOfTheName) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"password", true},    {"Passwd", true},        {"PWD", true},
      {"db_password", true}, {"password_hash", true}, {"userPassword", true},
      {"passphrase", true},  {"secret", true},        {"client_secret", true},
      {"TopSecret", true},   {"token", true},         {"api_token", true},
      {"accessToken", true}, {"api_key", true},       {"api-key", true},
      {"apiKey", true},      {"APIKey", true},        {"APIKEY", true},
      {"access_key", true},  {"AccessKey", true},     {"private_key", true},
      {"privateKey", true},  {"credential", true},    {"user_credentials", true},
      {"tokens", false},     {"secretary", false},    {"key", false},
      {"monkey", false},     {"keyspace", false},     {"id", false},
      {"name", false},       {"pass", false},         {"", false},
  };
  for (const auto& [name, secret] : cases) EXPECT_EQ(is_secret_name(name), secret) << name;
}

TEST(SecretColumns, TabSeparatedSampleWithHeader) {
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"secret columns masked",
       "id\tpassword\tname\tapi_token\n1\thunter2\tann\ttk-1\n2\tpw2\tbob\ttk-2",
       "id\tpassword\tname\tapi_token\n1\t***\tann\t***\n2\t***\tbob\t***"},
      {"empty cells and short rows stay", "password\tn\n\t1\nx", "password\tn\n\t1\n***"},
      {"line ends kept", "id\tsecret\r\n1\ts1\r\n", "id\tsecret\r\n1\t***\r\n"},
      {"one secret column", "PrivateKey\nk1\nk2", "PrivateKey\n***\n***"},
      {"no secret column", "id\tname\n1\tann", "id\tname\n1\tann"},
      {"header only", "password", "password"},
      {"name-value rows", "field\tvalue\nuser\tann\npassword\thunter2\napi_token\ttk-1",
       "field\tvalue\nuser\tann\npassword\t***\napi_token\t***"},
      {"name-value rows, other header spelling", "Key\tValue\nclient_secret\ts3\nid\t7",
       "Key\tValue\nclient_secret\t***\nid\t7"},
      {"not a name-value listing", "field\tcount\npassword\t3", "field\tcount\npassword\t3"},
  };
  for (const auto& [name, in, out] : cases) EXPECT_EQ(mask_secret_columns(in), out) << name;
}

TEST(StatementSecrets, LiteralsMaskedQuotesKept) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ALTER USER u PASSWORD 'x1'", "ALTER USER u PASSWORD '***'"},
      {"CREATE ROLE r LOGIN ENCRYPTED PASSWORD 'x1' VALID UNTIL 'infinity';",
       "CREATE ROLE r LOGIN ENCRYPTED PASSWORD '***' VALID UNTIL 'infinity';"},
      {"alter role r with password 'it''s';", "alter role r with password '***';"},
      {"ALTER ROLE r PASSWORD E'a\\'b'", "ALTER ROLE r PASSWORD E'***'"},
      {"ALTER ROLE r PASSWORD $p$x1$p$", "ALTER ROLE r PASSWORD $p$***$p$"},
      {"CREATE USER 'u'@'%' IDENTIFIED BY 'x1'", "CREATE USER 'u'@'%' IDENTIFIED BY '***'"},
      {"ALTER USER u IDENTIFIED WITH caching_sha2_password BY \"x1\"",
       "ALTER USER u IDENTIFIED WITH caching_sha2_password BY \"***\""},
      {"CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('x1')",
       "CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('***')"},
      {"CREATE USER u IDENTIFIED WITH sha256_password BY 'x1'",
       "CREATE USER u IDENTIFIED WITH sha256_password BY '***'"},
      {"SET PASSWORD = 'x1'", "SET PASSWORD = '***'"},
      {"SET PASSWORD FOR 'u'@'h' = PASSWORD('x1')", "SET PASSWORD FOR 'u'@'h' = PASSWORD('***')"},
      {"CHANGE MASTER TO MASTER_PASSWORD='x1', MASTER_USER='r'",
       "CHANGE MASTER TO MASTER_PASSWORD='***', MASTER_USER='r'"},
      {"SELECT * FROM users WHERE password = 'x1' AND api_token = 'x2'",
       "SELECT * FROM users WHERE password = '***' AND api_token = '***'"},
      {"ALTER ROLE r PASSWORD 'unclosed", "ALTER ROLE r PASSWORD '***"},
      {R"(db.config.insertOne({"api_key": "x1", "n": 1}))",
       R"(db.config.insertOne({"api_key": "***", "n": 1}))"},
      {R"(db.createUser({user: "u", pwd: "x1", roles: []}))",
       R"(db.createUser({user: "u", pwd: "***", roles: []}))"},
      {R"(db.auth("u", "x1"))", R"(db.auth("u", "***"))"},
      {"AUTH x1", "AUTH ***"},
      {"auth default x1\nGET k", "auth ***\nGET k"},
      {"HELLO 3 AUTH default x1", "HELLO 3 AUTH default ***"},
      {"CONFIG SET requirepass x1", "CONFIG SET requirepass ***"},
      {"ACL SETUSER bob on >x1 ~* +@all", "ACL SETUSER bob on >*** ~* +@all"},
      // Nothing secret: left as written.
      {"CREATE USER u IDENTIFIED BY RANDOM PASSWORD",
       "CREATE USER u IDENTIFIED BY RANDOM PASSWORD"},
      {"SELECT password, token FROM users WHERE password = other",
       "SELECT password, token FROM users WHERE password = other"},
      {"SELECT a FROM t JOIN u USING (id)", "SELECT a FROM t JOIN u USING (id)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_statement_secrets(in), out) << in;
}

}  // namespace
}  // namespace quorvane::ai
