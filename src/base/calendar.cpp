#include "base/calendar.h"

namespace {

// Calendar arithmetic runs in 128 bits so that no field of any size can
// overflow on the way; the result is then taken modulo 2^64.
__extension__ typedef __int128 Wide;

constexpr int64_t kSecondsPerDay = 86400;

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

CivilTime civilFromSeconds(int64_t seconds, int32_t offsetSeconds) {
  const Wide wallSeconds = Wide(seconds) + offsetSeconds;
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
  return civil;
}
