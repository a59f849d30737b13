#include "metadata/models.h"

#include <gtest/gtest.h>

namespace quorvane::metadata {
namespace {

Timestamp ts(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Timestamp{});
}

TEST(Timestamp, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* json;   // written with "Z"; nullptr = rejected
    const char* error;  // when rejected
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z", nullptr},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z", nullptr},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z", nullptr},
      {"2024-05-01 10:00:00-05:30", "2024-05-01T15:30:00Z", nullptr},
      {"2024-05-01T10:00:00.12Z", "2024-05-01T10:00:00.120Z", nullptr},
      {"2024-05-01T10:00:00.000005Z", "2024-05-01T10:00:00.000005Z", nullptr},
      {"2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00.000000001Z", nullptr},
      {"2024-05-01T10:00:00.0000000019Z", "2024-05-01T10:00:00.000000001Z", nullptr},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z", nullptr},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", nullptr},
      // The whole range, far past the end of 64-bit nanosecond counts (2262).
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", nullptr},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", nullptr},
      {"2262-04-12T00:00:00Z", "2262-04-12T00:00:00Z", nullptr},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z", nullptr},
      {"9999-12-31T22:00:00-01:59", "9999-12-31T23:59:00Z", nullptr},
      {"0000-01-01T01:00:00+01:00", "0000-01-01T00:00:00Z", nullptr},
      // Outside the range once in UTC, or fields beyond their range.
      {"9999-12-31T23:00:00-01:00", nullptr, "input is out of range"},
      {"0000-01-01T00:00:00+00:01", nullptr, "input is out of range"},
      {"2023-02-29T00:00:00Z", nullptr, "input is out of range"},
      {"2024-13-01T00:00:00Z", nullptr, "input is out of range"},
      {"2024-01-01T24:00:00Z", nullptr, "input is out of range"},
      {"2024-01-01T00:00:60Z", nullptr, "input is out of range"},
      {"2024-01-01T00:00:00+24:00", nullptr, "input is out of range"},
      {"+10000-01-01T00:00:00Z", nullptr, "input contains invalid characters"},
      {"yesterday", nullptr, "input contains invalid characters"},
      {"2024-05-01T10:00:00", nullptr, "premature end of input"},
      {"2024-05-01", nullptr, "premature end of input"},
      {"", nullptr, "premature end of input"},
      {"2024-05-01T10:00:00.Z", nullptr, "input contains invalid characters"},
      {"2024-05-01T10:00:00Zx", nullptr, "trailing input"},
      {"2024-05-01T10:00:00+0200", nullptr, "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto got = parse_rfc3339(c.in);
    if (c.json) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
      EXPECT_EQ(format_rfc3339(*got), c.json) << c.in;
      auto again = parse_rfc3339(format_store_timestamp(*got));
      ASSERT_TRUE(again.has_value()) << c.in;
      EXPECT_EQ(*again, *got) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), c.error) << c.in;
    }
  }
  EXPECT_EQ(format_store_timestamp(ts("2024-05-01T12:00:00.5+02:00")),
            "2024-05-01T10:00:00.500+00:00");
  EXPECT_FALSE(Timestamp::from_unix(-62167219201).has_value());
  EXPECT_TRUE(Timestamp::from_unix(-62167219200).has_value());
  EXPECT_FALSE(Timestamp::from_unix(0, 1'000'000'000).has_value());
  EXPECT_LT(ts("2024-01-01T00:00:00Z"), ts("2024-01-01T00:00:00.000000001Z"));
}

constexpr const char* kStamps =
    R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-02T10:00:00.250Z")";

std::string profile_json(std::string_view target, std::string_view tunnel = "null") {
  return std::string(R"({"id":"p1","name":"Main","environment":"staging","color":"#4f8a8b",)") +
         R"("readOnly":true,"aiEnabled":false,"target":)" + std::string(target) +
         R"(,"sshTunnel":)" + std::string(tunnel) + "," + kStamps + "}";
}

TEST(ConnectionProfile, TargetsRoundTrip) {
  // Written form of every engine target; reading it and writing it back must give it again.
  const char* targets[] = {
      R"({"engine":"postgres","host":"db","port":5432,"username":"u","database":"app","sslMode":"require","peerAuth":{"socketPath":"/run/pg","osUser":"postgres"}})",
      R"({"engine":"postgres","host":"db","port":0,"username":"u","database":null,"sslMode":"prefer","peerAuth":null})",
      R"({"engine":"mysql","host":"h","port":3306,"username":"root","database":"","sslMode":"disable","peerAuth":{"socketPath":"/s","osUser":null}})",
      R"({"engine":"sqlite","path":"/tmp/a b.db"})",
      R"({"engine":"redis","url":"redis://h:6379/0","username":null})",
      R"({"engine":"redis","url":"rediss://h","username":"app"})",
      R"({"engine":"mongodb","uri":"mongodb://h/db"})",
      R"({"engine":"clickhouse","url":"http://h:8123","username":"","database":""})",
  };
  for (const char* t : targets) {
    const auto text = profile_json(t);
    auto p = read_connection_profile(Json::parse(text));
    ASSERT_TRUE(p.has_value()) << t << ": " << p.error();
    EXPECT_EQ(json::to_json_text(*p), text);
  }
  auto p = read_connection_profile(Json::parse(profile_json(targets[0])));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->engine(), EngineKind::Postgres);
  const auto& pg = std::get<ConnectionTarget::Postgres>(p->target.value);
  EXPECT_EQ(pg.ssl_mode, SslMode::Require);
  EXPECT_EQ(pg.peer_auth->os_user, "postgres");
  EXPECT_EQ(p->environment, Environment::Staging);
}

TEST(ConnectionProfile, TunnelsAndAuthRoundTrip) {
  const char* tunnels[] = {
      R"({"enabled":true,"host":"bastion","port":22,"username":"me","auth":{"kind":"auto"},"savedHostId":null})",
      R"({"enabled":false,"host":"","port":0,"username":null,"auth":{"kind":"password"},"savedHostId":"h1"})",
      R"({"enabled":true,"host":"b","port":2222,"username":null,"auth":{"kind":"private_key","path":"~/.ssh/id_ed25519"},"savedHostId":null})",
  };
  const char* target = R"({"engine":"sqlite","path":"x"})";
  for (const char* t : tunnels) {
    const auto text = profile_json(target, t);
    auto p = read_connection_profile(Json::parse(text));
    ASSERT_TRUE(p.has_value()) << t << ": " << p.error();
    EXPECT_EQ(json::to_json_text(*p), text);
  }
}

TEST(ConnectionProfile, ReadingRules) {
  struct Case {
    const char* name;
    std::string json;
    const char* written;  // expected text written back; nullptr: rejected with `error`
    const char* error = nullptr;
  };
  const std::string sqlite = R"({"engine":"sqlite","path":"x"})";
  const std::string canonical = profile_json(sqlite);
  const Case cases[] = {
      {"tunnel missing",
       R"({"id":"p1","name":"Main","environment":"staging","color":"#4f8a8b","readOnly":true,"aiEnabled":false,"target":{"engine":"sqlite","path":"x"},)" +
           std::string(kStamps) + "}",
       canonical.c_str()},
      {"tunnel null", canonical, canonical.c_str()},
      {"unknown keys anywhere, keys in any order, tag last",
       std::string(
           R"({"zzz":1,"updatedAt":"2024-05-02T12:00:00.25+02:00","target":{"path":"x","extra":[1],"engine":"sqlite"},)") +
           R"("aiEnabled":false,"readOnly":true,"color":"#4f8a8b","environment":"staging","name":"Main","id":"p1","createdAt":"2024-05-01T10:00:00Z"})",
       canonical.c_str()},
      {"array form",
       R"(["p1","Main","staging","#4f8a8b",true,false,["sqlite","x"],null,"2024-05-01T10:00:00Z","2024-05-02T10:00:00.250Z"])",
       canonical.c_str()},
      {"array form too short",
       R"(["p1","Main","staging","#4f8a8b",true,false,["sqlite","x"],null,"2024-05-01T10:00:00Z"])",
       nullptr, "invalid length 9, expected struct ConnectionProfile with 10 elements"},
      {"readOnly missing",
       R"({"id":"p1","name":"n","environment":"local","color":"#000000","aiEnabled":false,"target":{"engine":"sqlite","path":"x"},)" +
           std::string(kStamps) + "}",
       nullptr, "missing field `readOnly`"},
      {"aiEnabled missing",
       R"({"id":"p1","name":"n","environment":"local","color":"#000000","readOnly":false,"target":{"engine":"sqlite","path":"x"},)" +
           std::string(kStamps) + "}",
       nullptr, "missing field `aiEnabled`"},
      {"engine capitalised",
       profile_json(
           R"({"engine":"Postgres","host":"h","port":1,"username":"u","sslMode":"prefer"})"),
       nullptr,
       "unknown variant `Postgres`, expected one of `postgres`, `mysql`, `sqlite`, `redis`, "
       "`mongodb`, `clickhouse`"},
      {"engine missing", profile_json(R"({"path":"x"})"), nullptr, "missing field `engine`"},
      {"sslMode missing",
       profile_json(R"({"engine":"postgres","host":"h","port":1,"username":"u"})"), nullptr,
       "missing field `sslMode`"},
      {"sslMode upper case",
       profile_json(R"({"engine":"mysql","host":"h","port":1,"username":"u","sslMode":"Require"})"),
       nullptr, "unknown variant `Require`, expected one of `disable`, `prefer`, `require`"},
      {"port too large",
       profile_json(
           R"({"engine":"postgres","host":"h","port":70000,"username":"u","sslMode":"prefer"})"),
       nullptr, "invalid value: integer `70000`, expected u16"},
      {"port negative",
       profile_json(
           R"({"engine":"postgres","host":"h","port":-1,"username":"u","sslMode":"prefer"})"),
       nullptr, "invalid value: integer `-1`, expected u16"},
      {"port as text",
       profile_json(
           R"({"engine":"postgres","host":"h","port":"1","username":"u","sslMode":"prefer"})"),
       nullptr, "invalid type: string \"1\", expected u16"},
      {"clickhouse database missing",
       profile_json(R"({"engine":"clickhouse","url":"http://h","username":"u"})"), nullptr,
       "missing field `database`"},
      {"environment unknown",
       R"({"id":"p1","name":"n","environment":"prod","color":"#000000","readOnly":false,"aiEnabled":false,"target":{"engine":"sqlite","path":"x"},)" +
           std::string(kStamps) + "}",
       nullptr,
       "unknown variant `prod`, expected one of `local`, `development`, `staging`, `production`"},
      {"bad timestamp",
       R"({"id":"p1","name":"n","environment":"local","color":"#000000","readOnly":false,"aiEnabled":false,"target":{"engine":"sqlite","path":"x"},"createdAt":"yesterday","updatedAt":"2024-05-02T10:00:00Z"})",
       nullptr, "input contains invalid characters"},
      {"auth kind unknown",
       profile_json(sqlite, R"({"enabled":true,"host":"h","port":22,"auth":{"kind":"agent"}})"),
       nullptr, "unknown variant `agent`, expected one of `auto`, `password`, `private_key`"},
      {"private key without path",
       profile_json(sqlite,
                    R"({"enabled":true,"host":"h","port":22,"auth":{"kind":"private_key"}})"),
       nullptr, "missing field `path`"},
      {"tunnel auth missing", profile_json(sqlite, R"({"enabled":true,"host":"h","port":22})"),
       nullptr, "missing field `auth`"},
      {"not an object", R"("profile")", nullptr,
       "invalid type: string \"profile\", expected struct ConnectionProfile"},
      {"target not an object", profile_json("5"), nullptr,
       "invalid type: integer `5`, expected internally tagged enum ConnectionTarget"},
  };
  for (const auto& c : cases) {
    auto got = read_connection_profile(Json::parse(c.json));
    if (c.written) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(json::to_json_text(*got), c.written) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

TEST(SshAuthMethod, Forms) {
  struct Case {
    const char* in;
    const char* written;  // nullptr: rejected with `error`
    const char* error = nullptr;
  };
  const Case cases[] = {
      {R"({"kind":"auto"})", R"({"kind":"auto"})"},
      {R"({"kind":"password","path":"x"})", R"({"kind":"password"})"},
      {R"({"path":"k","kind":"private_key"})", R"({"kind":"private_key","path":"k"})"},
      {R"(["private_key","k"])", R"({"kind":"private_key","path":"k"})"},
      {R"(["auto"])", R"({"kind":"auto"})"},
      {R"(["private_key"])", nullptr,
       "invalid length 0, expected struct variant SshAuthMethod::PrivateKey with 1 element"},
      {R"({"kind":"private_key","path":null})", nullptr, "invalid type: null, expected a string"},
      {R"({})", nullptr, "missing field `kind`"},
      {R"({"kind":"Auto"})", nullptr,
       "unknown variant `Auto`, expected one of `auto`, `password`, `private_key`"},
  };
  for (const auto& c : cases) {
    auto got = read_ssh_auth_method(Json::parse(c.in));
    if (c.written) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
      EXPECT_EQ(json::to_json_text(*got), c.written) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), c.error) << c.in;
    }
  }
}

TEST(SshHost, RoundTripAndRules) {
  const std::string text =
      R"({"id":"h1","name":"Bastion","host":"10.0.0.1","port":22,"username":null,"auth":{"kind":"private_key","path":"/k"},"createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00.000005Z"})";
  auto h = read_ssh_host(Json::parse(text));
  ASSERT_TRUE(h.has_value()) << h.error();
  EXPECT_EQ(json::to_json_text(*h), text);

  auto no_port = read_ssh_host(Json::parse(
      R"({"id":"h1","name":"B","host":"h","auth":{"kind":"auto"},"createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"})"));
  ASSERT_FALSE(no_port.has_value());
  EXPECT_EQ(no_port.error(), "missing field `port`");
  auto zero_port = read_ssh_host(Json::parse(
      R"({"id":"h1","name":"B","host":"h","port":0,"auth":{"kind":"auto"},"createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"})"));
  EXPECT_TRUE(zero_port.has_value());
}

TEST(QueryHistoryEntry, Written) {
  QueryHistoryEntry e;
  e.id = "e1";
  e.connection_name = "Main";
  e.engine = EngineKind::ClickHouse;
  e.statement = "SELECT 1";
  e.status = HistoryStatus::Cancelled;
  e.error_message = "cancelled";
  e.executed_at = ts("2024-05-01T10:00:00Z");
  EXPECT_EQ(
      json::to_json_text(e),
      R"({"id":"e1","connectionId":null,"connectionName":"Main","engine":"clickhouse","statement":"SELECT 1","status":"cancelled","errorMessage":"cancelled","rowCount":null,"durationMs":null,"executedAt":"2024-05-01T10:00:00Z"})");
  e.connection_id = "p1";
  e.status = HistoryStatus::Success;
  e.error_message.reset();
  e.row_count = -1;
  e.duration_ms = 12;
  EXPECT_EQ(
      json::to_json_text(e),
      R"({"id":"e1","connectionId":"p1","connectionName":"Main","engine":"clickhouse","statement":"SELECT 1","status":"success","errorMessage":null,"rowCount":-1,"durationMs":12,"executedAt":"2024-05-01T10:00:00Z"})");
}

TEST(Enumerations, Texts) {
  for (auto s : {HistoryStatus::Success, HistoryStatus::Error, HistoryStatus::Cancelled})
    EXPECT_EQ(read_history_status(Json(std::string(history_status_text(s)))).value(), s);
  for (auto e : {Environment::Local, Environment::Development, Environment::Staging,
                 Environment::Production})
    EXPECT_EQ(read_environment(Json(std::string(environment_text(e)))).value(), e);
  EXPECT_EQ(read_history_status(Json("done")).error(),
            "unknown variant `done`, expected one of `success`, `error`, `cancelled`");
  EXPECT_FALSE(read_ssl_mode(Json(1)).has_value());
}

}  // namespace
}  // namespace quorvane::metadata
