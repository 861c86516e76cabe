#include <span>

#include "exif/reader_texts.h"
#include "exif/readings.h"
#include "exif/tiff_header.h"

namespace {

constexpr uint64_t kExifBound = 4 * 1024 * 1024;
// A header counts only with this many bytes from its start to the end of
// the file.
constexpr size_t kMinimumBlock = 32;

bool isTiffHeaderAt(std::span<const uint8_t> bytes, size_t at) {
  const uint8_t b0 = bytes[at], b1 = bytes[at + 1], b2 = bytes[at + 2], b3 = bytes[at + 3];
  return (b0 == 'I' && b1 == 'I' && b2 == 0x2A && b3 == 0x00) ||
         (b0 == 'M' && b1 == 'M' && b2 == 0x00 && b3 == 0x2A);
}

// Moves the source to the first TIFF header with kMinimumBlock bytes from
// its start to the end of the data. False when there is none.
Result<bool> skipToTiffHeader(ByteSource& source) {
  for (;;) {
    Result<std::span<const uint8_t>> window = source.peek(ByteSource::kWindow);
    if (!window) return fail(window.error());
    // A window shorter than asked for holds all that is left, so only the
    // starts with kMinimumBlock bytes behind them inside it can count; in a
    // full window the later starts are looked at again in the next one.
    if (window->size() < kMinimumBlock) return false;
    const size_t candidates = window->size() - kMinimumBlock + 1;
    for (size_t at = 0; at < candidates; ++at) {
      if (isTiffHeaderAt(*window, at)) {
        if (Result<void> skipped = source.skip(at); !skipped) {
          return fail(skipped.error());
        }
        return true;
      }
    }
    if (window->size() < ByteSource::kWindow) return false;
    if (Result<void> skipped = source.skip(candidates); !skipped) {
      return fail(skipped.error());
    }
  }
}

}  // namespace

Result<ExifRecord> readTiffScanExif(ByteSource& source) {
  // The kind plays no part beyond being one the sniffing knows.
  if (Result<ImageKind> kind = sniffImageType(source); !kind) return fail(kind.error());
  Result<bool> found = skipToTiffHeader(source);
  if (!found) return fail(found.error());
  if (!*found) return fail(std::string(kNoExif));
  ExifRecord record;
  if (Result<void> walked = readExifBlock(source, kExifBound, true, record); !walked) {
    return fail(walked.error());
  }
  return record;
}
