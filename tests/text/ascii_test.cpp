/*
 * Table tests for the ASCII helpers: case mapping must change only the letters A-Z and a-z,
 * iequals_ascii must give the same answer in both argument orders, and equals_ascii_lower must
 * not.
 */
#include "text/ascii.h"

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

TEST(Ascii, CaseMapping) {
  struct Case {
    std::string in;
    const char* lower;
    const char* upper;
  };
  // The punctuation row holds the characters just outside the letter ranges ('@' before 'A', '['
  // after 'Z', '`' before 'a', '{' after 'z'), so an off-by-one range check would alter one of
  // them.
  const Case cases[] = {
      {"", "", ""},
      {"Select_1 @Z", "select_1 @z", "SELECT_1 @Z"},
      {"[\\]^_`{|}~@", "[\\]^_`{|}~@", "[\\]^_`{|}~@"},
      // Only ASCII letters change: multi-byte characters and bytes above 0x7f stay as they are.
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\xa9"},
      {std::string("A\0b", 3), "a\0b", "A\0B"},
  };
  for (const auto& c : cases) {
    // The expected text is built with c.in.size() so that the embedded NUL in "A\0b" is compared
    // over all three bytes; a bare const char* would end at the NUL.
    EXPECT_EQ(to_ascii_lower(c.in), std::string(c.lower, c.in.size())) << c.in;
    EXPECT_EQ(to_ascii_upper(c.in), std::string(c.upper, c.in.size())) << c.in;
  }
}

TEST(Ascii, Equality) {
  struct Case {
    const char* a;
    const char* b;
    bool iequal;        // iequals_ascii(a, b)
    bool equals_lower;  // equals_ascii_lower(a, b)
  };
  // The rows "_" against 0x7f, "@" against "`" and "[" against "{" are pairs that differ only in
  // bit 0x20, so folding case by toggling that bit would wrongly call them equal.
  const Case cases[] = {
      {"", "", true, true},
      {"HELLO", "hello", true, true},
      {"hello", "HELLO", true, false},
      {"HeLLo", "hEllO", true, false},
      {"hello", "hell", false, false},
      {"_", "\x7f", false, false},
      {"@", "`", false, false},
      {"[", "{", false, false},
      {"\xc3\x89", "\xc3\xa9", false, false},
      {"a-b", "A-B", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals_ascii(c.a, c.b), c.iequal) << c.a << " ~ " << c.b;
    // Both argument orders are checked for iequals_ascii; equals_ascii_lower is checked only as
    // given, since "hello"/"HELLO" is false while "HELLO"/"hello" is true.
    EXPECT_EQ(iequals_ascii(c.b, c.a), c.iequal) << c.b << " ~ " << c.a;
    EXPECT_EQ(equals_ascii_lower(c.a, c.b), c.equals_lower) << c.a << " ~ " << c.b;
  }
}

}  // namespace
}  // namespace quorvane::text
