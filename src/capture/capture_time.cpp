/*
 * Turns an EXIF record into an instant with a zone offset, and that into a file time or a
 * year/month path. captureTimeFromRecord starts from the wall-clock seconds, adds the sub-second
 * part and subtracts the offset; civilInOwnZone applies the offset again, so the path follows the
 * recorded wall clock. A record without a date starts from the zero time, an instant for which
 * fileTimeOf returns nothing.
 */
#include "capture/capture_time.h"

#include <limits>

namespace {

// 0001-01-01 00:00:00 UTC.
constexpr int64_t kZeroSeconds = -62135596800;

// Signed overflow is undefined behaviour, so the sum is made in unsigned, where it wraps modulo
// 2^64.
int64_t wrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

void appendPadded(std::string& out, uint64_t value, size_t width) {
  char digits[20];  // 2^64 has 20 digits
  size_t start = sizeof digits;
  // The body runs once even for 0, so 0 still yields a digit.
  do {
    digits[--start] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const size_t count = sizeof digits - start;
  if (count < width) out.append(width - count, '0');
  out.append(digits + start, count);
}

}  // namespace

CivilTime civilInOwnZone(const CaptureTime& captureTime) {
  CivilTime civil = civilFromSeconds(captureTime.seconds, captureTime.offsetSeconds);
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
  // In 128 bits, where the product cannot overflow.
  __extension__ typedef __int128 Wide;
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
  CaptureTime captureTime = record.dateTimeOriginalSeconds ? CaptureTime{*record.dateTimeOriginalSeconds, 0, 0} : zeroCaptureTime();
  if (record.subSecondMillis != 0) {
    // Whole seconds carry over: 1234 adds 1 second and leaves 234000000 nanoseconds.
    captureTime.seconds = wrappingAdd(captureTime.seconds, record.subSecondMillis / 1000);
    captureTime.nanoseconds = static_cast<int32_t>(record.subSecondMillis % 1000) * 1000000;
  }
  // For example, 12:00 with offset 3600 is stored as 11:00 UTC.
  if (record.offsetSeconds != 0) {
    // The wall clock stays; read in a zone east of UTC it is an earlier instant.
    captureTime.seconds = wrappingAdd(captureTime.seconds, -int64_t{record.offsetSeconds});
    captureTime.offsetSeconds = record.offsetSeconds;
  }
  return captureTime;
}

std::string yearMonthPath(const CaptureTime& captureTime) {
  const CivilTime civil = civilInOwnZone(captureTime);
  std::string name;
  uint64_t yearDigits = static_cast<uint64_t>(civil.year);
  if (civil.year < 0) {
    name += '-';
    // Unsigned negation gives the magnitude even for the lowest int64_t; year -5 becomes "-0005".
    yearDigits = 0 - yearDigits;
  }
  appendPadded(name, yearDigits, 4);
  name += '/';
  appendPadded(name, static_cast<uint64_t>(civil.month), 2);
  return name;
}
