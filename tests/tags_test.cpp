/*
 * Runs the parsers for EXIF time tags over tables of raw bytes and expected numbers. digitValue
 * sets the counting rule, and the tables for dates, sub-seconds and offsets repeat its letter and
 * space cases, so a change to that rule shows in several tests. Each case is copied by bytesOf and
 * passed to the parser as one value. Expected dates come from secondsFromCivil, so those rows
 * check that the parser and that function agree on a moment, not on a fixed count of seconds.
 */
#include "exif/tags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_time.h"

namespace {

// The value's bytes exactly as given, NULs included; the vector is the only
// storage the parser sees, so reading past it shows up under the sanitizers.
std::vector<uint8_t> bytesOf(std::string_view text) {
  // Copying by iterator keeps the length of the view. A view made from a plain literal stops
  // before the first NUL, so the cases that need one state their length.
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(DigitValue, SkipsBytesBelowZeroAndCountsEveryOtherByte) {
  struct Case {
    std::string_view bytes;
    uint64_t expected;
  };
  // Each counted byte multiplies the value so far by ten and adds the byte minus 48: "AB" is 17 *
  // 10 + 18 = 188, and "\xff\xff" is 207 * 10 + 207 = 2277, which holds only for unsigned bytes.
  // The literal with a NUL is split before its 2 because "\02" would be one octal escape.
  const Case cases[] = {
      {"", 0},
      {"2023", 2023},
      {"0007", 7},
      {" 5", 5},
      {"5 ", 5},  // a space adds nothing, not a zero
      {"1 2", 12},
      {std::string_view("1\0" "2", 3), 12},
      {"-5", 5},
      {"+9", 9},
      {":", 10},  // ':' is above '9' and counts as 58 - 48
      {"1:", 20},
      {"A", 17},
      {"AB", 188},
      {"1x", 82},
      {"\xff", 207},
      {"\xff\xff", 2277},
      {"99999999999999999999", 7766279631452241919u},  // 10^20 - 1 modulo 2^64
  };
  for (const Case& c : cases) {
    // PrintToString escapes NULs and unprintable bytes, so a failing case can be told from its
    // neighbours.
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    const std::vector<uint8_t> bytes = bytesOf(c.bytes);
    EXPECT_EQ(digitValue(bytes), c.expected);
  }
}

TEST(ParseDateTimeOriginal, ReadsTheSixFieldsWithNormalisation) {
  struct Case {
    const char* name;
    std::string_view value;
    int64_t expected;
  };
  // Fields out of range carry into the next larger one. Month "AB" is 188, which is 15 years and 8
  // months, hence August 2038. Month 0 is the December before and day 0 the last day of the month
  // before that, which takes the zero placeholder to 30 November of year -1.
  const Case cases[] = {
      {"plain", "2023:05:01 23:59:59", secondsFromCivil(2023, 5, 1, 23, 59, 59)},
      {"with its NUL", std::string_view("2023:05:01 23:59:59\0", 20),
       secondsFromCivil(2023, 5, 1, 23, 59, 59)},
      {"longer than the fields", "2023:05:01 23:59:59.123+08:00",
       secondsFromCivil(2023, 5, 1, 23, 59, 59)},
      {"zero placeholder is 30 November of year -1", "0000:00:00 00:00:00",
       secondsFromCivil(-1, 11, 30, 0, 0, 0)},
      {"blank placeholder is the same", "    :  :     :  :  ", secondsFromCivil(-1, 11, 30, 0, 0, 0)},
      {"spaces inside fields", "2023: 5: 1  3: 4: 5", secondsFromCivil(2023, 5, 1, 3, 4, 5)},
      {"letters count past 9", "2023:AB:01 00:00:00", secondsFromCivil(2038, 8, 1, 0, 0, 0)},
      {"second 60", "2023:12:31 23:59:60", secondsFromCivil(2024, 1, 1, 0, 0, 0)},
      {"hour 24", "2023:05:31 24:00:00", secondsFromCivil(2023, 6, 1, 0, 0, 0)},
      {"month 13", "2023:13:01 00:00:00", secondsFromCivil(2024, 1, 1, 0, 0, 0)},
      {"year 9999", "9999:12:31 23:59:59",
       secondsFromCivil(9999, 12, 31, 23, 59, 59)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> value = bytesOf(c.value);
    // Comparing with a filled optional makes a missing date fail the case without dereferencing
    // it.
    EXPECT_EQ(parseDateTimeOriginal(value), std::optional<int64_t>(c.expected));
  }
  // The placeholder lands in the folder the zero time does not.
  const std::vector<uint8_t> placeholder = bytesOf("0000:00:00 00:00:00");
  EXPECT_EQ(yearMonthPath(CaptureTime{*parseDateTimeOriginal(placeholder), 0, 0}), "-0001/11");
}

TEST(ParseDateTimeOriginal, GivesNoDateForOtherForms) {
  struct Case {
    const char* name;
    std::string_view value;
  };
  // The rows that name a wrong byte keep the full 19 bytes, so only the separator at that position
  // can cause the refusal. The fields end at byte 19: "2023:05:01 23:59:5" has 18 and gives no
  // date.
  const Case cases[] = {
      {"byte 4 not ':'", "2023-05:01 23:59:59"},
      {"byte 7 not ':'", "2023:05-01 23:59:59"},
      {"byte 10 not ' '", "2023:05:01T23:59:59"},
      {"byte 10 ':'", "2023:05:01:23:59:59"},
      {"byte 13 not ':'", "2023:05:01 23.59:59"},
      {"byte 16 not ':'", "2023:05:01 23:59.59"},
      {"ISO form", "2023-05-01 23:59:59"},
      {"shifted by one", " 2023:05:01 23:59:59"},
      {"empty", ""},
      {"four bytes", "2023"},
      {"four bytes of NUL", std::string_view("\0\0\0\0", 4)},
      // Too short, although every separator it reaches matches.
      {"five bytes", "2023:"},
      {"date only", "2023:05:01"},
      {"ends after the hour", "2023:05:01 23"},
      {"ends at the last separator", "2023:05:01 23:59:"},
      {"one byte short", "2023:05:01 23:59:5"},
      // Too short and a separator mismatch within it.
      {"short with a bad separator", "2023/05/01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> value = bytesOf(c.value);
    EXPECT_EQ(parseDateTimeOriginal(value), std::nullopt);
  }
}

TEST(ParseSubSecTimeOriginal, TakenAtOnceReadsTheWholeValueField) {
  struct Case {
    std::string_view field;
    uint16_t expected;
  };
  // With true the number is kept as it stands, modulo 65536: "AAAA" is 17 * 1111 = 18887, and four
  // 0xff bytes make 207 * 1111 = 229977, which is 3 * 65536 + 33369. NULs after a short value add
  // no digits, so "1" stays 1.
  const Case cases[] = {
      {std::string_view("123\0", 4), 123},
      {std::string_view("999\0", 4), 999},
      {"9999", 9999},  // not divided: 9.999 seconds
      {"1234", 1234},
      {std::string_view("1\0\0\0", 4), 1},
      {std::string_view("\0\0\0\0", 4), 0},
      {"    ", 0},
      {"12 3", 123},
      {"AAAA", 18887},
      {"\xff\xff\xff\xff", 33369},  // 229977 modulo 65536
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.field)));
    const std::vector<uint8_t> field = bytesOf(c.field);
    EXPECT_EQ(parseSubSecTimeOriginal(field, true), c.expected);
  }
}

TEST(ParseSubSecTimeOriginal, LongerValuesAreDividedByAThousand) {
  struct Case {
    std::string_view value;
    uint16_t expected;
  };
  // With false the whole number is divided by 1000, which is not the same as taking its first
  // three digits: "12345" gives 12. The division comes before the reduction to 16 bits. For
  // "99999999" the other order would give 57599 / 1000 = 57 instead of 34463.
  const Case cases[] = {
      {"123456", 123},
      {"12345", 12},  // five digits give their first two
      {std::string_view("123456\0", 7), 123},
      {"123456  \n", 123},
      {std::string_view("12345\0\0\0", 8), 12},
      {"1234567", 1234},
      {"0000000", 0},
      {std::string_view("1000\0", 5), 1},
      {"1 2 3 4 5 6", 123},
      {"99999999", 34463},     // 99999 modulo 65536
      {"12345678901", 24910},  // 12345678 modulo 65536
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
    const std::vector<uint8_t> value = bytesOf(c.value);
    EXPECT_EQ(parseSubSecTimeOriginal(value, false), c.expected);
  }
}

// Values of 20 digits and more pass 2^64; their milliseconds are still the
// whole number divided by 1000, modulo 65536. Nines give 65535 from 19 digits
// on: 10^(n-3) - 1 with 2^16 dividing 10^(n-3).
TEST(ParseSubSecTimeOriginal, WideValuesGiveTheExactMilliseconds) {
  struct Case {
    const char* name;
    std::string_view value;
    uint16_t expected;
  };
  // The row ending in a letter shows why the last three bytes cannot simply be dropped: that would
  // leave 10^17 - 1, or 65535, while the 17 of the letter carries upwards and makes the result 0.
  const Case cases[] = {
      {"19 digits, below 2^64", "1234567890123456789", 47808},  // 1234567890123456 mod 65536
      {"19 nines", "9999999999999999999", 65535},
      {"20 nines", "99999999999999999999", 65535},
      {"2^64 - 1", "18446744073709551615", 42991},  // 18446744073709551 mod 65536
      {"2^64", "18446744073709551616", 42991},      // the same thousandths, not 0
      {"23 digits", "12345678901234567890123", 2770},  // 12345678901234567890 mod 65536
      {"23 nines", "99999999999999999999999", 65535},
      {"25 digits", "1234567890123456789012345", 14868},  // 1234567890123456789012 mod 65536
      {"40 digits", "1234567890123456789012345678901234567890", 19335},
      {"40 nines", "9999999999999999999999999999999999999999", 65535},
      // A letter counts as its value minus 48: (10^19 - 1) * 10 + 17 is
      // 10^20 + 7, and 10^17 is a multiple of 65536.
      {"20 bytes ending in a letter", "9999999999999999999A", 0},
      {"20 nines and two 00", std::string_view("99999999999999999999\0\0", 22), 65535},
      {"20 nines and a space", "99999999999999999999 ", 65535},
      {"20 nines and a line feed", "99999999999999999999\n", 65535},
      {"40 digits, space, line feed, 00",
       std::string_view("1234567890123456789012345678901234567890 \n\0", 43), 19335},
      {"spaces between the digits", "1234567890 1234567890 123", 2770},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> value = bytesOf(c.value);
    EXPECT_EQ(parseSubSecTimeOriginal(value, false), c.expected);
    // Fed a byte at a time, as the walk feeds it window by window.
    SubSecondDigits digits;
    // One byte per call puts a boundary at every position, so the digits held back for the
    // division and any carry must survive between calls. The object is new for each case because
    // it accumulates.
    for (size_t i = 0; i < value.size(); ++i) digits.add(std::span(value).subspan(i, 1));
    EXPECT_EQ(digits.millis(), c.expected);
  }
}

TEST(ParseOffsetTimeOriginal, ReadsSignHoursAndMinutes) {
  struct Case {
    std::string_view value;
    int32_t expected;
  };
  // A value counts only with a sign at byte 0, ':' at byte 3 and at least six bytes. The sign
  // covers the minutes too: "-05:30" is -19800, not -18000 + 1800. In "-AB:CD" the hours are 188
  // and the minutes 19 * 10 + 20 = 210.
  const Case cases[] = {
      {"+08:00", 8 * 3600},
      {std::string_view("+08:00\0", 7), 8 * 3600},
      {"-05:30", -(5 * 3600 + 30 * 60)},
      {"+00:00", 0},
      {"-00:00", 0},
      {"+14:00", 14 * 3600},
      {"+ 8: 0", 8 * 3600},
      {"+99:99", 99 * 3600 + 99 * 60},  // no range check
      {"-AB:CD", -(188 * 3600 + 210 * 60)},
      // Anything else is UTC.
      {"Z", 0},
      {"", 0},
      {"+09", 0},
      {"+0900", 0},
      {std::string_view("+0900\0", 6), 0},
      {"+09:0", 0},  // ':' where it belongs, but too short for the minutes
      {" 08:00", 0},
      {"08:00 ", 0},
      {"UTC+08:00", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
    const std::vector<uint8_t> value = bytesOf(c.value);
    // The result is a plain number, so a caller cannot tell an unusable value from a true
    // "+00:00".
    EXPECT_EQ(parseOffsetTimeOriginal(value), c.expected);
  }
}

}  // namespace
