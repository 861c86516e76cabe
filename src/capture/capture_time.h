#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <time.h>

#include "base/calendar.h"
#include "exif/record.h"

// A capture time: an instant, to the nanosecond, together with the fixed
// offset from UTC in which its calendar fields are read (0 for UTC).
struct CaptureTime {
  int64_t seconds = 0;       // since 1970-01-01 00:00:00 UTC, may be negative
  int32_t nanoseconds = 0;   // 0 to 999,999,999
  int32_t offsetSeconds = 0; // the zone: seconds east of UTC

  friend bool operator==(const CaptureTime&, const CaptureTime&) = default;
};

// The calendar fields of a capture time read in its own zone.
CivilTime civilInOwnZone(const CaptureTime& captureTime);

// 0001-01-01 00:00:00 UTC: no time is to be set.
CaptureTime zeroCaptureTime();
bool isZeroCaptureTime(const CaptureTime& captureTime);

// The file time a copy gets, or nothing when its times are to be left alone:
// for the zero time, and for any instant that does not fit a signed 64-bit
// count of nanoseconds since 1970 (before 1677-09-21 or after 2262-04-11).
std::optional<timespec> fileTimeOf(const CaptureTime& captureTime);

// The capture time made from what the Exif directory holds: DateTimeOriginal
// (or the zero time), plus the sub-second milliseconds, then that wall clock
// read in the photo's own offset, which moves the instant back by the offset
// and gives the result that zone.
CaptureTime captureTimeFromRecord(const ExifRecord& record);

// "YYYY/MM" of the capture time read in its own zone: the year has at least
// four digits, zero-padded, with "-" before years below 0; the month two.
std::string yearMonthPath(const CaptureTime& captureTime);
