#include "metadata/validation.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvane::metadata {
namespace {

using Problems = std::vector<std::string>;
using T = ConnectionTarget;

constexpr const char* kPeerNeedsTunnel =
    "Peer authentication via Unix socket requires the SSH tunnel above to be enabled \u2014 a "
    "remote socket path is only reachable through it.";
constexpr const char* kPeerSocket = "Choose a Unix socket path, or turn off peer authentication.";
constexpr const char* kPeerOsUser =
    "The OS user to switch to cannot be blank \u2014 leave it unset to use the SSH login's own "
    "user instead.";
constexpr const char* kPgDatabase =
    "Database name cannot be blank \u2014 leave it unset to browse every database.";

ConnectionProfile valid_profile() {
  ConnectionProfile p;
  p.id = "6f1c2c1e-8d1a-4b7e-9a43-0d9e3c1f2a10";
  p.name = "Shop";
  p.color = "#4f8a8b";
  p.target.value = T::Postgres{"db", 5432, "app", std::nullopt, SslMode::Prefer, std::nullopt};
  return p;
}

SshTunnelConfig tunnel(bool enabled) {
  return SshTunnelConfig{
      enabled, "bastion", 22, std::nullopt, SshAuthMethod{SshAuthMethod::Auto{}}, std::nullopt};
}

T::Postgres& pg(ConnectionProfile& p) {
  return std::get<T::Postgres>(p.target.value);
}

TEST(ValidateProfile, Problems) {
  struct Case {
    const char* name;
    std::function<void(ConnectionProfile&)> change;
    Problems expected;
  };
  const std::string hundred(100, 'a');
  const Case cases[] = {
      {"valid", [](auto&) {}, {}},
      {"everything at once",
       [](auto& p) {
         p.name = " ";
         p.color = "red";
         pg(p) = T::Postgres{"", 0, "\t", std::nullopt, SslMode::Prefer, std::nullopt};
         p.ssh_tunnel = tunnel(true);
         p.ssh_tunnel->host = " ";
       },
       {"Connection name cannot be empty.",
        "'red' is not a valid hex color (expected e.g. #4f8a8b).", "Host cannot be empty.",
        "Port must be between 1 and 65535.", "Username cannot be empty.",
        "SSH tunnel host cannot be empty."}},
      {"name of blanks gives no length text",
       [](auto& p) { p.name = std::string(150, ' '); },
       {"Connection name cannot be empty."}},
      {"name of unicode white space is blank",
       [](auto& p) { p.name = "\xc2\xa0\xe2\x80\x83\xe3\x80\x80\n"; },
       {"Connection name cannot be empty."}},
      {"100 letters pass", [&](auto& p) { p.name = hundred; }, {}},
      {"100 letters and a trailing blank",
       [&](auto& p) { p.name = hundred + " "; },
       {"Connection name must be 100 characters or fewer."}},
      {"100 two-byte letters pass",
       [](auto& p) {
         p.name.clear();
         for (int i = 0; i < 100; ++i) p.name += "\xc3\xa9";
       },
       {}},
      {"upper-case colour", [](auto& p) { p.color = "#4F8A8B"; }, {}},
      {"colour with a trailing blank",
       [](auto& p) { p.color = "#4f8a8b "; },
       {"'#4f8a8b ' is not a valid hex color (expected e.g. #4f8a8b)."}},
      {"colour with a line break",
       [](auto& p) { p.color = "#4f8a8b\n"; },
       {"'#4f8a8b\n' is not a valid hex color (expected e.g. #4f8a8b)."}},
      {"five digits",
       [](auto& p) { p.color = "#4f8a8"; },
       {"'#4f8a8' is not a valid hex color (expected e.g. #4f8a8b)."}},
      {"seven digits without #",
       [](auto& p) { p.color = "4f8a8b1"; },
       {"'4f8a8b1' is not a valid hex color (expected e.g. #4f8a8b)."}},
      {"postgres blank database", [](auto& p) { pg(p).database = "  "; }, {kPgDatabase}},
      {"mysql blank database passes",
       [](auto& p) {
         p.target.value = T::MySql{"db", 3306, "app", "  ", SslMode::Prefer, std::nullopt};
       },
       {}},
      {"peer auth without a tunnel",
       [](auto& p) {
         pg(p).peer_auth = UnixSocketPeerAuth{" ", ""};
       },
       {kPeerSocket, kPeerOsUser, kPeerNeedsTunnel}},
      {"peer auth with a disabled tunnel",
       [](auto& p) {
         pg(p).peer_auth = UnixSocketPeerAuth{"/run/postgresql", std::nullopt};
         p.ssh_tunnel = tunnel(false);
       },
       {kPeerNeedsTunnel}},
      {"peer auth with an enabled tunnel",
       [](auto& p) {
         pg(p).peer_auth = UnixSocketPeerAuth{"", ""};
         p.ssh_tunnel = tunnel(true);
       },
       {kPeerSocket, kPeerOsUser}},
      {"peer auth still needs host and port",
       [](auto& p) {
         p.target.value = T::MySql{"",
                                   0,
                                   "app",
                                   std::nullopt,
                                   SslMode::Prefer,
                                   UnixSocketPeerAuth{"/run/mysqld/mysqld.sock", std::nullopt}};
         p.ssh_tunnel = tunnel(true);
       },
       {"Host cannot be empty.", "Port must be between 1 and 65535."}},
      {"disabled tunnel is not checked",
       [](auto& p) {
         p.ssh_tunnel = tunnel(false);
         p.ssh_tunnel->host = "";
         p.ssh_tunnel->port = 0;
         p.ssh_tunnel->auth.value = SshAuthMethod::PrivateKey{""};
       },
       {}},
      {"enabled tunnel problems in order",
       [](auto& p) {
         p.ssh_tunnel = tunnel(true);
         p.ssh_tunnel->host = "";
         p.ssh_tunnel->port = 0;
         p.ssh_tunnel->auth.value = SshAuthMethod::PrivateKey{" "};
       },
       {"SSH tunnel host cannot be empty.", "SSH tunnel port must be between 1 and 65535.",
        "Choose an SSH private key file."}},
      {"sqlite blank path",
       [](auto& p) { p.target.value = T::Sqlite{" \t"}; },
       {"Choose a SQLite file path."}},
      {"sqlite relative paths",
       [](auto& p) { p.target.value = T::Sqlite{"t.db"}; },
       {"The SQLite file path must be absolute, such as /home/me/app.db."}},
      {"sqlite shared memory name",
       [](auto& p) { p.target.value = T::Sqlite{"file::memory:?cache=shared"}; },
       {"The SQLite file path must be absolute, such as /home/me/app.db."}},
      {"sqlite absolute path passes", [](auto& p) { p.target.value = T::Sqlite{"/d/a.db"}; }, {}},
      {"redis blank url",
       [](auto& p) {
         p.target.value = T::Redis{" ", std::nullopt};
       },
       {"Redis URL cannot be empty."}},
      {"redis leading blank",
       [](auto& p) {
         p.target.value = T::Redis{" redis://cache", std::nullopt};
       },
       {"Redis URL must start with redis:// or rediss://."}},
      {"redis capital scheme",
       [](auto& p) {
         p.target.value = T::Redis{"REDIS://cache", std::nullopt};
       },
       {"Redis URL must start with redis:// or rediss://."}},
      {"rediss passes",
       [](auto& p) {
         p.target.value = T::Redis{"rediss://cache", "u"};
       },
       {}},
      {"mongodb blank uri",
       [](auto& p) { p.target.value = T::MongoDb{""}; },
       {"MongoDB URI cannot be empty."}},
      {"mongodb wrong scheme",
       [](auto& p) { p.target.value = T::MongoDb{"mongo://m"}; },
       {"MongoDB URI must start with mongodb:// or mongodb+srv://."}},
      {"mongodb+srv passes", [](auto& p) { p.target.value = T::MongoDb{"mongodb+srv://m"}; }, {}},
      {"clickhouse blank url",
       [](auto& p) {
         p.target.value = T::ClickHouse{"\n", "", ""};
       },
       {"ClickHouse URL cannot be empty."}},
      {"clickhouse wrong scheme",
       [](auto& p) {
         p.target.value = T::ClickHouse{"tcp://ch:9000", "default", "x"};
       },
       {"ClickHouse URL must start with http:// or https://."}},
      {"clickhouse empty user and database pass",
       [](auto& p) {
         p.target.value = T::ClickHouse{"https://ch:8443", "", ""};
       },
       {}},
      // Texts no driver or SSH library may see.
      {"OS user that would read as an option",
       [](auto& p) {
         pg(p).peer_auth = UnixSocketPeerAuth{"/run/pg.sock", "-cid"};
         p.ssh_tunnel = tunnel(true);
       },
       {"'-cid' isn't a valid OS user name."}},
      {"OS user with a blank inside",
       [](auto& p) {
         pg(p).peer_auth = UnixSocketPeerAuth{"/run/pg.sock", "a b"};
         p.ssh_tunnel = tunnel(true);
       },
       {"'a b' isn't a valid OS user name."}},
      {"valid OS user names pass",
       [](auto& p) {
         pg(p).peer_auth = UnixSocketPeerAuth{"/run/pg.sock", "svc_user-1.x$"};
         p.ssh_tunnel = tunnel(true);
       },
       {}},
      {"control characters in the tunnel's login",
       [](auto& p) {
         p.ssh_tunnel = tunnel(true);
         p.ssh_tunnel->username = "root\nFAKE log line";
       },
       {"The SSH username can't contain control characters (line breaks, tabs and the like)."}},
      {"a disabled tunnel's login is not checked",
       [](auto& p) {
         p.ssh_tunnel = tunnel(false);
         p.ssh_tunnel->username = "a\tb";
       },
       {}},
      {"NUL in paths and URLs",
       [](auto& p) {
         pg(p).peer_auth = UnixSocketPeerAuth{std::string("/run/pg\0.sock", 13), std::nullopt};
         p.ssh_tunnel = tunnel(true);
         p.ssh_tunnel->auth.value = SshAuthMethod::PrivateKey{std::string("/k/id\0.pub", 10)};
       },
       {"A NUL byte isn't valid in a Unix socket path.",
        "A NUL byte isn't valid in an SSH key path."}},
      {"NUL in a URL",
       [](auto& p) {
         p.target.value = T::Redis{std::string("redis://h\0x", 11), {}};
       },
       {"A NUL byte isn't valid in the Redis URL."}},
      {"NUL in a SQLite path",
       [](auto& p) { p.target.value = T::Sqlite{std::string("/d\0b", 4)}; },
       {"A NUL byte isn't valid in a SQLite file path."}},
      {"password with an unencoded slash",
       [](auto& p) {
         p.target.value = T::Redis{"redis://qv:pa/ss@127.0.0.1:6379/0", {}};
       },
       {"The Redis URL can't be read one way only: write a \"/\", \"?\", \"#\" or \"@\" in its "
        "user name or password percent-encoded (%2F, %3F, %23, %40)."}},
      {"password with an unencoded question mark",
       [](auto& p) { p.target.value = T::MongoDb{"mongodb://qv:pa?ss@127.0.0.1:27017/db"}; },
       {"The MongoDB URL can't be read one way only: write a \"/\", \"?\", \"#\" or \"@\" in its "
        "user name or password percent-encoded (%2F, %3F, %23, %40)."}},
  };
  for (const auto& c : cases) {
    ConnectionProfile p = valid_profile();
    c.change(p);
    const ConnectionProfile before = p;
    EXPECT_EQ(validate_profile(p), c.expected) << c.name;
    EXPECT_EQ(p, before) << c.name;
  }
}

TEST(ValidateSshHost, Problems) {
  struct Case {
    const char* name;
    SshHost host;
    Problems expected;
  };
  const SshAuthMethod auto_auth{SshAuthMethod::Auto{}};
  const Case cases[] = {
      {"automatic without user",
       {"id", "Bastion", "bastion", 22, std::nullopt, auto_auth, {}, {}},
       {}},
      {"name has no length limit",
       {"id", std::string(300, 'n'), "bastion", 22, std::nullopt, auto_auth, {}, {}},
       {}},
      {"key file with blank path",
       {"id", "B", "h", 22, "me", SshAuthMethod{SshAuthMethod::PrivateKey{"  "}}, {}, {}},
       {"Choose an SSH private key file."}},
      {"everything",
       {"id", " ", "", 0, "", SshAuthMethod{SshAuthMethod::PrivateKey{""}}, {}, {}},
       {"Name cannot be empty.", "Host cannot be empty.", "Port must be between 1 and 65535.",
        "Choose an SSH private key file."}},
      {"control characters in the login, NUL in the key path",
       {"id",
        "B",
        "h",
        22,
        "me\r\nx",
        SshAuthMethod{SshAuthMethod::PrivateKey{std::string("k\0", 2)}},
        {},
        {}},
       {"The SSH username can't contain control characters (line breaks, tabs and the like).",
        "A NUL byte isn't valid in an SSH key path."}},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_ssh_host(c.host), c.expected) << c.name;
}

TEST(StripUriCredentials, Table) {
  struct Case {
    std::string in;
    StrippedUri out;
  };
  const std::nullopt_t none = std::nullopt;
  const Case cases[] = {
      {"redis://cache:6379/0", {"redis://cache:6379/0", none, none}},
      {"user@host", {"user@host", none, none}},
      {"redis://user:pass@cache/0", {"redis://cache/0", "user", "pass"}},
      {"redis://user@cache", {"redis://cache", "user", none}},
      {"redis://:pass@cache", {"redis://cache", none, "pass"}},
      {"redis://user:@cache", {"redis://cache", "user", ""}},
      {"redis://user:pa:ss@cache", {"redis://cache", "user", "pa:ss"}},
      {"redis://u%40x:p%2Fq@cache", {"redis://cache", "u%40x", "p%2Fq"}},
      {"mongodb://u:p@h1:1,h2:2/db?authSource=a@b",
       {"mongodb://h1:1,h2:2/db?authSource=a@b", "u", "p"}},
      {"redis://@cache", {"redis://@cache", none, none}},
      {" redis://u:p@cache", {" redis://u:p@cache", none, none}},
      {"redis://cache/path@x", {"redis://cache/path@x", none, none}},
      {"http://ch?x=a@b", {"http://ch?x=a@b", none, none}},
      {"http://ch#a@b", {"http://ch#a@b", none, none}},
      // A pasted URL ending in a line break, and a password holding "@".
      {"redis://user:pass@cache:6379\n", {"redis://cache:6379", "user", "pass"}},
      {"redis://user:pass@cache\r\n", {"redis://cache", "user", "pass"}},
      {"redis://:p@ss@cache", {"redis://cache", none, "p@ss"}},
      {"mongodb://app:a@b:c@m1/db", {"mongodb://m1/db", "app", "a@b:c"}},
      // An unencoded "/", "?" or "#" in the password: nothing is guessed.
      {"redis://qv:pa/ss@127.0.0.1:6379/0", {"redis://qv:pa/ss@127.0.0.1:6379/0", none, none}},
      {"redis://qv:pa?ss@127.0.0.1:6379", {"redis://qv:pa?ss@127.0.0.1:6379", none, none}},
      {"http://u:p@ss/x@h:8123", {"http://u:p@ss/x@h:8123", none, none}},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_uri_credentials(c.in), c.out) << c.in;
}

TEST(SplitUrlCredentials, Table) {
  struct Case {
    const char* name;
    T::Variant in;
    T::Variant out;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"mongodb keeps the user name", T::MongoDb{"mongodb://app:pw@m1,m2/db"},
       T::MongoDb{"mongodb://app@m1,m2/db"}, "pw"},
      {"mongodb password only", T::MongoDb{"mongodb://:pw@m1/db"}, T::MongoDb{"mongodb://m1/db"},
       "pw"},
      {"mongodb without credentials", T::MongoDb{"mongodb://m1/db"}, T::MongoDb{"mongodb://m1/db"},
       std::nullopt},
      {"redis target user name wins", T::Redis{"redis://other:pw@cache", "admin"},
       T::Redis{"redis://cache", "admin"}, "pw"},
      {"redis takes the user name found", T::Redis{"redis://app:pw@cache", std::nullopt},
       T::Redis{"redis://cache", "app"}, "pw"},
      {"redis blank user name is kept", T::Redis{"redis://app:pw@cache", ""},
       T::Redis{"redis://cache", ""}, "pw"},
      {"redis password with an at sign and a line break",
       T::Redis{"redis://:p@ss@cache\n", std::nullopt}, T::Redis{"redis://cache", std::nullopt},
       "p@ss"},
      {"clickhouse blank user name takes the one found",
       T::ClickHouse{"http://u:pw@ch:8123/?database=x", " ", "x"},
       T::ClickHouse{"http://ch:8123/?database=x", "u", "x"}, "pw"},
      {"clickhouse keeps its user name", T::ClickHouse{"http://u:pw@ch:8123", "default", ""},
       T::ClickHouse{"http://ch:8123", "default", ""}, "pw"},
      {"clickhouse password parameter",
       T::ClickHouse{"http://ch:8123/?password=s%26c+ret&readonly=1", "default", ""},
       T::ClickHouse{"http://ch:8123/?readonly=1", "default", ""}, "s&c ret"},
      {"clickhouse password parameter before a line break",
       T::ClickHouse{"http://ch:8123/?password=pw\n", "default", ""},
       T::ClickHouse{"http://ch:8123/", "default", ""}, "pw"},
      {"clickhouse password parameter last, before a fragment",
       T::ClickHouse{"https://ch/?a=1&password=x&password=y#top", "default", ""},
       T::ClickHouse{"https://ch/?a=1#top", "default", ""}, "x"},
      {"clickhouse only parameter", T::ClickHouse{"https://ch/?password=x", "default", ""},
       T::ClickHouse{"https://ch/", "default", ""}, "x"},
      {"clickhouse user information wins over the parameter",
       T::ClickHouse{"http://u:pw@ch/?password=other", "", ""},
       T::ClickHouse{"http://ch/", "u", ""}, "pw"},
      {"clickhouse similar parameter names stay",
       T::ClickHouse{"http://ch/?password_x=1&xpassword=2", "default", ""},
       T::ClickHouse{"http://ch/?password_x=1&xpassword=2", "default", ""}, std::nullopt},
      {"clickhouse password in the fragment is no parameter",
       T::ClickHouse{"http://ch/#?password=x", "default", ""},
       T::ClickHouse{"http://ch/#?password=x", "default", ""}, std::nullopt},
      {"postgres untouched",
       T::Postgres{"u:pw@db", 5432, "app", std::nullopt, SslMode::Prefer, std::nullopt},
       T::Postgres{"u:pw@db", 5432, "app", std::nullopt, SslMode::Prefer, std::nullopt},
       std::nullopt},
      {"sqlite untouched", T::Sqlite{"file://u:pw@x"}, T::Sqlite{"file://u:pw@x"}, std::nullopt},
      // The store gets the password itself, not its URL spelling.
      {"redis password and user name are decoded", T::Redis{"redis://u%40x:p%2Fq@cache", {}},
       T::Redis{"redis://cache", "u@x"}, "p/q"},
      {"redis password parameter", T::Redis{"redis://cache:6379/0?password=s%26c", {}},
       T::Redis{"redis://cache:6379/0", std::nullopt}, "s&c"},
      {"mongodb password parameter", T::MongoDb{"mongodb://app@m1/db?password=x&authSource=a"},
       T::MongoDb{"mongodb://app@m1/db?authSource=a"}, "x"},
      {"mongodb user name with an at sign stays one name", T::MongoDb{"mongodb://a@b:pw@m1/db"},
       T::MongoDb{"mongodb://a%40b@m1/db"}, "pw"},
      {"an ambiguous URL is left for validation to refuse",
       T::Redis{"redis://qv:pa/ss@127.0.0.1:6379/0?password=q", {}},
       T::Redis{"redis://qv:pa/ss@127.0.0.1:6379/0", std::nullopt}, "q"},
  };
  for (const auto& c : cases) {
    ConnectionProfile p = valid_profile();
    p.target.value = c.in;
    CredentialSplit split = split_url_credentials(p);
    ConnectionProfile expected = valid_profile();
    expected.target.value = c.out;
    EXPECT_EQ(split.profile, expected) << c.name;
    EXPECT_EQ(split.password, c.password) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::metadata
