/*
 * Tests percent_encode, in both hex cases, against form_encode. The two differ: form_encode
 * encodes '~', keeps '*', and writes a space as '+' rather than %20.
 */
#include "text/percent.h"

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

TEST(Percent, Encode) {
  struct Case {
    std::string in;
    const char* upper;
    const char* lower;
    const char* form;
  };
  // Only letters, digits and "-._" pass unchanged through both encoders; every other byte,
  // including NUL and each byte of a multi-byte sequence, becomes %XX.
  const Case cases[] = {
      {"", "", "", ""},
      {"AZaz09-._", "AZaz09-._", "AZaz09-._", "AZaz09-._"},
      {"~", "~", "~", "%7E"},
      {"*", "%2A", "%2a", "*"},
      {"a b", "a%20b", "a%20b", "a+b"},
      {"+", "%2B", "%2b", "%2B"},
      {"p@ss:w/rd?#%&=", "p%40ss%3Aw%2Frd%3F%23%25%26%3D", "p%40ss%3aw%2frd%3f%23%25%26%3d",
       "p%40ss%3Aw%2Frd%3F%23%25%26%3D"},
      {"\xc3\xa9", "%C3%A9", "%c3%a9", "%C3%A9"},
      {std::string("\0\n\x7f", 3), "%00%0A%7F", "%00%0a%7f", "%00%0A%7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.in), c.upper) << c.in;
    EXPECT_EQ(percent_encode(c.in, HexCase::Lower), c.lower) << c.in;
    EXPECT_EQ(form_encode(c.in), c.form) << c.in;
  }
}

TEST(Percent, Decode) {
  struct Case {
    const char* in;
    std::string out;
  };
  // percent_decode keeps malformed escapes as they are ("100%", "%4", "%zz") and does not turn '+'
  // into a space. In "%%41" the first '%' is followed by "%4", which is not a valid escape, so it
  // stays and "%41" becomes "A".
  const Case cases[] = {
      {"", ""},
      {"plain+text", "plain+text"},
      {"p%40ss%3aw%2Frd", "p@ss:w/rd"},
      {"%C3%A9%c3%a9", "\xc3\xa9\xc3\xa9"},
      {"%00%ff", std::string("\0\xff", 2)},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%41", "A"},
      {"%zz%4g%%41", "%zz%4g%A"},
      {"%2541", "%41"},  // decoded once
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvane::text
