/*
 * Tests base64 encoding with and without padding, appending, decoding of both forms, and rejection
 * of malformed input.
 */
#include "text/base64.h"

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

TEST(Base64, Encode) {
  struct Case {
    std::string raw;
    const char* padded;
    const char* unpadded;
  };
  // The inputs grow one byte at a time, so each remainder of length mod 3 appears twice: one
  // leftover byte ends in "==", two end in "=". The last row covers the '+' and '/' characters of
  // the alphabet.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\0\xff\xfe\x3e\x3f", 5), "AP/+Pj8=", "AP/+Pj8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.padded) << c.padded;
    EXPECT_EQ(base64_encode(c.raw, Base64Padding::Unpadded), c.unpadded) << c.padded;
    // append_base64 must add its output after the existing "x:" rather than replace it.
    std::string appended = "x:";
    append_base64(appended, c.raw);
    EXPECT_EQ(appended, std::string("x:") + c.padded);
    EXPECT_EQ(base64_decode(c.padded), c.raw) << c.padded;
    EXPECT_EQ(base64_decode(c.unpadded), c.raw) << c.unpadded;
  }
}

TEST(Base64, DecodeRefuses) {
  // "Z" and "Zm9vY" have a length of 1 mod 4: one last character carries only 6 bits, too few for
  // a byte.
  const char* cases[] = {
      "aGV!bG8=",   // outside the alphabet
      "aGVs bG8",   // white space
      "aGVsb-8",    // the URL-safe alphabet
      "aGVsbG8=Z",  // a character after the padding
      "Z",          // a lone last character
      "Zm9vY",
  };
  for (const char* c : cases) EXPECT_FALSE(base64_decode(c).has_value()) << c;
}

}  // namespace
}  // namespace quorvane::text
