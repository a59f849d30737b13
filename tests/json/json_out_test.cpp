#include "json/json_out.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace quorvane::json {
namespace {

TEST(JsonOut, Strings) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01", R"("\n\t\u0001")"},
      {"é€😀", "\"é€😀\""},
      {std::string("a\xff"
                   "b"),
       "\"a\xEF\xBF\xBD"
       "b\""},                                    // invalid byte
      {std::string("\xC3"), "\"\xEF\xBF\xBD\""},  // truncated sequence
      {std::string("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {std::string("\xC0\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const auto& [in, out] : cases) {
    JsonOut w;
    w.string(in);
    EXPECT_EQ(w.take(), out);
    // The same wherever it is written, and wherever in a long text a byte to escape stands.
    for (const size_t before : {0, 15, 16, 17, 40}) {
      const std::string pad(before, 'x');
      std::string raw(6 * (in.size() + before) + 2, '\0');
      RawText cursor{raw.data()};
      write_json_string(cursor, pad + in + pad);
      raw.resize(static_cast<size_t>(cursor.p - raw.data()));
      EXPECT_EQ(raw, "\"" + pad + out.substr(1, out.size() - 2) + pad + "\"");
    }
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

// Random documents of every writer call, texts of random bytes (invalid UTF-8, controls,
// quotes): the output must always read back, as the value written with its texts repaired.
TEST(JsonOut, RandomDocumentsReadBack) {
  std::mt19937_64 rng(14);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  auto bytes = [&] {
    static constexpr char kAlphabet[] =
        "ab\"\\\n\x01\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xed\xa0";
    std::string s;
    for (int i = pick(12); i > 0; --i) s.push_back(kAlphabet[pick(sizeof kAlphabet - 1)]);
    return s;
  };
  std::function<Json(JsonOut&, int)> write = [&](JsonOut& w, int depth) -> Json {
    switch (depth > 3 ? pick(6) : pick(8)) {
      case 0:
        w.null();
        return nullptr;
      case 1: {
        const bool b = pick(2) == 1;
        w.boolean(b);
        return b;
      }
      case 2: {
        const auto v = static_cast<int64_t>(rng());
        w.integer(v);
        return v;
      }
      case 3: {
        const uint64_t v = rng();
        w.unsigned_integer(v);
        return v;
      }
      case 4: {
        const double v = std::ldexp(static_cast<double>(rng() % 1000000) - 500000, pick(80) - 40);
        w.floating(v);
        return v;
      }
      case 5: {
        const std::string s = bytes();
        w.string(s);
        return to_valid_utf8(s);
      }
      case 6: {
        Json a = Json::array();
        w.begin_array();
        for (int i = pick(4); i > 0; --i) a.push_back(write(w, depth + 1));
        w.end_array();
        return a;
      }
      default: {
        Json o = Json::object();
        w.begin_object();
        for (int i = pick(4); i > 0; --i) {
          const std::string k = to_valid_utf8(bytes()) + std::to_string(i);
          w.key(k);
          o[k] = write(w, depth + 1);
        }
        w.end_object();
        return o;
      }
    }
  };
  for (int round = 0; round < 500; ++round) {
    JsonOut w;
    const Json expected = write(w, 0);
    const std::string text = w.take();
    ASSERT_TRUE(Json::accept(text)) << text;
    EXPECT_EQ(Json::parse(text), expected) << text;
  }
}

}  // namespace
}  // namespace quorvane::json
