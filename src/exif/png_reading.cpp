#include <cstring>
#include <span>
#include <string_view>

#include "exif/exif_walk.h"
#include "exif/reader_texts.h"
#include "exif/readings.h"

namespace {

constexpr size_t kSignatureSize = 8;
constexpr size_t kChunkHeaderSize = 8;

uint32_t bigEndian32(std::span<const uint8_t, 4> bytes) { return decode32(bytes, ByteOrder::big); }

}  // namespace

Result<ExifRecord> readPngExif(ByteSource& source) {
  Result<std::span<const uint8_t>> signature = source.peek(kSignatureSize);
  if (!signature) return fail(signature.error());
  if (signature->empty()) return failEndOfData();
  if (signature->size() < kSignatureSize ||
      std::memcmp(signature->data(), "\x89PNG\r\n\x1A\n", kSignatureSize) != 0) {
    return fail(std::string(kNoExif));
  }
  if (Result<void> skipped = source.skip(kSignatureSize); !skipped) {
    return fail(skipped.error());
  }

  // Chunks: a big-endian data length, a 4-byte type, the data, a CRC. The
  // CRCs are not checked and the walk goes on past IEND.
  for (;;) {
    Result<std::span<const uint8_t>> header = source.peek(kChunkHeaderSize);
    if (!header) return fail(header.error());
    if (header->size() < kChunkHeaderSize) return fail(std::string(kNoExif));
    const uint32_t length = bigEndian32(header->first<4>());
    const bool isExif = std::memcmp(header->data() + 4, "eXIf", 4) == 0;
    if (Result<void> skipped = source.skip(kChunkHeaderSize); !skipped) {
      return fail(skipped.error());
    }
    if (isExif) break;
    // Data and CRC, the sum taken in 32 bits.
    const uint32_t skip = length + 4;
    if (Result<void> skipped = source.skip(skip); !skipped) {
      // The next chunk header cannot be read.
      if (isEndOfData(skipped.error())) return fail(std::string(kNoExif));
      return fail(skipped.error());
    }
  }

  // The chunk's length does not bound the block.
  ExifRecord record;
  if (Result<void> walked = readExifBlock(source, kExifBlockCap, BoundKind::cap, record); !walked) {
    return fail(walked.error());
  }
  return record;
}
