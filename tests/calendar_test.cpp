/*
 * Checks the conversions between calendar fields and seconds counted from 1970-01-01 00:00:00 UTC,
 * in both directions. The forward conversion is first held to literal second counts; a second
 * table then sends out-of-range fields through it and back and compares the normalised date. The
 * last test gives the backward conversion negative counts and the largest one directly. Years run
 * on through 0 and below, under the Gregorian leap rule.
 */
#include "base/calendar.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/civil_time_printer.h"

namespace {

// Fields left out mean midnight, and the closing 0 is the nanoseconds, so whole-second results
// compare equal.
CivilTime civil(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  return CivilTime{year, month, day, hour, minute, second, 0};
}

TEST(SecondsFromCivil, FixedInstants) {
  struct Case {
    const char* name;
    int64_t year, month, day, hour, minute, second;
    int64_t expected;
  };
  // The rows below year 1 build on one another: year 0 starts 366 days before -62135596800, at
  // -62167219200, and year -1 starts 365 days before that.
  const Case cases[] = {
      {"epoch", 1970, 1, 1, 0, 0, 0, 0},
      {"a second before the epoch", 1969, 12, 31, 23, 59, 59, -1},
      {"2023-05-01 23:59:59", 2023, 5, 1, 23, 59, 59, 1682985599},
      {"year 1, the zero time", 1, 1, 1, 0, 0, 0, -62135596800},
      {"year 0 is a leap year", 0, 1, 1, 0, 0, 0, -62135596800 - 366 * int64_t{86400}},
      {"year -1", -1, 1, 1, 0, 0, 0, -62167219200 - 365 * int64_t{86400}},
      {"last second of 9999", 9999, 12, 31, 23, 59, 59, 253402300799},
      {"first second of 10000", 10000, 1, 1, 0, 0, 0, 253402300800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secondsFromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second), c.expected);
  }
}

TEST(SecondsFromCivil, NormalisesOutOfRangeFields) {
  struct Case {
    const char* name;
    int64_t year, month, day, hour, minute, second;
    CivilTime expected;
  };
  // Months carry in twelves counted from January: month 99 is 98 months on, 8 years and 2 months,
  // so March 2031. Days then run on from that month: day 99 of January less 31, 28 and 31 is 9
  // April. An all-zero date takes both steps back, to December of year -1 and then to the day
  // before it, 30 November.
  const Case cases[] = {
      {"month 0 is December before", 2023, 0, 15, 0, 0, 0, civil(2022, 12, 15)},
      {"month 13 is January after", 2023, 13, 1, 0, 0, 0, civil(2024, 1, 1)},
      {"month 99", 2023, 99, 1, 0, 0, 0, civil(2031, 3, 1)},
      {"month -1", 2023, -1, 1, 0, 0, 0, civil(2022, 11, 1)},
      {"month -12", 2023, -12, 1, 0, 0, 0, civil(2021, 12, 1)},
      {"day 0 is the last day before", 2023, 1, 0, 0, 0, 0, civil(2022, 12, 31)},
      {"day 0 of March, common year", 2023, 3, 0, 0, 0, 0, civil(2023, 2, 28)},
      {"day 0 of March, leap year", 2024, 3, 0, 0, 0, 0, civil(2024, 2, 29)},
      {"day 31 of February", 2023, 2, 31, 0, 0, 0, civil(2023, 3, 3)},
      {"day 99", 2023, 1, 99, 0, 0, 0, civil(2023, 4, 9)},
      // The month carries before the day is counted: 14/2023 is February
      // 2024, which has a 29th; counting the day in February 2023 first would
      // give 1 March.
      {"month carries before the day", 2023, 14, 29, 0, 0, 0, civil(2024, 2, 29)},
      {"month 13 day 0", 2023, 13, 0, 0, 0, 0, civil(2023, 12, 31)},
      {"all zero placeholder", 0, 0, 0, 0, 0, 0, civil(-1, 11, 30)},
      {"hour 24", 2023, 5, 31, 24, 0, 0, civil(2023, 6, 1)},
      {"hour 99 into the next year", 2023, 12, 31, 99, 0, 0, civil(2024, 1, 4, 3)},
      {"second 60 into the next year", 2023, 12, 31, 23, 59, 60, civil(2024, 1, 1)},
      {"minute and second 99", 2023, 5, 1, 0, 99, 99, civil(2023, 5, 1, 1, 40, 39)},
      {"29 February 2100 is 1 March", 2100, 2, 29, 0, 0, 0, civil(2100, 3, 1)},
      {"29 February 2000", 2000, 2, 29, 0, 0, 0, civil(2000, 2, 29)},
      {"29 February of year -1 is 1 March", -1, 2, 29, 0, 0, 0, civil(-1, 3, 1)},
      {"29 February of year -4", -4, 2, 29, 0, 0, 0, civil(-4, 2, 29)},
      {"29 February of year -100", -100, 2, 29, 0, 0, 0, civil(-100, 3, 1)},
      {"29 February of year -400", -400, 2, 29, 0, 0, 0, civil(-400, 2, 29)},
      {"9999 rolls into 10000", 9999, 12, 31, 23, 59, 60, civil(10000, 1, 1)},
      {"29 February 10000", 10000, 2, 29, 0, 0, 0, civil(10000, 2, 29)},
      {"a far year", 229977, 12, 31, 23, 59, 59, civil(229977, 12, 31, 23, 59, 59)},
      {"a far negative year", -229977, 1, 1, 0, 0, 0, civil(-229977, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The offset of 0 keeps the way back in the same zone, so a difference can only come from the
    // normalising or the calendar arithmetic.
    EXPECT_EQ(civilFromSeconds(secondsFromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second), 0),
              c.expected);
  }
}

// Days must be rounded down, not towards zero: -86401 is day -2 plus 86399 seconds, hence 23:59:59
// on 30 December.
TEST(CivilFromSeconds, DaysAndTimesBeforeTheEpoch) {
  EXPECT_EQ(civilFromSeconds(-1, 0), civil(1969, 12, 31, 23, 59, 59));
  EXPECT_EQ(civilFromSeconds(-86400, 0), civil(1969, 12, 31));
  EXPECT_EQ(civilFromSeconds(-86401, 0), civil(1969, 12, 30, 23, 59, 59));
  // The sum of the extremes does not overflow.
  EXPECT_EQ(civilFromSeconds(INT64_MAX, 1).second, 8);
}

}  // namespace
