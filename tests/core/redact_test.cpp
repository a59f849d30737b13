#include "core/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(RedactSecrets, Table) {
  const Case cases[] = {
      {"url with credentials", "postgres://alice:s3cret@db.example:5432/app",
       "postgres://***:***@db.example:5432/app"},
      {"upper-case scheme stays", "MYSQL://root:pw@h/db", "MYSQL://***:***@h/db"},
      {"two urls", "a redis://u:p@h1 and mongodb://v:q@h2/x",
       "a redis://***:***@h1 and mongodb://***:***@h2/x"},
      {"user without password stays", "postgres://alice@db/app", "postgres://alice@db/app"},
      {"password with @ goes whole", "redis://u:p@ss@host", "redis://***:***@host"},
      {"password with @ and !", "postgresql://qv:S3c@retPw!@127.0.0.1/qvtest",
       "postgresql://***:***@127.0.0.1/qvtest"},
      {"unencoded / in the password", "redis://qv:pa/ss@127.0.0.1:6379/0",
       "redis://***:***@127.0.0.1:6379/0"},
      {"unencoded ? in the password", "redis://qv:pa?ss@h:6379", "redis://***:***@h:6379"},
      {"unencoded # in the password", "mongodb://qv:pa#ss@h/db", "mongodb://***:***@h/db"},
      {"@ of a query pair is no credential", "mongodb://h:27017/db?appName=me@corp",
       "mongodb://h:27017/db?appName=me@corp"},
      {"url inside a quoted literal", "SELECT 'redis://u:p@h/0' AS u",
       "SELECT 'redis://***:***@h/0' AS u"},
      {"password pair with semicolon", "host=h;password=hunter2;port=1",
       "host=h;password=***;port=1"},
      {"capitals and blanks", "PASSWORD = hunter2 next", "PASSWORD=*** next"},
      {"pwd", "pwd=x", "pwd=***"},
      {"passwd", "passwd=x", "passwd=***"},
      {"api-key", "api-key=x", "api-key=***"},
      {"api_key", "api_key=x", "api_key=***"},
      {"apikey", "apikey=x", "apikey=***"},
      {"access-key", "access-key=x", "access-key=***"},
      {"access_key", "access_key=x", "access_key=***"},
      {"accesskey", "accesskey=x", "accesskey=***"},
      {"secret", "secret=x", "secret=***"},
      {"token", "token=x&a=b", "token=***&a=b"},
      {"longer key word is no match", "tokens=x secret_key=y", "tokens=x secret_key=y"},
      {"glued to a preceding word", "mypassword=x", "mypassword=x"},
      {"value ends at comma", "password=a,b", "password=***,b"},
      {"bearer lower case", "Authorization: bearer abc.DEF-123==", "Authorization: Bearer ***"},
      {"bearer glued to a word", "xBearer abc", "xBearer abc"},
      {"url and query pair", "http://u:p@h/x?password=zz&y=1",
       "http://***:***@h/x?password=***&y=1"},
      {"no secrets", "select * from t where a = 1", "select * from t where a = 1"},
      {"empty", "", ""},
      {"unicode around a url", "é postgres://ü:ß@h ü", "é postgres://***:***@h ü"},
      {"unicode word before key is a word character", "épassword=x", "épassword=x"},
      {"no-break space ends the value", "password=ab\u00a0cd", "password=***\u00a0cd"},
      {"ideographic space around =", "token\u3000=\u3000v", "token=***"},
      {"unicode user name", "pg://ユーザー:パス@h", "pg://***:***@h"},
      {"empty user name", "redis://:pw@host:6379", "redis://***:***@host:6379"},
      {"invalid byte before a key word", "\xffpassword=secret1", "\xffpassword=***"},
      {"invalid byte inside a value",
       "password=a\xff"
       "b c",
       "password=*** c"},
      {"url next to an invalid byte",
       "\xfe"
       "pg://u:p@h/\xff",
       "\xfe"
       "pg://***:***@h/\xff"},
      {"invalid byte in the user name", "pg://u\xc3:p@h", "pg://***:***@h"},
      {"bearer after a bearer's padding", "Bearer abc=Bearer def", "Bearer ***Bearer ***"},
      {"every pair", "token=a token=b,token=c", "token=*** token=***,token=***"},
      {"pgpassword", "PGPASSWORD=S3cretPw! psql -h db", "PGPASSWORD=*** psql -h db"},
      {"password option with value", "mysql --password S3cretPw! db", "mysql --password *** db"},
      {"password option with =", "mysql --password=S3cretPw! db", "mysql --password=*** db"},
      {"glued -p password", "mysql -h h -u qv -pS3cretPw! db", "mysql -h h -u qv -p*** db"},
      {"-p at the start", "-pS3cret", "-p***"},
      {"-p inside a word stays", "a-pb x--pc", "a-pb x--pc"},
      {"bare -p stays", "mysql -p db", "mysql -p db"},
      {"-p at the start of a quoted text", "string \"-pS3cret\" x", "string \"-p***\" x"},
      {"pair inside a quoted literal keeps the quote",
       "SELECT dblink_connect('host=db password=s3cret')",
       "SELECT dblink_connect('host=db password=***')"},
      {"quoted value keeps its quotes", "password='a b' x", "password='***' x"},
      {"double-quoted value", "token=\"abc\";", "token=\"***\";"},
      {"a quote inside a value is part of it", "password=ab'cd x", "password=*** x"},
      {"private key block",
       "k=-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA\n-----END OPENSSH PRIVATE KEY----- end",
       "k=-----BEGIN OPENSSH PRIVATE KEY-----***-----END OPENSSH PRIVATE KEY----- end"},
      {"cut-off private key block", "-----BEGIN PRIVATE KEY-----\nMIIEv",
       "-----BEGIN PRIVATE KEY-----***"},
      {"web token", "auth eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4f x",
       "auth *** x"},
      {"API key shapes", "key sk-proj-AbCdEfGhIjKlMnOpQrSt and AKIAIOSFODNN7EXAMPLE",
       "key sk-*** and AKIA***"},
      {"task- is no key", "task-AbCdEfGhIjKlMnOpQrSt", "task-AbCdEfGhIjKlMnOpQrSt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.input), c.expected) << c.name;
  }
}

TEST(RedactSecrets, KnownSecretsWhereverTheyStand) {
  const std::string key = "sk-live-7Hq\"x/y";
  const std::string_view known[] = {key, "pw", ""};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Incorrect API key provided: sk-live-7Hq\"x/y.", "Incorrect API key provided: ***."},
      {"as JSON: {\"k\":\"sk-live-7Hq\\\"x/y\"}", "as JSON: {\"k\":\"***\"}"},
      {"in a URL: key=sk-live-7Hq%22x%2Fy&a=1", "in a URL: key=***&a=1"},
      {"lower-case escapes: sk-live-7Hq%22x%2fy", "lower-case escapes: ***"},
      // A short secret goes only where it stands as a word.
      {"pw wrong for pwned", "*** wrong for pwned"},
      {"nothing known here", "nothing known here"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_secrets(in, known), out) << in;
}

TEST(RedactSecrets, ShapesThatCarryAPassword) {
  EXPECT_TRUE(holds_url_credentials_or_secret_pair("db;Password=pw"));
  EXPECT_TRUE(holds_url_credentials_or_secret_pair("pg://u:p@h"));
  EXPECT_FALSE(holds_url_credentials_or_secret_pair("psql -p5432 -h db"));
  EXPECT_FALSE(holds_url_credentials_or_secret_pair("pg://u@h/db"));
}

TEST(RedactSecrets, LongInputIsLinear) {
  // A megabyte of near-matches: must not overflow or take long.
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "a://b:c password x-pa \xff";
  auto out = redact_secrets(text);
  EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace quorvane
