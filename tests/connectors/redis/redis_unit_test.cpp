#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "connectors/redis/redis_connector.h"
#include "connectors/redis/redis_value.h"
#include "sql/sql_util.h"

namespace quorvane::connectors::redis {
namespace {

using V = RedisValue;

TEST(RedisUrl, BuildConnectionUrl) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> user, password;
    std::string out;
  };
  const Case cases[] = {
      {"user and password", "redis://h:6379/2", "qv", "pw", "redis://qv:pw@h:6379/2"},
      {"no user", "redis://h:6379/2", std::nullopt, "pw", "redis://:pw@h:6379/2"},
      {"empty user", "redis://h:6379", "", "pw", "redis://:pw@h:6379"},
      {"@ : / in the password", "redis://h:1", "u", "a@b:c/d", "redis://u:a%40b%3Ac%2Fd@h:1"},
      {"unreserved kept, space and utf-8 encoded", "redis://h", "a-b._~", "x y\xc3\xa9",
       "redis://a-b._~:x%20y%C3%A9@h"},
      {"empty password", "redis://h:1", "u", "", "redis://h:1"},
      {"no password: user unused", "redis://h:1", "u", std::nullopt, "redis://h:1"},
      {"no ://", "h:6379", "u", "pw", "h:6379"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_connection_url(c.url, c.user, c.password), c.out) << c.name;
}

TEST(RedisUrl, ParseEndpoint) {
  auto e = parse_redis_url("redis://qv:p%40ss@127.0.0.1:7001/5");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->host, "127.0.0.1");
  EXPECT_EQ(e->port, 7001);
  EXPECT_EQ(e->username, "qv");
  EXPECT_EQ(e->password, "p@ss");
  EXPECT_EQ(e->database, 5);
  auto v6 = parse_redis_url("redis://[::1]");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 6379);
  EXPECT_EQ(v6->database, 0);
}

// A rediss:// URL is refused before any socket exists; no error text holds the credentials.
TEST(RedisUrl, TlsSchemeRefusedAndErrorsHoldNoCredentials) {
  struct Case {
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {"rediss://qv:secret@127.0.0.1:6380/0", kTlsUnsupported},
      {"redis://qv:secret@127.0.0.1:6379/x", "invalid database number in the Redis URL: x"},
      {"redis://qv:secret@h1:1,h2:2", "invalid Redis URL"},
      {"http://qv:secret@h:1", "unsupported Redis URL scheme: http"},
  };
  for (const auto& c : cases) {
    auto e = parse_redis_url(c.url);
    ASSERT_FALSE(e) << c.url;
    EXPECT_EQ(e.error().kind(), ConnectorError::Kind::Connection) << c.url;
    EXPECT_EQ(e.error().text(), c.text) << c.url;
    EXPECT_EQ(e.error().text().find("secret"), std::string::npos) << c.url;
  }
}

TEST(RedisTokenizer, Messages) {
  EXPECT_EQ(tokenize_redis_command(R"(GET "a;b)").error(),
            R"(unterminated quote in command: GET "a;b)");
  EXPECT_EQ(tokenize_redis_command("GET it's").error(), "unterminated quote in command: GET it's");
  EXPECT_EQ(tokenize_redis_command("\xc2\xa0").error(), "empty command: \xc2\xa0");
  EXPECT_EQ(*tokenize_redis_command(R"(SET k "")"), (std::vector<std::string>{"SET", "k", ""}));
}

TEST(RedisValues, Cells) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    RedisValue in;
    CellValue cell;
  };
  const Case cases[] = {
      {"nil", V::nil(), CellValue::null()},
      {"integer", V::of_int(-7), CellValue::integer(-7)},
      {"utf-8 bulk", V::bulk("h\xc3\xa9"), CellValue::text("h\xc3\xa9")},
      {"binary bulk", V::bulk(std::string("\xff\x00", 2)),
       CellValue::bytes(std::string("\xff\x00", 2))},
      {"empty bulk", V::bulk(""), CellValue::text("")},
      {"status", V::status("QUEUED"), CellValue::text("QUEUED")},
      {"okay", V::okay(), CellValue::text("OK")},
      {"double", V::of_double(1.5), CellValue::floating(1.5)},
      {"infinite double", V::of_double(inf), CellValue::floating(inf)},
      {"boolean", V::of_bool(true), CellValue::boolean(true)},
      {"verbatim", V::verbatim("text"), CellValue::text("text")},
      {"big number", V::big_number("-123456789012345678901234567890"),
       CellValue::text("-123456789012345678901234567890")},
      {"nested array with binary",
       V::array({V::of_int(1), V::array({V::bulk("\xff")}), V::of_double(inf)}),
       CellValue::json(Json::parse(R"([1,["/w=="],null])"))},
      {"set", V::set({V::bulk("a")}), CellValue::json(Json::parse(R"(["a"])"))},
      {"map with integer, nil and array keys",
       V::map({{V::of_int(7), V::bulk("x")},
               {V::nil(), V::of_bool(false)},
               {V::array({V::of_int(1), V::of_int(2)}), V::okay()}}),
       CellValue::json(Json::parse(R"({"7":"x","null":false,"[1,2]":"OK"})"))},
      {"map with repeated key",
       V::map({{V::bulk("a"), V::of_int(1)},
               {V::bulk("b"), V::of_int(2)},
               {V::bulk("a"), V::of_int(3)}}),
       CellValue::json(Json::parse(R"({"a":3,"b":2})"))},
      {"attribute", V::attribute(V::of_int(1), {{V::bulk("ttl"), V::of_int(5)}}),
       CellValue::json(Json::parse(R"({"data":1,"attributes":{"ttl":5}})"))},
      {"push", V::push("message", {V::bulk("ch"), V::bulk("hi")}),
       CellValue::json(Json::parse(R"({"kind":"message","data":["ch","hi"]})"))},
  };
  for (const auto& c : cases) EXPECT_EQ(redis_value_to_cell(c.in), c.cell) << c.name;
  // Key order is part of the JSON text.
  EXPECT_EQ(redis_value_to_cell(V::attribute(V::nil(), {})).as_json().dump(),
            R"({"data":null,"attributes":{}})");
}

TEST(RedisValues, ErrorsInsideReplies) {
  EXPECT_EQ(first_error(V::array({V::of_int(1), V::array({V::error("ERR inner")})})), "ERR inner");
  EXPECT_EQ(first_error(V::map({{V::bulk("k"), V::error("ERR v")}})), "ERR v");
  EXPECT_EQ(first_error(V::array({V::bulk("x")})), std::nullopt);
}

TEST(RedisValues, QueryResult) {
  struct Case {
    const char* name;
    RedisValue in;
    bool mutating;
    size_t rows;
    std::optional<uint64_t> affected;
  };
  const Case cases[] = {
      {"mutating integer", V::of_int(2), true, 1, 2},
      {"mutating negative integer", V::of_int(-3), true, 1, 0},
      {"reading integer", V::of_int(5), false, 1, std::nullopt},
      {"mutating okay", V::okay(), true, 1, std::nullopt},
      {"array spread", V::array({V::bulk("a"), V::bulk("b"), V::nil()}), false, 3, std::nullopt},
      {"set spread", V::set({V::bulk("a")}), false, 1, std::nullopt},
      {"empty array", V::array({}), false, 0, std::nullopt},
      {"map one row", V::map({{V::bulk("a"), V::of_int(1)}}), false, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = value_to_query_result(c.in, c.mutating, 4);
    ASSERT_EQ(r.columns.size(), 1u) << c.name;
    EXPECT_EQ(r.columns[0].name, "result");
    EXPECT_EQ(r.columns[0].data_type, "reply");
    EXPECT_EQ(r.rows.size(), c.rows) << c.name;
    EXPECT_EQ(r.row_count, c.rows) << c.name;
    EXPECT_EQ(r.rows_affected, c.affected) << c.name;
    EXPECT_EQ(r.duration_ms, 4u);
    EXPECT_FALSE(r.truncated);
  }
}

TEST(RedisValues, Scores) {
  struct Case {
    const char* in;
    std::optional<double> number;  // nullopt: stays text
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"1.5", 1.5},         {"-2", -2},         {"+3e2", 300},          {".5", 0.5},
      {"inf", inf},         {"-INF", -inf},     {"Infinity", inf},      {"abc", std::nullopt},
      {"1e", std::nullopt}, {"", std::nullopt}, {"1.5x", std::nullopt}, {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto cell = score_to_cell(c.in);
    if (c.number) {
      ASSERT_EQ(cell.kind(), CellValue::Kind::Float) << c.in;
      EXPECT_EQ(cell.as_float(), *c.number) << c.in;
    } else {
      EXPECT_EQ(cell, CellValue::text(c.in)) << c.in;
    }
  }
  auto nan = score_to_cell("NaN");
  ASSERT_EQ(nan.kind(), CellValue::Kind::Float);
  EXPECT_TRUE(std::isnan(nan.as_float()));
}

}  // namespace
}  // namespace quorvane::connectors::redis
