#include "base/calendar.h"

namespace {

// Calendar arithmetic runs in 128 bits so that no field of any size can
// overflow on the way; the result is then taken modulo 2^64. Fields of the
// sizes photos carry take the same steps in 64 bits, which cannot overflow
// there and give the same numbers, faster.
__extension__ typedef __int128 Wide;

constexpr int64_t kSecondsPerDay = 86400;

template <class Int>
Int floorDiv(Int a, Int b) {
  Int q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days from 1970-01-01 to year-month-day in the proleptic Gregorian calendar,
// month 1 to 12, day counted on from the first of the month. Years are
// grouped into 400-year eras starting on 1 March, so leap days fall at the
// end of each year of the era.
template <class Int>
Int daysFromCivil(Int year, int month, Int day) {
  year -= month <= 2 ? 1 : 0;
  const Int era = floorDiv<Int>(year, 400);
  const Int yearOfEra = year - era * 400;                           // 0 to 399
  const int shiftedMonth = month > 2 ? month - 3 : month + 9;       // March is 0
  const Int dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;     // 0 to 365
  const Int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

template <class Int>
struct CivilDate {
  Int year;
  int month;
  int day;
};

template <class Int>
CivilDate<Int> civilFromDays(Int days) {
  days += 719468;
  const Int era = floorDiv<Int>(days, 146097);
  const Int dayOfEra = days - era * 146097;                                  // 0 to 146096
  const Int yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // 0 to 399
  const Int dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int shiftedMonth = static_cast<int>((5 * dayOfYear + 2) / 153);        // March is 0
  const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  const int month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  const Int year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

template <class Int>
int64_t secondsFromCivilIn(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                           int64_t second) {
  // Months carry into years first: month 0 is December of the year before.
  const Int monthsFromJanuary = Int(month) - 1;
  const Int yearCarry = floorDiv<Int>(monthsFromJanuary, 12);
  const Int normalisedYear = Int(year) + yearCarry;
  const int normalisedMonth = static_cast<int>(monthsFromJanuary - yearCarry * 12) + 1;
  // Seconds, minutes and hours then carry upwards into the day, which is
  // counted on from the first of the month; in one sum the carries come out
  // the same.
  const Int days = daysFromCivil<Int>(normalisedYear, normalisedMonth, Int(day));
  const Int total = days * kSecondsPerDay + Int(hour) * 3600 + Int(minute) * 60 + Int(second);
  return static_cast<int64_t>(total);
}

template <class Int>
CivilTime civilFromSecondsIn(int64_t seconds, int32_t offsetSeconds) {
  const Int wallSeconds = Int(seconds) + offsetSeconds;
  const Int days = floorDiv<Int>(wallSeconds, kSecondsPerDay);
  const int secondOfDay = static_cast<int>(wallSeconds - days * kSecondsPerDay);
  const CivilDate<Int> date = civilFromDays<Int>(days);
  CivilTime civil;
  civil.year = static_cast<int64_t>(date.year);
  civil.month = date.month;
  civil.day = date.day;
  civil.hour = secondOfDay / 3600;
  civil.minute = secondOfDay / 60 % 60;
  civil.second = secondOfDay % 60;
  return civil;
}

bool within(int64_t value, int64_t limit) { return value >= -limit && value <= limit; }

}  // namespace

int64_t secondsFromCivil(int64_t year, int64_t month, int64_t day,
                         int64_t hour, int64_t minute, int64_t second) {
  // Years of a million and fields of 31 bits keep every step below 2^62.
  constexpr int64_t kField = int64_t{1} << 31;
  if (within(year, 1'000'000) && within(month, kField) && within(day, kField) && within(hour, kField) &&
      within(minute, kField) && within(second, kField)) {
    return secondsFromCivilIn<int64_t>(year, month, day, hour, minute, second);
  }
  return secondsFromCivilIn<Wide>(year, month, day, hour, minute, second);
}

CivilTime civilFromSeconds(int64_t seconds, int32_t offsetSeconds) {
  if (within(seconds, int64_t{1} << 60)) return civilFromSecondsIn<int64_t>(seconds, offsetSeconds);
  return civilFromSecondsIn<Wide>(seconds, offsetSeconds);
}
