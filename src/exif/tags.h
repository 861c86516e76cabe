#pragma once

#include <cstdint>
#include <optional>
#include <span>

// Parsers for the values of the three tags that make the capture time. Each
// takes the value's bytes as they stand in the file. None reads outside the
// span it is given.

// The digit rule shared by the three tags: bytes below '0' are skipped, every
// other byte adds its value minus 48 after the running value is multiplied by
// 10 (so a space counts as nothing). Wraps modulo 2^64.
uint64_t digitValue(std::span<const uint8_t> bytes);

// DateTimeOriginal ("YYYY:MM:DD HH:MM:SS"): seconds since 1970 of the fields
// read as UTC with calendar normalisation, or nothing when the separators do
// not match, the value is at most 4 bytes, or it is too short to hold all
// six fields.
std::optional<int64_t> parseDateTimeOriginal(std::span<const uint8_t> value);

// SubSecTimeOriginal as milliseconds modulo 65536. For a value of at most 4
// bytes, valueField is the entry's whole 4-byte value field and its digits are
// the milliseconds; for a longer value, valueField is the value and its digits
// divided by 1000 are (SubSecondDigits).
uint16_t parseSubSecTimeOriginal(std::span<const uint8_t> valueField, bool takenAtOnce);

// The digits of a SubSecTimeOriginal longer than 4 bytes, fed in pieces of
// any size, by the digit rule of digitValue. The value can hold any number of
// digits; only their number modulo 65,536,000 is kept, whose thousandths are
// the whole number's thousandths modulo 65536, exactly.
class SubSecondDigits {
 public:
  void add(std::span<const uint8_t> bytes);
  // The number divided by 1000, modulo 65536. Trailing 00, space and
  // line-feed bytes lie below '0' and so add nothing to it.
  uint16_t millis() const { return static_cast<uint16_t>(kept_ / 1000); }

 private:
  static constexpr uint32_t kKeptModulo = 65536 * 1000;
  uint32_t kept_ = 0;  // below kKeptModulo
};

// OffsetTimeOriginal ("+HH:MM" / "-HH:MM") as seconds east of UTC; 0 (UTC)
// for any other form and for a value of at most 4 bytes.
int32_t parseOffsetTimeOriginal(std::span<const uint8_t> value);
