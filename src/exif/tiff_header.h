#pragma once

#include <cstdint>
#include <span>

#include "base/failure.h"
#include "exif/readings.h"

// Numbers of an EXIF block, decoded from their bytes in the block's order.
inline uint16_t decode16(std::span<const uint8_t, 2> bytes, ByteOrder order) {
  return order == ByteOrder::big ? static_cast<uint16_t>(bytes[0] << 8 | bytes[1])
                                 : static_cast<uint16_t>(bytes[1] << 8 | bytes[0]);
}

inline uint32_t decode32(std::span<const uint8_t, 4> bytes, ByteOrder order) {
  const uint32_t b0 = bytes[0], b1 = bytes[1], b2 = bytes[2], b3 = bytes[3];
  return order == ByteOrder::big ? b0 << 24 | b1 << 16 | b2 << 8 | b3
                                 : b3 << 24 | b2 << 16 | b1 << 8 | b0;
}

// The 8 bytes that open an EXIF block: "II" 2A 00 for little-endian,
// "MM" 00 2A for big-endian (anything else is read as little-endian), then
// the offset of the first directory.
struct TiffHeader {
  ByteOrder order = ByteOrder::little;
  uint32_t firstDirectoryOffset = 0;
};

TiffHeader decodeTiffHeader(std::span<const uint8_t, 8> header);

// Reads the TIFF header the source stands at ("EOF" when the data ends
// within it) and walks the block behind it with the given bound.
Result<void> readExifBlock(ByteSource& source, uint64_t bound, bool failAtOnceIfShort,
                           ExifRecord& record);
