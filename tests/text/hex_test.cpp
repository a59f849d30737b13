/*
 * Tests hex encoding in both letter cases, and hex_digit_value, which gives -1 for anything that
 * is not a hex digit.
 */
#include "text/hex.h"

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

TEST(Hex, Encode) {
  struct Case {
    std::string bytes;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {std::string("\0", 1), "00", "00"},
      {"\x01\x7f\x80\xff", "017f80ff", "017F80FF"},
      {"\xab\xcd\xef", "abcdef", "ABCDEF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(c.bytes, HexCase::Lower), c.lower);
    EXPECT_EQ(hex_encode(c.bytes, HexCase::Upper), c.upper);
  }
}

TEST(Hex, DigitValue) {
  struct Case {
    char c;
    int value;
  };
  // '/' and ':' border '0'-'9', '@' and 'G' border 'A'-'F', and '`' and 'g' border 'a'-'f'. '\xff'
  // is negative wherever char is signed.
  const Case cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},  {'A', 10},
                        {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1},  {':', -1},
                        {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1}};
  for (const auto& c : cases) EXPECT_EQ(hex_digit_value(c.c), c.value) << c.c;
}

}  // namespace
}  // namespace quorvane::text
