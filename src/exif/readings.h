#pragma once

#include <cstdint>

#include "base/failure.h"
#include "exif/byte_source.h"
#include "exif/record.h"

// The kinds the type sniffing recognises from a file's first 24 bytes.
enum class ImageKind {
  jpeg, canonCrw, canonCr2, canonCr3, avif, heif, panasonicRw2, tiff,
  png, photoshop, bmp, webp, xmp, gif, ppm,
};

// Looks at the first 24 bytes without consuming them. Fails with "EOF" when
// the file is shorter, with the read error's text, or with
// "error imagetype not found".
Result<ImageKind> sniffImageType(ByteSource& source);

// The three readings. Each takes the source at the file's first byte and
// returns the EXIF record or the failure text the user sees after
// "无法解析图片元数据: ".
Result<ExifRecord> readJpegExif(ByteSource& source);
Result<ExifRecord> readPngExif(ByteSource& source);
Result<ExifRecord> readTiffScanExif(ByteSource& source);
