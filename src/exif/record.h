#pragma once

#include <cstdint>
#include <optional>

// What the capture time is made of, as read from the Exif directory.
struct ExifRecord {
  // DateTimeOriginal's fields read on a UTC clock, as seconds since
  // 1970-01-01 00:00:00 UTC, fields out of range carried over as
  // secondsFromCivil does; absent when there is none.
  std::optional<int64_t> dateTimeOriginalSeconds;
  // SubSecTimeOriginal as milliseconds, held modulo 65536; 0 means none.
  uint16_t subSecondMillis = 0;
  // OffsetTimeOriginal as seconds east of UTC; 0 for UTC or none.
  int32_t offsetSeconds = 0;

  friend bool operator==(const ExifRecord&, const ExifRecord&) = default;
};
