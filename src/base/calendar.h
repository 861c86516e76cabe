#pragma once

#include <cstdint>

// Civil dates and times in the proleptic Gregorian calendar, to seconds since
// 1970-01-01 00:00:00 UTC and back. Nothing here knows about zones beyond a
// fixed offset in seconds.

// A civil date and time of day, as written or as read in some zone.
struct CivilTime {
  int64_t year = 1;
  int month = 1;   // 1 to 12 once normalised
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanosecond = 0;

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// Seconds from 1970-01-01 00:00:00 UTC to the given fields read as UTC, with
// calendar normalisation in the proleptic Gregorian calendar: out-of-range
// months carry into years first, then seconds into minutes, minutes into hours
// and hours into days; the day is counted on from the first of the month, so
// day 0 is the last day of the month before. The arithmetic cannot overflow;
// the result is taken modulo 2^64.
int64_t secondsFromCivil(int64_t year, int64_t month, int64_t day,
                         int64_t hour, int64_t minute, int64_t second);

// The date and time of day (nanosecond 0) on a clock offsetSeconds east of
// UTC at `seconds` since 1970-01-01 00:00:00 UTC. The sum cannot overflow.
CivilTime civilFromSeconds(int64_t seconds, int32_t offsetSeconds);
