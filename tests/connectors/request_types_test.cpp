#include "connectors/request_types.h"

#include <gtest/gtest.h>

namespace quorvane::connectors {
namespace {

TEST(EngineKind, RoundTripAndRejections) {
  for (int i = 0; i < 6; ++i) {
    auto k = static_cast<EngineKind>(i);
    auto back = read_engine_kind(Json(std::string(engine_kind_text(k))));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, k);
  }
  EXPECT_EQ(engine_kind_text(EngineKind::MongoDb), "mongodb");
  for (const char* bad : {R"("Postgres")", R"("postgresql")", R"(" mysql")", R"("")", "1", "true",
                          "null", R"(["sqlite"])"}) {
    EXPECT_FALSE(read_engine_kind(Json::parse(bad)).has_value()) << bad;
  }
  EXPECT_EQ(read_engine_kind(Json("Postgres")).error(),
            "unknown variant `Postgres`, expected one of `postgres`, `mysql`, `sqlite`, `redis`, "
            "`mongodb`, `clickhouse`");
}

TEST(FetchOptions, Reading) {
  struct Case {
    const char* json;
    std::optional<FetchOptions> expected;  // nullopt = rejected
    const char* error = nullptr;
  };
  const FetchOptions page100{100, 0, std::nullopt, std::nullopt};
  const Case cases[] = {
      {R"({"limit":100,"offset":0})", page100},
      {R"({"limit":100,"offset":0,"sort":null,"filter":null})", page100},
      {R"({"offset":0,"limit":100,"extra":{"x":1}})", page100},
      {R"({"limit":100})", std::nullopt, "missing field `offset`"},
      {R"({"offset":1})", std::nullopt, "missing field `limit`"},
      {R"({})", std::nullopt, "missing field `limit`"},
      {R"({"limit":-1,"offset":0})", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {R"({"limit":4294967296,"offset":0})", std::nullopt},
      {R"({"limit":1.5,"offset":0})", std::nullopt},
      {R"({"limit":"5","offset":0})", std::nullopt},
      {R"({"limit":4294967295,"offset":4294967295})",
       FetchOptions{4294967295u, 4294967295u, std::nullopt, std::nullopt}},
      {R"([50,100,null,null])", FetchOptions{50, 100, std::nullopt, std::nullopt}},
      {R"([50,100])", std::nullopt},
      {R"([50,100,null,null,null])", std::nullopt},
      {R"({"limit":1,"offset":0,"sort":{"column":"a"}})", std::nullopt,
       "missing field `direction`"},
      {R"({"limit":1,"offset":0,"sort":{"direction":"asc"}})", std::nullopt,
       "missing field `column`"},
      {R"({"limit":1,"offset":0,"sort":{"column":"a","direction":"DESC"}})", std::nullopt},
      {R"({"limit":1,"offset":0,"sort":["a","desc"]})",
       FetchOptions{1, 0, SortSpec{"a", SortDirection::Desc}, std::nullopt}},
      {R"({"limit":1,"offset":0,"sort":{"column":"a","direction":"asc","x":0}})",
       FetchOptions{1, 0, SortSpec{"a", SortDirection::Asc}, std::nullopt}},
      {R"({"limit":1,"offset":0,"sort":"a"})", std::nullopt},
      {R"({"limit":1,"offset":0,"filter":"  "})", FetchOptions{1, 0, std::nullopt, "  "}},
      {R"({"limit":1,"offset":0,"filter":5})", std::nullopt},
      {R"("x")", std::nullopt},
      // first error in key order wins
      {R"({"limit":"x","offset":-1})", std::nullopt, "invalid type: string \"x\", expected u32"},
  };
  for (const auto& c : cases) {
    auto got = read_fetch_options(Json::parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      if (c.error) {
        EXPECT_EQ(got.error(), c.error) << c.json;
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::connectors

namespace quorvane::connectors {
namespace {

TEST(FetchOptions, ValuesBuiltInCode) {
  // Non-negative numbers built in code are signed JSON integers; they read like parsed ones.
  Json built = {{"limit", 500}, {"offset", 0}};
  auto got = read_fetch_options(built);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->limit, 500u);
  EXPECT_FALSE(read_fetch_options(Json{{"limit", -1}, {"offset", 0}}).has_value());
  EXPECT_FALSE(read_fetch_options(Json{{"limit", int64_t(1) << 40}, {"offset", 0}}).has_value());
}

}  // namespace
}  // namespace quorvane::connectors
