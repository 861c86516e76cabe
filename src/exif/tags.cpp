#include "exif/tags.h"

#include <array>
#include <cstddef>

#include "base/calendar.h"

uint64_t digitValue(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (uint8_t byte : bytes) {
    if (byte < '0') continue;
    value = value * 10 + (byte - uint64_t{'0'});
  }
  return value;
}

std::optional<int64_t> parseDateTimeOriginal(std::span<const uint8_t> value) {
  if (value.size() <= 4) return std::nullopt;
  // "YYYY:MM:DD HH:MM:SS": the separators are checked in order, and a value
  // that ends before the last field counts as no date at all.
  struct Separator {
    size_t at;
    uint8_t byte;
  };
  static constexpr std::array<Separator, 5> kSeparators{{
      {4, ':'}, {7, ':'}, {10, ' '}, {13, ':'}, {16, ':'}}};
  for (const Separator& separator : kSeparators) {
    if (separator.at >= value.size() || value[separator.at] != separator.byte) return std::nullopt;
  }
  if (value.size() < 19) return std::nullopt;
  auto field = [&](size_t offset, size_t length) {
    return static_cast<int64_t>(digitValue(value.subspan(offset, length)));
  };
  return secondsFromCivil(field(0, 4), field(5, 2), field(8, 2), field(11, 2), field(14, 2),
                          field(17, 2));
}

uint16_t parseSubSecTimeOriginal(std::span<const uint8_t> valueField, bool takenAtOnce) {
  if (takenAtOnce) return static_cast<uint16_t>(digitValue(valueField));
  // Longer values are read as microseconds or finer; only whole milliseconds
  // are kept.
  SubSecondDigits digits;
  digits.add(valueField);
  return digits.millis();
}

void SubSecondDigits::add(std::span<const uint8_t> bytes) {
  for (uint8_t byte : bytes) {
    if (byte < '0') continue;
    // kept_ * 10 + 207 stays far below 2^32.
    kept_ = (kept_ * 10 + (byte - uint32_t{'0'})) % kKeptModulo;
  }
}

int32_t parseOffsetTimeOriginal(std::span<const uint8_t> value) {
  // "+HH:MM" or "-HH:MM"; anything shorter or of another shape is UTC.
  if (value.size() < 6 || value[3] != ':') return 0;
  int32_t sign = 0;
  if (value[0] == '+') {
    sign = 1;
  } else if (value[0] == '-') {
    sign = -1;
  } else {
    return 0;
  }
  // Two bytes give at most 2277 each, so the sum stays far inside 32 bits.
  const auto hours = static_cast<int32_t>(digitValue(value.subspan(1, 2)));
  const auto minutes = static_cast<int32_t>(digitValue(value.subspan(4, 2)));
  return sign * (hours * 3600 + minutes * 60);
}
