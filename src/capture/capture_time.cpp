#include "capture/capture_time.h"

#include <limits>

namespace {

// Calendar arithmetic runs in 128 bits so that no field of any size can
// overflow on the way; the result is then taken modulo 2^64.
__extension__ typedef __int128 Wide;

constexpr int64_t kSecondsPerDay = 86400;
// 0001-01-01 00:00:00 UTC.
constexpr int64_t kZeroSeconds = -62135596800;

Wide floorDiv(Wide a, Wide b) {
  Wide q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days from 1970-01-01 to year-month-day in the proleptic Gregorian calendar,
// month 1 to 12, day counted on from the first of the month. Years are
// grouped into 400-year eras starting on 1 March, so leap days fall at the
// end of each year of the era.
Wide daysFromCivil(Wide year, int month, Wide day) {
  year -= month <= 2 ? 1 : 0;
  const Wide era = floorDiv(year, 400);
  const Wide yearOfEra = year - era * 400;                          // 0 to 399
  const int shiftedMonth = month > 2 ? month - 3 : month + 9;       // March is 0
  const Wide dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;    // 0 to 365
  const Wide dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
  Wide year;
  int month;
  int day;
};

CivilDate civilFromDays(Wide days) {
  days += 719468;
  const Wide era = floorDiv(days, 146097);
  const Wide dayOfEra = days - era * 146097;                                  // 0 to 146096
  const Wide yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // 0 to 399
  const Wide dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int shiftedMonth = static_cast<int>((5 * dayOfYear + 2) / 153);         // March is 0
  const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  const int month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  const Wide year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

int64_t wrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

void appendPadded(std::string& out, uint64_t value, size_t width) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
    value /= 10;
  } while (value != 0);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

int64_t secondsFromCivil(int64_t year, int64_t month, int64_t day,
                         int64_t hour, int64_t minute, int64_t second) {
  // Months carry into years first: month 0 is December of the year before.
  const Wide monthsFromJanuary = Wide(month) - 1;
  const Wide yearCarry = floorDiv(monthsFromJanuary, 12);
  const Wide normalisedYear = Wide(year) + yearCarry;
  const int normalisedMonth = static_cast<int>(monthsFromJanuary - yearCarry * 12) + 1;
  // Seconds, minutes and hours then carry upwards into the day, which is
  // counted on from the first of the month; in one sum the carries come out
  // the same.
  const Wide days = daysFromCivil(normalisedYear, normalisedMonth, Wide(day));
  const Wide total = days * kSecondsPerDay + Wide(hour) * 3600 + Wide(minute) * 60 + Wide(second);
  return static_cast<int64_t>(total);
}

CivilTime civilInOwnZone(const CaptureTime& captureTime) {
  const Wide wallSeconds = Wide(captureTime.seconds) + captureTime.offsetSeconds;
  const Wide days = floorDiv(wallSeconds, kSecondsPerDay);
  const int secondOfDay = static_cast<int>(wallSeconds - days * kSecondsPerDay);
  const CivilDate date = civilFromDays(days);
  CivilTime civil;
  civil.year = static_cast<int64_t>(date.year);
  civil.month = date.month;
  civil.day = date.day;
  civil.hour = secondOfDay / 3600;
  civil.minute = secondOfDay / 60 % 60;
  civil.second = secondOfDay % 60;
  civil.nanosecond = captureTime.nanoseconds;
  return civil;
}

CaptureTime zeroCaptureTime() {
  return CaptureTime{kZeroSeconds, 0, 0};
}

bool isZeroCaptureTime(const CaptureTime& captureTime) {
  // The zone plays no part: the zero time is an instant.
  return captureTime.seconds == kZeroSeconds && captureTime.nanoseconds == 0;
}

std::optional<timespec> fileTimeOf(const CaptureTime& captureTime) {
  if (isZeroCaptureTime(captureTime)) return std::nullopt;
  const Wide nanosecondsSince1970 = Wide(captureTime.seconds) * 1000000000 + captureTime.nanoseconds;
  if (nanosecondsSince1970 < std::numeric_limits<int64_t>::min() ||
      nanosecondsSince1970 > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  timespec fileTime{};
  fileTime.tv_sec = static_cast<time_t>(captureTime.seconds);
  fileTime.tv_nsec = captureTime.nanoseconds;
  return fileTime;
}

CaptureTime captureTimeFromRecord(const ExifRecord& record) {
  CaptureTime captureTime = record.dateTaken ? CaptureTime{*record.dateTaken, 0, 0} : zeroCaptureTime();
  if (record.subSecondMillis != 0) {
    captureTime.seconds = wrappingAdd(captureTime.seconds, record.subSecondMillis / 1000);
    captureTime.nanoseconds = static_cast<int32_t>(record.subSecondMillis % 1000) * 1000000;
  }
  if (record.offsetSeconds != 0) {
    // The wall clock stays; read in a zone east of UTC it is an earlier instant.
    captureTime.seconds = wrappingAdd(captureTime.seconds, -int64_t{record.offsetSeconds});
    captureTime.offsetSeconds = record.offsetSeconds;
  }
  return captureTime;
}

std::string monthFolderName(const CaptureTime& captureTime) {
  const CivilTime civil = civilInOwnZone(captureTime);
  std::string name;
  uint64_t yearDigits = static_cast<uint64_t>(civil.year);
  if (civil.year < 0) {
    name += '-';
    yearDigits = 0 - yearDigits;
  }
  appendPadded(name, yearDigits, 4);
  name += '/';
  appendPadded(name, static_cast<uint64_t>(civil.month), 2);
  return name;
}
