/*
 * Feeds short byte strings to sniffImageType and checks which image kind, or which error text,
 * comes back. The table test builds its inputs with head or ftyp, which bring them to at least 24
 * bytes, while the second test cuts one JPEG to lengths below and at that limit. Signatures stand
 * beside near misses that differ in a byte or a position, so a check that became too loose fails
 * here. Table cases also require the source to stay at position 0.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "exif/readings.h"
#include "support/exif_builder.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using exiftest::Bytes;
using exiftest::bytesOf;

// The first bytes of a file, zero filled to 24 bytes, with more bytes placed
// at an offset when given.
Bytes head(std::string_view start, size_t at = 0, std::string_view more = {}) {
  Bytes bytes = bytesOf(start);
  // Only short starts are filled up; a longer one, such as the xmp text, keeps its full length.
  if (bytes.size() < 24) bytes.resize(24);
  if (!more.empty()) {
    // A second piece that ends past the buffer makes it grow, and the gap before it reads as
    // zeros.
    if (bytes.size() < at + more.size()) bytes.resize(at + more.size());
    std::copy(more.begin(), more.end(), bytes.begin() + at);
  }
  return bytes;
}

// An ftyp box at 0 (size 0x18) with a major brand and two compatible brands.
Bytes ftyp(std::string_view major, std::string_view at16 = "0000", std::string_view at20 = "0000") {
  // The s suffix keeps the leading 00 bytes, at which a plain C string would end. The literal is
  // split because f is a hexadecimal digit: written together, \x18ftyp would be read as the escape
  // \x18f.
  std::string box =
      "\0\0\0\x18"
      "ftyp"s;
  box += major;
  // Four zero bytes fill offsets 12 to 15, so with four-letter brands at16 starts at 16, at20 at
  // 20, and the total is 24 bytes, the 0x18 of the size field.
  box += "\0\0\0\0"sv;
  box += at16;
  box += at20;
  return bytesOf(box);
}

struct SniffCase {
  const char* name;
  Bytes bytes;
  std::optional<ImageKind> kind;  // nothing: "error imagetype not found"
};

TEST(Sniff, KindsInTableOrder) {
  // Some inputs satisfy more than one rule and pin which one wins: II*\0 with CR and version 2 is
  // canonCr2, not tiff, and mif1 with heic at 16 and avif at 20 is avif, not heif.
  const SniffCase cases[] = {
      {"jpeg", head("\xFF\xD8\xFF\xE0"), ImageKind::jpeg},
      {"jpeg 2000", head("\0\0\0\x0CjP  \r\n\x87\n"sv), ImageKind::jpeg},
      {"jpeg 2000 near miss", head("\0\0\0\x0CjP  \r\n\x87\x0B"sv), std::nullopt},
      {"canon crw", head("II\x1A\0\0\0HEAPCCDR"sv), ImageKind::canonCrw},
      {"crw needs II", head("MM\x1A\0\0\0HEAPCCDR"sv), std::nullopt},
      {"canon cr2 little", head("II*\0\x10\0\0\0CR\x02\0"sv), ImageKind::canonCr2},
      {"canon cr2 big",
       head("MM\0*\0\0\0\x10"
            "CR\x02\0"sv),
       ImageKind::canonCr2},
      {"cr2 version 3 is tiff", head("II*\0\x10\0\0\0CR\x03\0"sv), ImageKind::tiff},
      {"canon cr3", ftyp("crx "), ImageKind::canonCr3},
      {"avif", ftyp("avif"), ImageKind::avif},
      {"mif1 with avif at 20", ftyp("mif1", "miaf", "avif"), ImageKind::avif},
      {"mif1 with avif at 16", ftyp("mif1", "avif", "miaf"), std::nullopt},
      {"heic", ftyp("heic"), ImageKind::heif},
      {"heix", ftyp("heix"), ImageKind::heif},
      {"mif1 with heic at 16", ftyp("mif1", "heic", "miaf"), ImageKind::heif},
      {"mif1 with heic at 20", ftyp("mif1", "miaf", "heic"), ImageKind::heif},
      {"mif1 heic at 16, avif at 20", ftyp("mif1", "heic", "avif"), ImageKind::avif},
      {"msf1 with hevc at 20", ftyp("msf1", "miaf", "hevc"), ImageKind::heif},
      {"msf1 with hevc at 16", ftyp("msf1", "hevc", "miaf"), std::nullopt},
      {"heim", ftyp("heim", "mif1", "heic"), std::nullopt},
      {"heis", ftyp("heis", "mif1", "heic"), std::nullopt},
      {"mif1 alone", ftyp("mif1", "mif1", "miaf"), std::nullopt},
      {"ftyp box over 16 MiB",
       head("\x01\0\0\x18"
            "ftypheic"sv),
       std::nullopt},
      {"panasonic rw2", head("IIU\0\x18\0\0\0\x88\xE7\x74\xD8"sv), ImageKind::panasonicRw2},
      {"IIU without its signature", head("IIU\0\x18\0\0\0"sv), std::nullopt},
      {"tiff little", head("II*\0\x08\0\0\0"sv), ImageKind::tiff},
      {"tiff big", head("MM\0*\0\0\0\x08"sv), ImageKind::tiff},
      {"mixed byte order mark", head("IM\0*"sv), std::nullopt},
      {"png", head("\x89PNG\r\n\x1A\n"), ImageKind::png},
      {"photoshop", head("8BPS\0\x01"sv), ImageKind::photoshop},
      {"bmp", head("BM6\0"sv), ImageKind::bmp},
      {"webp", head("RIFF\x10\0\0\0WEBPVP8 "sv), ImageKind::webp},
      {"riff wave", head("RIFF\x10\0\0\0WAVEfmt "sv), std::nullopt},
      {"xmp", head("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"), ImageKind::xmp},
      {"gif87a", head("GIF87a"), ImageKind::gif},
      {"gif89a", head("GIF89a"), ImageKind::gif},
      {"gif88a", head("GIF88a"), std::nullopt},
      {"ppm P6 line feed", head("P6\n1 1\n255\n"), ImageKind::ppm},
      {"ppm P3 carriage return", head("P3\r"), ImageKind::ppm},
      {"ppm P6 tab", head("P6\t"), ImageKind::ppm},
      {"ppm P3 space", head("P3 1 1 255"), ImageKind::ppm},
      {"pgm P5", head("P5\n"), std::nullopt},
      {"P6 then a letter", head("P6x"), std::nullopt},
      {"text", head("hello, this is not an image"), std::nullopt},
      {"zeros", head(""), std::nullopt},
  };
  for (const SniffCase& c : cases) {
    SCOPED_TRACE(c.name);
    ByteSource source(c.bytes);
    Result<ImageKind> kind = sniffImageType(source);
    // The ASSERT comes before the value or the error is read, since only one of them exists. It
    // also leaves the test at once, so later cases don't run; the trace names the failing one.
    if (c.kind) {
      ASSERT_TRUE(kind) << kind.error().text;
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind);
      EXPECT_EQ(kind.error().text, "error imagetype not found");
    }
    EXPECT_EQ(source.position(), 0u) << "sniffing consumes nothing";
  }
}

// The 23-byte and 24-byte inputs start with the same JPEG bytes, so length alone decides. Too
// short an input gives "EOF", not the error for an unknown type.
TEST(Sniff, NeedsTwentyFourBytes) {
  const Bytes jpeg = exiftest::plainJpeg();
  for (size_t size : {size_t{0}, size_t{2}, size_t{23}}) {
    SCOPED_TRACE(size);
    ByteSource source{std::span<const uint8_t>(jpeg).first(size)};
    Result<ImageKind> kind = sniffImageType(source);
    ASSERT_FALSE(kind);
    EXPECT_EQ(kind.error().text, "EOF");
  }
  ByteSource source{std::span<const uint8_t>(jpeg).first(24)};
  EXPECT_TRUE(sniffImageType(source));
}

}  // namespace
