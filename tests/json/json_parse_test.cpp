#include "json/json_parse.h"

#include <gtest/gtest.h>

#include "json/json_read.h"

namespace quorvane::json {
namespace {

TEST(ParseJsonText, Failures) {
  using K = ParseFailure::Kind;
  std::string deep_ok, deep_bad;
  for (int i = 0; i < 256; ++i) deep_ok += "[";
  deep_ok += std::string(256, ']');
  for (int i = 0; i < 257; ++i) deep_bad += "[";
  deep_bad += std::string(257, ']');
  struct Case {
    const char* name;
    std::string text;
    std::optional<K> kind;
    std::string message;
  } cases[] = {
      {"invalid byte in a string", "{\"a\":\"x\xff\"}", K::InvalidUtf8,
       "The arguments are not valid UTF-8."},
      {"invalid byte outside strings", "{\xc3}", K::InvalidUtf8,
       "The arguments are not valid UTF-8."},
      {"256 levels", deep_ok, std::nullopt, ""},
      {"257 levels", deep_bad, K::TooDeep, "The arguments nest deeper than 256 levels."},
      {"syntax", "{\"a\":}", K::Syntax, "The arguments are not valid JSON (at byte 6)."},
      {"trailing text", "{} x", K::Syntax, "The arguments are not valid JSON (at byte 4)."},
      {"lone surrogate escape", R"({"a":"\ud800"})", K::Syntax, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_json_text(c.text);
    if (!c.kind) {
      EXPECT_TRUE(r.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, *c.kind) << c.name;
    if (!c.message.empty()) EXPECT_EQ(arguments_failure_text(r.error()), c.message) << c.name;
  }
}

TEST(ParseJsonText, KeepsWhatJsonParseLoses) {
  auto v = parse_json_text(R"({"a":1,"b":[18446744073709551616,-9223372036854775809,1.5],"a":2})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 3u);  // the repeated key stays a member of its own
  auto it = v->begin();
  EXPECT_EQ(it.key(), "a");
  EXPECT_EQ((++it).key(), "b");
  EXPECT_EQ((++it).key(), "a");
  const Json& b = (*v)["b"];
  EXPECT_EQ(big_integer_digits(b[0]), "18446744073709551616");
  EXPECT_EQ(big_integer_digits(b[1]), "-9223372036854775809");
  EXPECT_EQ(b[2], 1.5);
  EXPECT_EQ(describe_value(b[0]), "integer `18446744073709551616`");
  EXPECT_EQ(read_u64(b[0]).error(), "invalid value: integer `18446744073709551616`, expected u64");
  EXPECT_EQ(read_i64(b[1]).error(), "invalid value: integer `-9223372036854775809`, expected i64");
}

// Appending members instead of looking each up: a quadratic reader would not finish here.
TEST(ParseJsonText, ManyMembers) {
  std::string text = "{";
  for (int i = 0; i < 300000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  text += "}";
  auto v = parse_json_text(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 300000u);
}

TEST(JsonReaders, QuotedInputIsCutAndSecretsHidden) {
  const Json long_text(std::string(10 * 1024 * 1024, 'x'));
  const std::string reason = invalid_type(long_text, "u32");
  EXPECT_EQ(reason, "invalid type: string \"" + std::string(200, 'x') + "\u2026\", expected u32");
  {
    ValuesHidden hidden;
    EXPECT_EQ(invalid_type(Json("S3cretPw!"), "u32"), "invalid type: string, expected u32");
    EXPECT_EQ(read_u32(Json(-1)).error(), "invalid value: integer, expected u32");
    EXPECT_EQ(unknown_variant("S3cret", {"a", "b"}), "unknown variant, expected `a` or `b`");
  }
  EXPECT_EQ(invalid_type(Json(5), "a string"), "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace quorvane::json
