#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/failure.h"
#include "exif/byte_source.h"
#include "exif/record.h"

// An EXIF block is a TIFF structure: an 8-byte header giving the byte order
// and the offset of the first directory (IFD0), then directories of 12-byte
// entries whose offsets count from the header's first byte.

enum class ByteOrder { little, big };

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

inline constexpr size_t kTiffHeaderSize = 8;

// The 8 bytes that open an EXIF block: "II" 2A 00 for little-endian,
// "MM" 00 2A for big-endian (anything else is read as little-endian), then
// the offset of the first directory.
struct TiffHeader {
  ByteOrder order = ByteOrder::little;
  uint32_t firstDirectoryOffset = 0;
};

TiffHeader decodeTiffHeader(std::span<const uint8_t, kTiffHeaderSize> header);

// True when the bytes open a TIFF header of either order.
inline bool isTiffHeaderStart(std::span<const uint8_t, 4> bytes) {
  return (bytes[0] == 'I' && bytes[1] == 'I' && bytes[2] == 0x2A && bytes[3] == 0x00) ||
         (bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0x00 && bytes[3] == 0x2A);
}

// The bound of a block whose container does not give its length (a PNG
// eXIf chunk, a header found by the TIFF scan): nothing at or beyond 4 MiB
// from the header's first byte is read.
inline constexpr uint64_t kExifBlockCap = 4 * 1024 * 1024;

// What the bound handed to the walk is. It decides which failure a first
// directory that cannot be read gives:
enum class BoundKind {
  // The block's own length (a JPEG APP1 segment): a first directory past it
  // is "error the data is not long enough" before anything is skipped.
  blockLength,
  // Only a cap (kExifBlockCap): the walk skips to the first directory
  // first, and data that ends before it is "EOF".
  cap,
};

// Walks an EXIF block and fills record. The source stands just after the
// block's 8-byte TIFF header (block offset 8); offsets count from the
// header's first byte, and no byte at or beyond bound is read.
Result<void> walkExifBlock(ByteSource& source, ByteOrder order, uint32_t firstDirectoryOffset,
                           uint64_t bound, BoundKind boundKind, ExifRecord& record);

// Reads the TIFF header the source stands at ("EOF" when the data ends
// within it) and walks the block behind it with the given bound.
Result<void> readExifBlock(ByteSource& source, uint64_t bound, BoundKind boundKind, ExifRecord& record);
