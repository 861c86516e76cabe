/*
 * Checks how an EXIF record becomes a capture time, and how that time yields a month folder and,
 * where it can, a file time. A capture time is a UTC instant in seconds and nanoseconds together
 * with its zone offset; the calendar reading and the folder add the offset, while the file time
 * ignores it. A record without a date leads to the zero time in year 1, which still has a folder
 * but sets no file time. Expected values are literals or come from secondsFromCivil.
 */
#include "capture/capture_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "support/civil_time_printer.h"

// Readable failure output.
static void PrintTo(const CaptureTime& t, std::ostream* os) {
  *os << "{" << t.seconds << " s, " << t.nanoseconds << " ns, zone " << t.offsetSeconds << "}";
}

namespace {

// An offset of 0 makes the reading plain UTC.
CivilTime civilUtc(int64_t seconds) {
  return civilInOwnZone(CaptureTime{seconds, 0, 0});
}

CivilTime civil(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  return CivilTime{year, month, day, hour, minute, second, 0};
}

// 1682956799 is 15:59:59 UTC on 1 May 2023. Eight hours ahead it reads 23:59:59 the same day, 16
// hours behind it reads 23:59:59 the day before; the nanoseconds pass through unchanged.
TEST(CivilInOwnZone, ReadsTheInstantShiftedByTheOffset) {
  EXPECT_EQ(civilInOwnZone(CaptureTime{1682956799, 5, 8 * 3600}),
            (CivilTime{2023, 5, 1, 23, 59, 59, 5}));
  EXPECT_EQ(civilInOwnZone(CaptureTime{1682956799, 0, -16 * 3600}), civil(2023, 4, 30, 23, 59, 59));
}

// The zero time is the start of year 1, not the epoch, and the test for it is exact: a single
// nanosecond more is an ordinary time.
TEST(ZeroCaptureTime, IsYearOneInUtc) {
  const CaptureTime zero = zeroCaptureTime();
  EXPECT_EQ(zero, (CaptureTime{-62135596800, 0, 0}));
  EXPECT_TRUE(isZeroCaptureTime(zero));
  EXPECT_FALSE(isZeroCaptureTime(CaptureTime{-62135596800, 1, 0}));
  EXPECT_FALSE(isZeroCaptureTime(CaptureTime{0, 0, 0}));
}

// A file time is given only if the whole instant, counted in nanoseconds, fits in an int64_t.
// Nanoseconds count forward from the second even before the epoch, and kMin / 1000000000 truncates
// towards zero to -9223372036, so the lowest second is one less: -9223372037 s plus 145224192 ns
// is exactly kMin.
TEST(FileTimeOf, KeepsTheCopyTimeOutsideTheNanosecondRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    CaptureTime captureTime;
    bool set;
  };
  const Case cases[] = {
      {"zero time", zeroCaptureTime(), false},
      {"1677-09-21T00:12:43.145224192Z is the first", {kMin / 1000000000 - 1, 145224192, 0}, true},
      {"a nanosecond earlier", {kMin / 1000000000 - 1, 145224191, 0}, false},
      {"a second earlier", {kMin / 1000000000 - 2, 145224192, 0}, false},
      {"2262-04-11T23:47:16.854775807Z is the last", {kMax / 1000000000, 854775807, 0}, true},
      {"a nanosecond later", {kMax / 1000000000, 854775808, 0}, false},
      {"a second later", {kMax / 1000000000 + 1, 0, 0}, false},
      {"far past", {kMin, 0, 0}, false},
      {"far future", {kMax, 999999999, 0}, false},
      {"epoch", {0, 0, 0}, true},
      {"before the epoch", {-1, 999999999, 3600}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<timespec> fileTime = fileTimeOf(c.captureTime);
    // Stops at a mismatch; past this point the optional may still be empty, for rows that keep the
    // copy's time.
    ASSERT_EQ(fileTime.has_value(), c.set);
    if (fileTime) {
      // The seconds are compared unshifted: the row with offset 3600 still expects -1.
      EXPECT_EQ(fileTime->tv_sec, c.captureTime.seconds);
      EXPECT_EQ(fileTime->tv_nsec, c.captureTime.nanoseconds);
    }
  }
  // The two ends name the instants the copy can still carry.
  EXPECT_EQ(civilUtc(kMin / 1000000000 - 1), civil(1677, 9, 21, 0, 12, 43));
  EXPECT_EQ(civilUtc(kMax / 1000000000), civil(2262, 4, 11, 23, 47, 16));
}

// The year is padded to four digits without counting the minus sign, so -1 gives "-0001", and
// longer years are written whole.
TEST(MonthFolderName, PadsYearAndMonth) {
  struct Case {
    int64_t year;
    int month;
    const char* expected;
  };
  const Case cases[] = {
      {1, 1, "0001/01"},      {999, 9, "0999/09"},      {0, 12, "0000/12"},
      {-1, 11, "-0001/11"},   {-12345, 2, "-12345/02"}, {2023, 5, "2023/05"},
      {9999, 12, "9999/12"},  {10000, 1, "10000/01"},   {229977, 10, "229977/10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(yearMonthPath(CaptureTime{secondsFromCivil(c.year, c.month, 1, 0, 0, 0), 0, 0}),
              c.expected);
  }
  // The folder is read in the capture time's own zone, not in UTC.
  EXPECT_EQ(yearMonthPath(CaptureTime{secondsFromCivil(2023, 5, 31, 16, 30, 0), 0, 8 * 3600}),
            "2023/06");
  // 04:00 UTC on 1 June is 23:00 on 31 May five hours behind.
  EXPECT_EQ(yearMonthPath(CaptureTime{secondsFromCivil(2023, 6, 1, 4, 0, 0), 0, -5 * 3600}),
            "2023/05");
}

// The instant is the record's date plus its milliseconds, less the offset. With 9999 ms, 9 go to
// the seconds and 999 remain as 999000000 ns, which carries 31 May 23:59:59 into June.
TEST(CaptureTimeFromRecord, AddsMillisecondsThenReadsTheZone) {
  // A record holds the camera's local reading, counted as if it were UTC; the offset is taken off
  // only in the conversion, so 1682985599 at +08:00 becomes 1682956799.
  const int64_t may31Last = secondsFromCivil(2023, 5, 31, 23, 59, 59);
  const int64_t may1Last = secondsFromCivil(2023, 5, 1, 23, 59, 59);
  struct Case {
    const char* name;
    ExifRecord record;
    CaptureTime expected;
    const char* folder;
  };
  const Case cases[] = {
      {"no date", {}, zeroCaptureTime(), "0001/01"},
      {"date only", {may1Last, 0, 0}, {1682985599, 0, 0}, "2023/05"},
      {"offset +08:00", {may1Last, 0, 8 * 3600}, {1682956799, 0, 8 * 3600}, "2023/05"},
      {"999 ms stays in May", {may31Last, 999, 0}, {1685577599, 999000000, 0}, "2023/05"},
      {"9999 ms moves to June", {may31Last, 9999, 0}, {1685577608, 999000000, 0}, "2023/06"},
      {"65535 ms", {may31Last, 65535, 0}, {1685577599 + 65, 535000000, 0}, "2023/06"},
      {"negative offset keeps May although UTC is June", {may31Last, 0, -5 * 3600},
       {1685595599, 0, -5 * 3600}, "2023/05"},
      {"milliseconds before the zone cross the month", {may31Last, 1000, -5 * 3600},
       {1685595600, 0, -5 * 3600}, "2023/06"},
      {"positive offset keeps June although UTC is May",
       {secondsFromCivil(2023, 6, 1, 0, 30, 0), 0, 8 * 3600}, {1685550600, 0, 8 * 3600}, "2023/06"},
      {"placeholder date", {secondsFromCivil(0, 0, 0, 0, 0, 0), 0, 0}, {-62169984000, 0, 0},
       "-0001/11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureTime captureTime = captureTimeFromRecord(c.record);
    EXPECT_EQ(captureTime, c.expected);
    // The folder adds the offset back, so it follows the local date: at -05:00 the instant
    // 1685595599 is already June in UTC but stays in "2023/05".
    EXPECT_EQ(yearMonthPath(captureTime), c.folder);
  }
}

// A photo without DateTimeOriginal keeps the time of its copy even when the
// sub-seconds or the offset moved its instant away from the zero time.
TEST(CaptureTimeFromRecord, NoDateNeverSetsAFileTime) {
  const ExifRecord records[] = {
      {std::nullopt, 0, 0},
      {std::nullopt, 500, 0},
      {std::nullopt, 65535, 0},
      {std::nullopt, 0, 3600},
      {std::nullopt, 0, -3600},
      {std::nullopt, 250, 14 * 3600},
  };
  for (const ExifRecord& record : records) {
    SCOPED_TRACE(testing::Message() << record.subSecondMillis << " ms, offset " << record.offsetSeconds);
    const CaptureTime captureTime = captureTimeFromRecord(record);
    // The largest shifts here are about a minute of sub-seconds and 14 hours of offset, far too
    // little to bring year 1 up to 1677, where file times begin.
    EXPECT_EQ(fileTimeOf(captureTime), std::nullopt);
    EXPECT_EQ(yearMonthPath(captureTime), "0001/01");
  }
}

}  // namespace
