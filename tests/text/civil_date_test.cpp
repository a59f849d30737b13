/*
 * Checks that days_from_civil and civil_from_days are inverse, counting days from 1970-01-01. It
 * uses fixed anchors and walks every day of the 400 years from 1600.
 */
#include "text/civil_date.h"

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

TEST(CivilDate, BothWays) {
  struct Case {
    CivilDate date;
    int64_t days;
  };
  // Year 0 is 1 BC and negative years come before it. 0-02-29 lies 31 + 28 = 59 days after
  // 0-01-01, so -719528 + 59 = -719469. The rows 1600, 2000 and 2400 each step 146097 days, the
  // length of 400 Gregorian years.
  const Case cases[] = {
      {{1970, 1, 1}, 0},
      {{1969, 12, 31}, -1},
      {{2000, 2, 29}, 11016},
      {{2000, 3, 1}, 11017},
      {{1900, 3, 1}, -25508},
      {{2024, 12, 31}, 20088},
      {{0, 1, 1}, -719528},
      {{0, 2, 29}, -719469},  // 1 BC was a leap year
      {{-1, 12, 31}, -719529},
      {{-4713, 11, 24}, -2440588},
      {{9999, 12, 31}, 2932896},
      {{2400, 3, 1}, 11017 + 146097},  // a cycle of 400 years later
      {{1600, 3, 1}, 11017 - 146097},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
    const CivilDate back = civil_from_days(c.days);
    EXPECT_EQ(back.year, c.date.year) << c.days;
    EXPECT_EQ(back.month, c.date.month) << c.days;
    EXPECT_EQ(back.day, c.date.day) << c.days;
  }
}

TEST(CivilDate, EveryDayOfFourCenturiesRoundTrips) {
  // Only the starting count comes from the function; after that the count rises by one per
  // calendar day, so each date must be exactly one day after the one before it. Within 1600 to
  // 1999, the year 1600 is a leap century and 1700, 1800 and 1900 are not.
  int64_t days = days_from_civil(1600, 1, 1);
  for (int64_t y = 1600; y < 2000; ++y) {
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const int64_t lengths[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int64_t m = 1; m <= 12; ++m) {
      // ASSERT stops at the first wrong day rather than reporting thousands of later ones.
      for (int64_t d = 1; d <= lengths[m - 1]; ++d, ++days) {
        ASSERT_EQ(days_from_civil(y, m, d), days) << y << "-" << m << "-" << d;
        const CivilDate c = civil_from_days(days);
        ASSERT_TRUE(c.year == y && c.month == m && c.day == d) << y << "-" << m << "-" << d;
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::text
