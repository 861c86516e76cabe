#include <span>

#include "exif/exif_walk.h"
#include "exif/reader_texts.h"
#include "exif/readings.h"

namespace {

// A header counts only with this many bytes from its start to the end of
// the file.
constexpr size_t kMinimumBlock = 32;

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
      if (isTiffHeaderStart(window->subspan(at).first<4>())) {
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
  if (Result<void> walked = readExifBlock(source, kExifBlockCap, BoundKind::cap, record); !walked) {
    return fail(walked.error());
  }
  return record;
}
