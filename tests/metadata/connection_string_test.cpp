#include "metadata/connection_string.h"

#include <gtest/gtest.h>

namespace quorvane::metadata {
namespace {

using quorvane::EngineKind;
using P = ParsedConnectionString;

constexpr const char* kNothing = "Couldn't find a host, user, or database in that string.";
constexpr const char* kNotUnderstood = "Couldn't parse that connection string";
constexpr const char* kPaste = "Paste a connection string first.";

std::string describe(const P& p) {
  return json::to_json_text(p);
}

struct Case {
  const char* name;
  EngineKind engine;
  std::string input;
  P expected;                   // when error is null
  const char* error = nullptr;  // the invalid_input message
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = parse_connection_string(c.engine, c.input);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name << ": got " << describe(*got);
      EXPECT_EQ(got.error().code(), ErrorCode::InvalidInput) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      EXPECT_FALSE(got.error().hint().has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(describe(*got), describe(c.expected)) << c.name;
    }
  }
}

TEST(ConnectionString, Postgres) {
  const auto pg = EngineKind::Postgres;
  run_cases({
      {"full URL",
       pg,
       "postgres://app:s%40cr%C3%A9t@db.example.com:5433/shop?sslmode=verify-full",
       {"db.example.com", 5433, "app", "s@cr\xc3\xa9t", "shop", SslMode::Require}},
      {"URL pasted with a line break",
       pg,
       "postgresql://app@db/shop\n",
       {"db", {}, "app", {}, "shop", {}}},
      {"URL with an empty password and no database",
       pg,
       "postgres://app:@db",
       {"db", {}, "app", "", {}, {}}},
      {"URL database keeps inner slashes",
       pg,
       "postgres://db//a%2Fb/c",
       {"db", {}, {}, {}, "a/b/c", {}}},
      {"URL TLS from the first TLS parameter only",
       pg,
       "postgres://db/x?sslmode=bogus&ssl=require",
       {"db", {}, {}, {}, "x", {}}},
      {"URL TLS parameter name is case-sensitive",
       pg,
       "postgres://db/x?SSLMODE=require",
       {"db", {}, {}, {}, "x", {}}},
      {"IPv6 host keeps its brackets",
       pg,
       "postgres://[::1]:5432/x",
       {"[::1]", 5432, {}, {}, "x", {}}},
      {"key=value string",
       pg,
       "host=db port=5432 user=app dbname=shop",
       {"db", 5432, "app", {}, "shop", {}}},
      {"keys ignore case, later keys win",
       pg,
       "HOST=a Host=b PWD=x sslmode=disable",
       {"b", {}, {}, "x", {}, SslMode::Disable}},
      {"empty value is a present field", pg, "host=", {"", {}, {}, {}, {}, {}}},
      {"port with a plus sign", pg, "port=+6543", {{}, 6543, {}, {}, {}, {}}},
      {"one quoted word holding several pairs",
       pg,
       "psql 'host=db dbname=shop'",
       {"db dbname=shop", {}, {}, {}, {}, {}}},
      {"quoted value is unquoted once more", pg, R"(host="'db'")", {"db", {}, {}, {}, {}, {}}},
      {"psql short options",
       pg,
       "psql -h db.local -p 6432 -U app shop",
       {"db.local", 6432, "app", {}, "shop", {}}},
      {"attached short option values",
       pg,
       "-hdb -p6432 -Uapp -dshop",
       {"db", 6432, "app", {}, "shop", {}}},
      {"attached value is unquoted once more",
       pg,
       R"(-h"'db'" --port="'5433'")",
       {"db", 5433, {}, {}, {}, {}}},
      {"long options",
       pg,
       "pgcli --host=db --port 5433 --username=app --dbname shop --sslmode=require",
       {"db", 5433, "app", {}, "shop", SslMode::Require}},
      {"unknown long option consumes nothing", pg, "--echo-all shop", {{}, {}, {}, {}, "shop", {}}},
      {"plain word after an option replaces its database",
       pg,
       "-d first second",
       {{}, {}, {}, {}, "second", {}}},
      {"option after the plain word replaces it",
       pg,
       "shop -d other",
       {{}, {}, {}, {}, "other", {}}},
      {"only the first plain word names the database",
       pg,
       "-h db one two",
       {"db", {}, {}, {}, "one", {}}},
      {"URL word merges into the result",
       pg,
       "psql postgres://u@h/db -p 6000",
       {"h", 6000, "u", {}, "db", {}}},
      {"comment ends the command", pg, "psql -h db # the old 'primary", {"db", {}, {}, {}, {}, {}}},
      {"single plain word is the database", pg, "shop", {{}, {}, {}, {}, "shop", {}}},
      {"port 70000 alone", pg, "psql -p 70000", {}, kNothing},
      {"port 70000 leaves the port absent", pg, "host=db port=70000", {"db", {}, {}, {}, {}, {}}},
      {"unknown TLS value alone", pg, "sslmode=strict", {}, kNothing},
      {"two plain words", pg, "foo bar", {}, kNothing},
      {"unbalanced quotes", pg, "psql -h 'db -U app", {}, kNothing},
      {"option without a value", pg, "psql -h", {}, kNothing},
      {"blank text", pg, " \t\r\n ", {}, kPaste},
      {"no-break spaces are blank", pg, "\xc2\xa0\xe3\x80\x80", {}, kPaste},
  });
}

TEST(ConnectionString, MySql) {
  const auto my = EngineKind::MySql;
  run_cases({
      {"mysql with attached values",
       my,
       "mysql -uroot -ps3cret -P3307 -D shop",
       {{}, 3307, "root", "s3cret", "shop", {}}},
      {"bare -p takes nothing", my, "mysql -u root -p shop", {{}, {}, "root", {}, "shop", {}}},
      {"postgres options on mysql",
       my,
       "psql -h db.local -p 6432 -U app shop",
       {"db.local", {}, {}, {}, "6432", {}}},
      {"mariadb long options",
       my,
       "mariadb --host db --user=app --password=pw --ssl-mode=REQUIRED",
       {"db", {}, "app", "pw", {}, SslMode::Require}},
      {"URL",
       my,
       "mysql://app:pw@127.0.0.1:3306/shop?ssl-mode=preferred",
       {"127.0.0.1", 3306, "app", "pw", "shop", SslMode::Prefer}},
  });
}

TEST(ConnectionString, OtherEngines) {
  run_cases({
      {"redis URL, password holding an at sign",
       EngineKind::Redis,
       "redis://:p@ss@cache:6380/0",
       {"cache", 6380, {}, "p@ss", "0", {}}},
      {"redis -h only", EngineKind::Redis, "-h cache -U", {"cache", {}, {}, {}, {}, {}}},
      {"mongodb URL",
       EngineKind::MongoDb,
       "mongodb://u:p@m.example:27017/admin?ssl=true",
       {"m.example", 27017, "u", "p", "admin", SslMode::Require}},
      {"clickhouse default port dropped",
       EngineKind::ClickHouse,
       "http://ch:80/",
       {"ch", {}, {}, {}, {}, {}}},
      {"clickhouse host lower-cased",
       EngineKind::ClickHouse,
       "https://CH.Example:8443/db",
       {"ch.example", 8443, {}, {}, "db", {}}},
      {"sqlite path word", EngineKind::Sqlite, "/tmp/app.db", {{}, {}, {}, {}, "/tmp/app.db", {}}},
  });
}

// A text that is not a valid URL must never end up in a field, since it may hold a password.
TEST(ConnectionString, BrokenUrlsNeverBecomeTheDatabase) {
  const auto pg = EngineKind::Postgres;
  run_cases({
      {"several hosts", pg, "postgres://app:secret@h1:5432,h2:5432/shop", {}, kNothing},
      {"port out of range", pg, "postgres://app:secret@db:70000/shop", {}, kNothing},
      {"unencoded hash in the password", pg, "postgres://app:se#cret@db/shop", {}, kNothing},
      {"on a command line", pg, "psql postgres://app:secret@h1:5432,h2/shop", {}, kNothing},
      // A password in a URL that does not read is one the text holds unread: refused whole.
      {"beside options", pg, "psql -h db mysql://app:secret@h:99999/x", {}, kNotUnderstood},
      {"a later plain word", pg, "-h db redis://a:b@h:0x/ shop", {}, kNotUnderstood},
      {"without credentials beside options",
       pg,
       "psql -h db mysql://h:99999/x",
       {"db", {}, {}, {}, {}, {}}},
  });
}

// A password is answered as the password or not at all: never inside another field.
TEST(ConnectionString, PasswordsNeverLandInAnotherField) {
  const auto pg = EngineKind::Postgres;
  const auto my = EngineKind::MySql;
  const P shop{"db", {}, "app", "pw", "shop", {}};
  run_cases({
      {"psql -d URL", pg, "psql -d postgres://app:pw@db/shop", shop},
      {"psql -d attached URL", pg, "psql -dpostgres://app:pw@db/shop", shop},
      {"psql --dbname= URL", pg, "psql --dbname=postgres://app:pw@db/shop", shop},
      {"psql --dbname URL", pg, "psql --dbname postgres://app:pw@db/shop", shop},
      {"psql -d key=value string", pg, "psql -d 'host=db user=app password=pw dbname=shop'", shop},
      {"dbname pair holding pairs", pg, "dbname='host=db user=app password=pw dbname=shop'", shop},
      {"dbname URL beside other options",
       pg,
       "psql -p 5433 --dbname=postgres://app:pw@db/shop",
       {"db", 5433, "app", "pw", "shop", {}}},
      {"jdbc URL with credentials",
       my,
       "jdbc:mysql://app:pw@db:3306/shop",
       {"db", 3306, "app", "pw", "shop", {}}},
      {"jdbc URL without credentials",
       pg,
       "JDBC:postgresql://db:5432/shop",
       {"db", 5432, {}, {}, "shop", {}}},
      {"jdbc URL as a word", pg, "psql jdbc:postgresql://app:pw@db/shop", shop},
      {"jdbc URL with the password in its query",
       pg,
       "jdbc:postgresql://db:5432/shop?user=app&password=pw",
       {},
       kNotUnderstood},
      {"semicolon-separated pairs",
       pg,
       "Host=db;Database=shop;Username=app;Password=pw",
       {},
       kNotUnderstood},
      {"password pair inside a quoted host value",
       pg,
       "psql 'host=db password=pw'",
       {},
       kNotUnderstood},
      {"URL credentials inside a plain database word",
       my,
       "mysql -h db 'x pg://a:b@h'",
       {},
       kNotUnderstood},
      {"empty user name in a URL",
       pg,
       "psql -d postgres://:pw@db/shop",
       {"db", {}, {}, "pw", "shop", {}}},
      {"a MySQL -p password and a port pair",
       my,
       "mysql -pS3cret port=3307",
       {{}, 3307, {}, "S3cret", {}, {}}},
  });
}

// An option's value given as the next word never begins with "-": that word is the next option.
TEST(ConnectionString, OptionValuesNeverStartWithDash) {
  run_cases({
      {"--password before -h",
       EngineKind::Postgres,
       "psql --password -h db",
       {"db", {}, {}, {}, {}, {}}},
      {"-U before -h", EngineKind::Postgres, "psql -U -h db", {"db", {}, {}, {}, {}, {}}},
      {"-p before -d", EngineKind::Postgres, "psql -p -d shop", {{}, {}, {}, {}, "shop", {}}},
      {"mysql -P before -u", EngineKind::MySql, "mysql -P -uroot", {{}, {}, "root", {}, {}, {}}},
      {"--host at the end", EngineKind::Postgres, "psql --host", {}, kNothing},
  });
}

TEST(ConnectionString, HugeInputIsRefused) {
  std::string big = "host=" + std::string(10 * 1024 * 1024, 'a');
  auto got = parse_connection_string(EngineKind::Postgres, big);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ErrorCode::InvalidInput);
  EXPECT_EQ(got.error().message(), "That text is too long to be a connection string.");

  // Just under the limit: quotes that never balance, answered at once.
  std::string quotes(kMaxConnectionStringBytes - 1, '\'');
  auto q = parse_connection_string(EngineKind::MySql, quotes);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message(), kNothing);
}

TEST(ConnectionString, MapSslValue) {
  struct Case {
    const char* in;
    std::optional<SslMode> out;
  };
  const Case cases[] = {
      {"0", SslMode::Disable},
      {"false", SslMode::Disable},
      {"OFF", SslMode::Disable},
      {"disable", SslMode::Disable},
      {"Disabled", SslMode::Disable},
      {"allow", SslMode::Prefer},
      {"allowed", SslMode::Prefer},
      {"prefer", SslMode::Prefer},
      {"PREFERRED", SslMode::Prefer},
      {"1", SslMode::Require},
      {"true", SslMode::Require},
      {"on", SslMode::Require},
      {"require", SslMode::Require},
      {"required", SslMode::Require},
      {"verify-ca", SslMode::Require},
      {"verify_ca", SslMode::Require},
      {"verify-full", SslMode::Require},
      {"verify_full", SslMode::Require},
      {"VERIFY_IDENTITY", SslMode::Require},
      {"verify-identity", SslMode::Require},
      {"", std::nullopt},
      {"strict", std::nullopt},
      {" require", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(map_ssl_value(c.in), c.out) << c.in;
}

TEST(ConnectionString, ConninfoPair) {
  struct Case {
    const char* in;
    std::optional<std::pair<std::string_view, std::string_view>> out;
  };
  const Case cases[] = {
      {"host=db", std::pair{"host", "db"}},
      {"_x-1=a=b", std::pair{"_x-1", "a=b"}},
      {"key=", std::pair{"key", ""}},
      {"=db", std::nullopt},
      {"1host=db", std::nullopt},
      {"ho.st=db", std::nullopt},
      {"-h=db", std::nullopt},
      {"plain", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(as_conninfo_pair(c.in), c.out) << c.in;
}

TEST(ConnectionString, JsonWritesEveryKey) {
  EXPECT_EQ(
      json::to_json_text(P{}),
      R"({"host":null,"port":null,"username":null,"password":null,"database":null,"sslMode":null})");
  EXPECT_EQ(
      json::to_json_text(P{"db", 5432, "app", "pw", "shop", SslMode::Prefer}),
      R"({"host":"db","port":5432,"username":"app","password":"pw","database":"shop","sslMode":"prefer"})");
}

}  // namespace
}  // namespace quorvane::metadata
