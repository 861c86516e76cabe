#include <cstring>
#include <span>
#include <string_view>

#include "exif/exif_walk.h"
#include "exif/reader_texts.h"
#include "exif/readings.h"

namespace {

// Every marker is looked at through this many bytes, which also hold the
// start of an APP1 payload.
constexpr size_t kLookAhead = 64;

constexpr uint8_t kMarkerSoi = 0xD8;
constexpr uint8_t kMarkerEoi = 0xD9;
constexpr uint8_t kMarkerDqt = 0xDB;
constexpr uint8_t kMarkerDri = 0xDD;
constexpr uint8_t kMarkerApp1 = 0xE1;

using namespace std::string_view_literals;

// APP1 payloads: an EXIF block, or an XMP packet after its namespace.
constexpr std::string_view kExifSignature = "Exif\0\0"sv;
constexpr std::string_view kXmpSignature = "http://ns.adobe.com/xap/1.0/\0"sv;

// Marker, length field, then the "Exif" 00 00 signature.
constexpr size_t kExifBlockStart = 4 + kExifSignature.size();

bool payloadBegins(std::span<const uint8_t> look, std::string_view signature) {
  return std::memcmp(look.data() + 4, signature.data(), signature.size()) == 0;
}

}  // namespace

Result<ExifRecord> readJpegExif(ByteSource& source) {
  Result<ImageKind> kind = sniffImageType(source);
  if (!kind) return fail(kind.error());
  if (*kind != ImageKind::jpeg) {
    return fail(std::string(kNotJpeg));
  }

  static_assert(kLookAhead >= 4 + kXmpSignature.size() && kLookAhead >= kExifBlockStart + kTiffHeaderSize);
  ExifRecord record;
  bool exifSeen = false;
  unsigned soiCount = 0;
  for (;;) {
    Result<std::span<const uint8_t>> peeked = source.peek(kLookAhead);
    if (!peeked) return fail(peeked.error());
    const std::span<const uint8_t> look = *peeked;
    if (look.size() < kLookAhead) return fail(std::string(kNoJpegMarker));

    uint64_t skip = 0;
    if (look[0] != 0xFF) {
      const void* nextFF = std::memchr(look.data(), 0xFF, look.size());
      skip = nextFF == nullptr
                 ? look.size()
                 : static_cast<size_t>(static_cast<const uint8_t*>(nextFF) - look.data());
    } else {
      const uint8_t marker = look[1];
      const uint64_t segmentSize = 2 + (uint64_t{look[2]} << 8 | look[3]);
      if (marker == kMarkerSoi) {
        ++soiCount;
        skip = 2;
      } else if (soiCount == 0) {
        return fail(std::string(kNoSoiFirst));
      } else if (marker == kMarkerDqt) {
        return record;
      } else if (marker == kMarkerEoi) {
        if (soiCount == 2) return fail(std::string(kEndOfImage));
        --soiCount;
        skip = 2;
      } else if (marker == kMarkerDri) {
        skip = 6;
      } else if (marker == kMarkerApp1 && !exifSeen && payloadBegins(look, kExifSignature)) {
        exifSeen = true;
        const uint64_t tiffStart = source.position() + kExifBlockStart;
        // The length field counts itself and the signature besides the block.
        const uint64_t bound = segmentSize - 2 >= kTiffHeaderSize ? segmentSize - 2 - kTiffHeaderSize : 0;
        if (Result<void> skipped = source.skip(kExifBlockStart); !skipped) {
          return fail(skipped.error());
        }
        if (Result<void> walked = readExifBlock(source, bound, BoundKind::blockLength, record); !walked) {
          return fail(walked.error());
        }
        const uint64_t blockEnd = tiffStart + bound;
        skip = source.position() < blockEnd ? blockEnd - source.position() : 0;
      } else if (marker == kMarkerApp1 && payloadBegins(look, kXmpSignature) &&
                 segmentSize - 2 < 31) {
        return fail(std::string(kShortXmpSegment));
      } else {
        // Frame headers, the other application segments, SOS, COM and the
        // rest: a length field counting itself, after the marker. Fill bytes
        // FF FF are read as a marker too.
        skip = segmentSize;
      }
    }
    if (Result<void> skipped = source.skip(skip); !skipped) return fail(skipped.error());
  }
}
