// The saved SSH host commands over the in-memory credential store, and the helpers that
// prepare a tunnel's target. Nothing here reaches a network.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "command_fixture.h"

namespace quorvane::commands::testing {
namespace {

class SshHostCommandsTest : public CommandFixture {
 protected:
  static Json host(const std::string& id, const std::string& name,
                   const std::string& created = "2024-01-01T00:00:00Z") {
    return Json{{"id", id},
                {"name", name},
                {"host", "127.0.0.1"},
                {"port", 22},
                {"username", "me"},
                {"auth", {{"kind", "password"}}},
                {"createdAt", created},
                {"updatedAt", created}};
  }
  std::optional<std::string> secret_of(const std::string& id) {
    auto s = secrets_->get_secret("sshhost:" + id + ":secret");
    EXPECT_TRUE(s.has_value());
    return s ? *s : std::nullopt;
  }
  Answer save(const Json& h, const Json& secret) {
    return call("save_ssh_host", Json{{"host", h}, {"secret", secret}});
  }
};

TEST_F(SshHostCommandsTest, SaveKeepsCreationTimeAndStampsEveryUpdate) {
  auto first = save(host("h1", "bastion", "2023-05-06T07:08:09Z"), nullptr);
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.value["createdAt"], "2023-05-06T07:08:09Z");
  auto second = save(host("h1", "bastion 2", "2020-01-01T00:00:00Z"), nullptr);
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_EQ(second.value["createdAt"], "2023-05-06T07:08:09Z");
  EXPECT_NE(second.value["updatedAt"], first.value["updatedAt"]);
  EXPECT_NE(second.value["updatedAt"], "2020-01-01T00:00:00Z");

  auto list = call("list_ssh_hosts", "{}");
  ASSERT_TRUE(list.ok) << list.text;
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0], second.value);
}

TEST_F(SshHostCommandsTest, TheSecretArgumentDecidesTheEntry) {
  struct Case {
    const char* name;
    Json secret;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"text writes", "s3cret", "s3cret"},       {"null keeps", nullptr, "s3cret"},
      {"other text replaces", "other", "other"}, {"empty deletes", "", std::nullopt},
      {"empty on no entry", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = save(host("h1", "bastion"), c.secret);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(secret_of("h1"), c.after);
    EXPECT_EQ(r.text.find("s3cret"), std::string::npos);
  }
}

TEST_F(SshHostCommandsTest, InvalidHostIsRefusedAndNothingStored) {
  Json bad = host("h2", "  ");
  bad["host"] = "";
  bad["port"] = 0;
  const std::string problems =
      "Name cannot be empty. Host cannot be empty. Port must be between 1 and 65535.";
  auto saved = save(bad, "pw");
  EXPECT_FALSE(saved.ok);
  EXPECT_EQ(saved.value["code"], "invalid_input");
  EXPECT_EQ(saved.value["message"], problems);
  EXPECT_TRUE(saved.value["hint"].is_null());
  EXPECT_EQ(secret_of("h2"), std::nullopt);
  EXPECT_TRUE(call("list_ssh_hosts", "{}").value.empty());

  // The same host tested: an unsuccessful test with the same message, and no network use
  // (the port is 0).
  auto tested = call("test_ssh_host", Json{{"host", bad}, {"secret", nullptr}});
  ASSERT_TRUE(tested.ok) << tested.text;
  EXPECT_EQ(tested.value, (Json{{"success", false},
                                {"message", problems},
                                {"latencyMs", nullptr},
                                {"serverVersion", nullptr}}));
}

TEST_F(SshHostCommandsTest, ListIsOrderedByNameWithoutCase) {
  for (auto [id, name] : {std::pair{"a", "zeta"}, {"b", "Alpha"}, {"c", "beta"}}) {
    ASSERT_TRUE(save(host(id, name), nullptr).ok);
  }
  auto list = call("list_ssh_hosts", "{}");
  ASSERT_TRUE(list.ok) << list.text;
  std::vector<std::string> names;
  for (const auto& h : list.value) names.push_back(h["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
}

// A host row that no longer reads fails the listing with its text; deleting it mends the book.
TEST_F(SshHostCommandsTest, AHostThatNoLongerReadsFailsTheListingUntilDeleted) {
  ASSERT_TRUE(save(host("h1", "bastion"), nullptr).ok);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "metadata.sqlite3").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  const int rc = sqlite3_exec(db,
                              "INSERT INTO ssh_hosts (id, name, host_json, created_at, updated_at) "
                              "VALUES ('bad', 'bad', '{', '2024-01-01T00:00:00Z', "
                              "'2024-01-01T00:00:00Z')",
                              nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK);
  auto failed = call("list_ssh_hosts", "{}");
  ASSERT_FALSE(failed.ok) << failed.text;
  EXPECT_EQ(failed.value["message"].get<std::string>().rfind("corrupt SSH host: ", 0), 0u)
      << failed.text;
  ASSERT_TRUE(call("delete_ssh_host", R"({"id":"bad"})").ok);
  auto list = call("list_ssh_hosts", "{}");
  ASSERT_TRUE(list.ok) << list.text;
  ASSERT_EQ(list.value.size(), 1u) << list.text;
  EXPECT_EQ(list.value[0]["id"], "h1");
}

TEST_F(SshHostCommandsTest, DeleteRemovesSecretAndHost) {
  ASSERT_TRUE(save(host("h1", "bastion"), "pw").ok);
  auto deleted = call("delete_ssh_host", R"({"id":"h1"})");
  ASSERT_TRUE(deleted.ok) << deleted.text;
  EXPECT_TRUE(deleted.value.is_null());
  EXPECT_EQ(secret_of("h1"), std::nullopt);
  EXPECT_TRUE(call("list_ssh_hosts", "{}").value.empty());

  auto absent = call("delete_ssh_host", R"({"id":"nobody"})");
  ASSERT_TRUE(absent.ok) << absent.text;
  EXPECT_TRUE(absent.value.is_null());
}

TEST_F(SshHostCommandsTest, CredentialStoreFailures) {
  ASSERT_TRUE(save(host("h1", "bastion"), nullptr).ok);
  secrets_->fail_with("keyring locked");
  auto saved = save(host("h2", "other"), "pw");
  EXPECT_EQ(saved.value["code"], "secrets") << saved.text;
  auto deleted = call("delete_ssh_host", R"({"id":"h1"})");
  EXPECT_EQ(deleted.value["code"], "secrets") << deleted.text;
  secrets_->fail_with(std::nullopt);
  // Neither the failed save nor the failed delete changed the book.
  auto list = call("list_ssh_hosts", "{}");
  ASSERT_EQ(list.value.size(), 1u) << list.text;
  EXPECT_EQ(list.value[0]["id"], "h1");
}

TEST_F(SshHostCommandsTest, ArgumentsAreReadBeforeRunning) {
  struct Case {
    const char* command;
    const char* args;
  };
  for (const auto& c : {Case{"save_ssh_host", R"({"secret":null})"},
                        Case{"save_ssh_host", R"({"host":{"id":"x"},"secret":null})"},
                        Case{"delete_ssh_host", "{}"}, Case{"test_ssh_host", R"({"host":5})"}}) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.value.is_string()) << r.text;
  }
  // An absent secret counts as null.
  EXPECT_TRUE(call("save_ssh_host", Json{{"host", host("h1", "b")}}).ok);
}

TEST_F(SshHostCommandsTest, TestOfAnUnreachableHostIsAnUnsuccessfulDiagnostics) {
  Json h = host("h1", "closed");
  h["port"] = 1;  // nothing listens on loopback port 1
  auto tested = call("test_ssh_host", Json{{"host", h}, {"secret", "pw"}});
  ASSERT_TRUE(tested.ok) << tested.text;
  EXPECT_EQ(tested.value["success"], false);
  EXPECT_TRUE(tested.value["message"].get<std::string>().starts_with(
      "Could not reach SSH host 127.0.0.1:1: "))
      << tested.text;
  EXPECT_TRUE(tested.value["latencyMs"].is_null());
}

// ---- Tunnel target preparation ---------------------------------------------------------

TEST(TunnelTargets, UrlHostPortForTunnel) {
  struct Case {
    const char* name;
    const char* url;
    const char* label;
    std::string host;  // empty: expect the error
    uint16_t port;
    std::string error;
  };
  const Case cases[] = {
      {"redis with port", "redis://cache.internal:6379/0", "Redis", "cache.internal", 6379, ""},
      {"clickhouse 8123", "http://ch:8123", "ClickHouse", "ch", 8123, ""},
      {"ipv6 keeps brackets", "redis://[::1]:6380", "Redis", "[::1]", 6380, ""},
      {"redis no port", "redis://cache:/0", "Redis", "", 0,
       "the Redis URL needs an explicit port to tunnel \xE2\x80\x94 e.g. "
       "\"redis://cache:/0:PORT\""},
      {"http 80 dropped", "http://ch:80", "ClickHouse", "", 0,
       "the ClickHouse URL needs an explicit port to tunnel \xE2\x80\x94 e.g. "
       "\"http://ch:80:PORT\""},
      {"https 443 dropped", "https://ch:443/", "ClickHouse", "", 0,
       "the ClickHouse URL needs an explicit port to tunnel \xE2\x80\x94 e.g. "
       "\"https://ch:443/:PORT\""},
      {"no host", "redis:///2", "Redis", "", 0, "the Redis URL has no host to tunnel to"},
      {"no authority", "cache:6379", "Redis", "", 0, "the Redis URL has no host to tunnel to"},
      {"no scheme", "//cache:6379", "Redis", "", 0,
       "could not parse the Redis URL: relative URL without a base"},
      {"bad port", "redis://cache:99999", "Redis", "", 0,
       "could not parse the Redis URL: invalid port number"},
      {"password masked", "redis://u:hunter2@cache/1", "Redis", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = url_host_port_for_tunnel(c.url, c.label);
    if (!c.host.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos) << r.error().message();
  }
}

TEST(TunnelTargets, RewriteUrlHostPort) {
  struct Case {
    const char* name;
    const char* url;
    std::string expected;  // empty: expect `code` and `error`
    ErrorCode code = ErrorCode::Internal;
    std::string error;
  };
  const Case cases[] = {
      {"redis keeps user, password and path", "redis://user:pa%40ss@cache.internal:6379/2",
       "redis://user:pa%40ss@127.0.0.1:40001/2"},
      {"query and fragment kept", "mongodb://u:p@db:27017/app?replicaSet=rs0#x",
       "mongodb://u:p@127.0.0.1:40001/app?replicaSet=rs0#x"},
      {"http without path gets /", "http://ch:8123", "http://127.0.0.1:40001/"},
      {"https", "https://u@ch.example:8443/db?x=1", "https://u@127.0.0.1:40001/db?x=1"},
      {"unparsable", "//nothing", "", ErrorCode::InvalidInput,
       "invalid URL: relative URL without a base"},
      {"no authority", "redis:cache", "", ErrorCode::Internal,
       "could not rewrite the tunneled URL's host: cannot set host on cannot-be-a-base URL"},
      {"file carries no port", "file://host/x", "", ErrorCode::Internal,
       "could not rewrite the tunneled URL's port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rewrite_url_host_port(c.url, "127.0.0.1", 40001);
    if (!c.expected.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.expected);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A port equal to the scheme's default is not kept, as the URL rules say.
  EXPECT_EQ(rewrite_url_host_port("http://ch:8123/", "127.0.0.1", 80).value(), "http://127.0.0.1/");
}

TEST(TunnelTargets, SingleHostMongoUris) {
  const std::string srv =
      "SSH tunneling doesn't support mongodb+srv:// URIs \xE2\x80\x94 the DNS-SRV lookup can "
      "resolve to a changing set of hosts, which doesn't fit a single local-port forward. Use a "
      "single-host mongodb:// URI, or connect directly.";
  const std::string multi =
      "SSH tunneling doesn't support a multi-host mongodb:// URI (a replica set listed directly "
      "as host1,host2,...) \xE2\x80\x94 there's no single host/port to forward to. Use a "
      "single-host URI, or connect directly.";
  struct Case {
    const char* uri;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"mongodb+srv://cluster.example/db", srv},    {"MONGODB+SRV://cluster.example/db", ""},
      {"mongodb://a:27017,b:27017/db", multi},      {"a:27017,b:27017", multi},
      {"mongodb://us,er:p@ss@db:27017/app", ""},    {"mongodb://u:p@a@db:27017/x,y", ""},
      {"mongodb://db:27017/?replicaSet=rs0,x", ""}, {"mongodb://db:27017", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = reject_unless_single_host_mongo_uri(c.uri);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), ErrorCode::Unsupported);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

metadata::ConnectionProfile profile_of(quorvane::ConnectionTarget target, bool tunnel_on) {
  metadata::ConnectionProfile p;
  p.id = "p";
  p.target = std::move(target);
  metadata::SshTunnelConfig t;
  t.enabled = tunnel_on;
  t.host = "127.0.0.1";
  t.port = 1;  // closed: a case that reached SSH would fail with "Could not reach"
  t.auth.value = metadata::SshAuthMethod::Password{};
  p.ssh_tunnel = t;
  return p;
}

TEST(TunnelTargets, ForwardTargetByEngine) {
  using quorvane::ConnectionTarget;
  using quorvane::UnixSocketPeerAuth;
  ConnectionTarget::Postgres pg{"db.internal", 5432, "u", std::nullopt, quorvane::SslMode::Prefer,
                                std::nullopt};
  auto tcp = tunnel_forward_target(profile_of({pg}, true));
  ASSERT_TRUE(tcp.has_value());
  auto* t = std::get_if<ssh::ForwardTarget::Tcp>(&tcp->value);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "db.internal");
  EXPECT_EQ(t->port, 5432);

  pg.peer_auth = UnixSocketPeerAuth{"/run/postgresql/.s.PGSQL.5432", "postgres"};
  auto as_user = tunnel_forward_target(profile_of({pg}, true));
  ASSERT_TRUE(as_user.has_value());
  auto* u = std::get_if<ssh::ForwardTarget::UnixSocketAsUser>(&as_user->value);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/run/postgresql/.s.PGSQL.5432");
  EXPECT_EQ(u->os_user, "postgres");

  ConnectionTarget::MySql my{"h",
                             3306,
                             "u",
                             std::nullopt,
                             quorvane::SslMode::Prefer,
                             UnixSocketPeerAuth{"/run/mysqld/mysqld.sock", std::nullopt}};
  auto direct = tunnel_forward_target(profile_of({my}, true));
  ASSERT_TRUE(direct.has_value());
  auto* d = std::get_if<ssh::ForwardTarget::UnixSocket>(&direct->value);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path, "/run/mysqld/mysqld.sock");

  // The SSH server resolves the forward's host: an IPv6 literal goes without brackets.
  auto v6 = tunnel_forward_target(
      profile_of({ConnectionTarget::Redis{"redis://[::1]:6380/0", std::nullopt}}, true));
  ASSERT_TRUE(v6.has_value()) << v6.error().message();
  EXPECT_EQ(std::get<ssh::ForwardTarget::Tcp>(v6->value).host, "::1");
}

TEST(TunnelTargets, RefusalsComeBeforeAnySshConnection) {
  using quorvane::ConnectionTarget;
  struct Case {
    const char* name;
    ConnectionTarget target;
    ErrorCode code;
    std::string starts_with;
  };
  const Case cases[] = {
      {"sqlite",
       {ConnectionTarget::Sqlite{"/tmp/x.db"}},
       ErrorCode::Unsupported,
       std::string(kSqliteTunnelRefused)},
      {"redis without port",
       {ConnectionTarget::Redis{"redis://cache/0", std::nullopt}},
       ErrorCode::InvalidInput,
       "the Redis URL needs an explicit port"},
      {"mongodb srv",
       {ConnectionTarget::MongoDb{"mongodb+srv://c.example/db"}},
       ErrorCode::Unsupported,
       "SSH tunneling doesn't support mongodb+srv://"},
      {"mongodb two hosts",
       {ConnectionTarget::MongoDb{"mongodb://a:1,b:2/db"}},
       ErrorCode::Unsupported,
       "SSH tunneling doesn't support a multi-host"},
      {"clickhouse port 80",
       {ConnectionTarget::ClickHouse{"http://ch:80", "default", "default"}},
       ErrorCode::InvalidInput,
       "the ClickHouse URL needs an explicit port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_connector(profile_of(c.target, true), std::nullopt, "pw");
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().code(), c.code);
    EXPECT_TRUE(built.error().message().starts_with(c.starts_with)) << built.error().message();
  }
}

TEST(TunnelTargets, DisabledTunnelIsIgnored) {
  quorvane::testing::TempDir dir;
  auto built = build_connector(
      profile_of({quorvane::ConnectionTarget::Sqlite{(dir.path() / "x.db").string()}}, false),
      std::nullopt, std::nullopt);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_FALSE(built->tunnel.has_value());
}

TEST(TunnelTargets, ResolveSshSecret) {
  secrets::MemorySecretStore store;
  ASSERT_TRUE(store.set_secret("sshhost:saved:secret", "from-store").has_value());
  auto with_saved = profile_of({quorvane::ConnectionTarget::Sqlite{"x"}}, false);
  with_saved.ssh_tunnel->saved_host_id = "saved";
  auto without = with_saved;
  without.ssh_tunnel->saved_host_id.reset();
  auto no_tunnel = with_saved;
  no_tunnel.ssh_tunnel.reset();

  EXPECT_EQ(resolve_ssh_secret(store, with_saved, "given").value(), "given");
  EXPECT_EQ(resolve_ssh_secret(store, with_saved, std::nullopt).value(), "from-store");
  EXPECT_EQ(resolve_ssh_secret(store, without, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(resolve_ssh_secret(store, no_tunnel, std::nullopt).value(), std::nullopt);

  store.fail_with("keyring locked");
  // A supplied secret, also an empty one, and a profile without a saved host never read it.
  EXPECT_EQ(resolve_ssh_secret(store, with_saved, "").value(), "");
  EXPECT_TRUE(resolve_ssh_secret(store, without, std::nullopt).has_value());
  auto failed = resolve_ssh_secret(store, with_saved, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), ErrorCode::Secrets);
}

}  // namespace
}  // namespace quorvane::commands::testing
