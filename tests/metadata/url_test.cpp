#include "metadata/url.h"

#include <gtest/gtest.h>

namespace quorvane::metadata {
namespace {

TEST(Url, Parts) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* user;
    std::optional<std::string> password;
    std::optional<std::string> host;
    std::optional<uint16_t> port;
    const char* path;
    std::optional<std::string> query;
  };
  const std::nullopt_t none = std::nullopt;
  const Case cases[] = {
      {"postgres://u:p@db:5433/shop?x=1#f", "postgres", "u", "p", "db", 5433, "/shop", "x=1"},
      {"Redis://:p@ss@Cache:6380/0", "redis", "", "p@ss", "Cache", 6380, "/0", none},
      {"HTTP://User@CH.Example:80", "http", "User", none, "ch.example", none, "", none},
      {"https://ch:443/x", "https", "", none, "ch", none, "/x", none},
      {"https:ch\\db", "https", "", none, "ch", none, "/db", none},
      {"mongodb://[::FFFF:0:1]:27017", "mongodb", "", none, "[::ffff:0.0.0.1]", 27017, "", none},
      {"redis://[::1]", "redis", "", none, "[::1]", none, "", none},
      {"redis://h:/x", "redis", "", none, "h", none, "/x", none},
      {"  postgres://db/\tx\n ", "postgres", "", none, "db", none, "/x", none},
      {"postgres:///shop", "postgres", "", none, none, none, "/shop", none},
      {"mailto:me@example.com", "mailto", "", none, none, none, "me@example.com", none},
      {"x://h\xc3\xa9", "x", "", none, "h%C3%A9", none, "", none},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    ASSERT_TRUE(url.has_value()) << c.in;
    EXPECT_EQ(url->scheme, c.scheme) << c.in;
    EXPECT_EQ(url->username, c.user) << c.in;
    EXPECT_EQ(url->password, c.password) << c.in;
    EXPECT_EQ(url->host, c.host) << c.in;
    EXPECT_EQ(url->port, c.port) << c.in;
    EXPECT_EQ(url->path, c.path) << c.in;
    EXPECT_EQ(url->query, c.query) << c.in;
  }
}

TEST(Url, Rejected) {
  const char* rejected[] = {
      "",
      "no scheme",
      "1http://x",
      "postgres://u:p@h1:5432,h2:5432/db",
      "postgres://db:70000/x",
      "postgres://db:12a/x",
      "postgres://u:se#cret@db/x",
      "postgres://u:p@/x",
      "postgres://:5432/x",
      "postgres://[::1/x",
      "postgres://[zz::1]/x",
      "postgres://h<x>/x",
      "http://",
      "http://h%25/x",
  };
  for (const char* in : rejected) EXPECT_FALSE(parse_url(in).has_value()) << in;
  // "db" reads as a scheme and "5432" as an opaque path: a URL, but one without a host.
  EXPECT_TRUE(parse_url("db:5432").has_value());
  EXPECT_FALSE(parse_url("db:5432")->host.has_value());
}

TEST(Url, Decoding) {
  EXPECT_EQ(percent_decode("a%20b%2fc%zz%4"), "a b/c%zz%4");
  EXPECT_EQ(percent_decode("%FF"), "\xef\xbf\xbd");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_decode("a=1&&b=x+y%26z&c&=v"),
            (Pairs{{"a", "1"}, {"b", "x y&z"}, {"c", ""}, {"", "v"}}));
  EXPECT_TRUE(starts_with_scheme_and_slashes("mongodb+srv://x"));
  EXPECT_FALSE(starts_with_scheme_and_slashes("mongodb:/x"));
  EXPECT_FALSE(starts_with_scheme_and_slashes("://x"));
}

}  // namespace
}  // namespace quorvane::metadata
