#include "json/json_out.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane::json {
namespace {

TEST(JsonOut, Strings) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01", R"("\n\t\u0001")"},
      {"é€😀", "\"é€😀\""},
      {std::string("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\""},          // invalid byte
      {std::string("\xC3"), "\"\xEF\xBF\xBD\""},                     // truncated sequence
      {std::string("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {std::string("\xC0\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},     // overlong
      {std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const auto& [in, out] : cases) {
    JsonOut w;
    w.string(in);
    EXPECT_EQ(w.take(), out);
  }
}

TEST(JsonOut, Numbers) {
  const std::pair<double, std::string> floats[] = {
      {0.1, "0.1"},
      {-0.0, "-0"},
      {1e300, "1e+300"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {3.0, "3"},
  };
  for (const auto& [in, out] : floats) {
    JsonOut w;
    w.floating(in);
    EXPECT_EQ(w.take(), out);
    if (out != "null") {
      EXPECT_NO_THROW({ auto parsed = Json::parse(out); });
    }
  }
  JsonOut w;
  w.begin_array();
  w.integer(std::numeric_limits<int64_t>::min());
  w.unsigned_integer(std::numeric_limits<uint64_t>::max());
  w.end_array();
  EXPECT_EQ(w.take(), "[-9223372036854775808,18446744073709551615]");
}

TEST(JsonOut, NestingAndSeparators) {
  JsonOut w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.null();
  w.boolean(true);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("b");
  w.value(Json::parse(R"({"z":1,"a":[2]})"));
  w.end_object();
  EXPECT_EQ(w.take(), R"({"a":[null,true,{}],"b":{"z":1,"a":[2]}})");
}

}  // namespace
}  // namespace quorvane::json
