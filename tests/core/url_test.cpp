#include "core/url.h"

#include <gtest/gtest.h>

namespace quorvane::core {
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

TEST(Url, SerializeRoundTrips) {
  const char* cases[] = {
      "redis://qv:p%40ss@127.0.0.1:6379/2",
      "redis://:pw@host/0",
      "redis://host",
      "redis://[::1]:7000/1?x=y#f",
      "http://example.com/",
      "mongodb://u@h1:27017/db?authSource=admin",
  };
  for (const char* text : cases) {
    auto url = parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(serialize_url(*url), text);
    EXPECT_EQ(parse_url(serialize_url(*url))->host, url->host) << text;
  }
}

TEST(Url, SerializeMasked) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"redis://qv:secret@127.0.0.1:6379/2", "redis://***:***@127.0.0.1:6379/2"},
      {"redis://:secret@h:1", "redis://***:***@h:1"},
      {"redis://qv@h:1", "redis://qv@h:1"},
      {"redis://h:1/0", "redis://h:1/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_url_masked(*parse_url(c.in)), c.out) << c.in;
}

TEST(Url, WhereTheUserInformationEnds) {
  struct Case {
    const char* in;
    std::optional<std::string> userinfo;  // nullopt: none
    bool ambiguous;
  };
  const Case cases[] = {
      {"redis://u:p@h:1/0", "u:p", false},
      {"postgresql://qv:S3c@retPw!@127.0.0.1/db", "qv:S3c@retPw!", false},
      {"redis://h:1/0", std::nullopt, false},
      {"mongodb://h/db?appName=me@corp", std::nullopt, false},
      {"mongodb://u:p@h/db?authSource=a@b", "u:p", false},
      {"http:////u:p@h/", "u:p", false},
      // An "@" after an unencoded "/", "?" or "#" of the password.
      {"redis://qv:pa/ss@127.0.0.1:6379/0", std::nullopt, true},
      {"redis://qv:pa?ss@127.0.0.1:6379", std::nullopt, true},
      {"redis://qv:pa#ss@127.0.0.1:6379", std::nullopt, true},
      {"redis://u:p@h/0@x", "u:p", true},
  };
  for (const auto& c : cases) {
    const std::string_view text = c.in;
    auto loc = locate_userinfo(text);
    ASSERT_TRUE(loc.has_value()) << c.in;
    std::optional<std::string> userinfo;
    if (loc->at) userinfo = std::string(text.substr(loc->start, *loc->at - loc->start));
    EXPECT_EQ(userinfo, c.userinfo) << c.in;
    EXPECT_EQ(loc->ambiguous, c.ambiguous) << c.in;
    if (c.ambiguous) EXPECT_EQ(loc->last_at, text.rfind('@')) << c.in;
  }
  EXPECT_FALSE(locate_userinfo("no scheme").has_value());
  EXPECT_FALSE(locate_userinfo("mailto:me@x").has_value());
}

TEST(Url, WithHostPort) {
  auto url = parse_url("redis://u:p@db.example:6379/2");
  auto moved = with_host_port(*url, "127.0.0.1", 40001);
  ASSERT_TRUE(moved);
  EXPECT_EQ(serialize_url(*moved), "redis://u:p@127.0.0.1:40001/2");
  auto http = with_host_port(*parse_url("http://h:8123"), "127.0.0.1", 80);
  ASSERT_TRUE(http);
  EXPECT_EQ(serialize_url(*http), "http://127.0.0.1/");
  auto no_host = with_host_port(*parse_url("mailto:x"), "127.0.0.1", 1);
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().part, UrlRewriteError::Part::Port);
  EXPECT_EQ(no_host.error().text, "could not rewrite the tunneled URL's port");
  auto bad_host = with_host_port(*url, "a b", 1);
  ASSERT_FALSE(bad_host);
  EXPECT_EQ(bad_host.error().part, UrlRewriteError::Part::Host);
  EXPECT_EQ(bad_host.error().text, "could not rewrite the tunneled URL's host: invalid host");
}

}  // namespace
}  // namespace quorvane::core
