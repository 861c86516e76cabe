#pragma once

// Byte builders for EXIF test data: TIFF blocks laid out by hand (exact
// offsets, any entry) or automatically (as a camera would), JPEG segments,
// PNG chunks and a HEIF-like box file. Everything is plain bytes in a
// std::vector; nothing here touches the reader under test.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exif/exif_walk.h"
#include "exif/readings.h"
#include "exif/record.h"

// Lets test failures show a record's fields.
void PrintTo(const ExifRecord& record, std::ostream* out);

namespace exiftest {

using Bytes = std::vector<uint8_t>;

// The bytes of a text, without a terminator ("a\0b"sv keeps its 00).
Bytes bytesOf(std::string_view text);
// a followed by b.
Bytes concat(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Entry types.
enum TiffType : uint16_t {
  kByte = 1,
  kAscii = 2,
  kShort = 3,
  kLong = 4,
  kRational = 5,
  kUndefined = 7,
  kSignedLong = 9,
  kSignedRational = 10,
  kAsciiLike = 240,
  kIfdType = 241,
};

// Tags the reader knows, and a few it must pass over.
namespace tag {
inline constexpr uint16_t make = 0x010F;
inline constexpr uint16_t model = 0x0110;
inline constexpr uint16_t dateTime = 0x0132;
inline constexpr uint16_t subIfds = 0x014A;
inline constexpr uint16_t exposureTime = 0x829A;
inline constexpr uint16_t exifPointer = 0x8769;
inline constexpr uint16_t gpsPointer = 0x8825;
inline constexpr uint16_t dateTimeOriginal = 0x9003;
inline constexpr uint16_t createDate = 0x9004;
inline constexpr uint16_t offsetTimeOriginal = 0x9011;
inline constexpr uint16_t subSecTimeOriginal = 0x9291;
inline constexpr uint16_t makerNote = 0x927C;
inline constexpr uint16_t interopPointer = 0xA005;
}  // namespace tag

// ---------------------------------------------------------------------------
// TIFF blocks by hand. Offsets count from the block's first byte (the TIFF
// header), as in the file.

// One 12-byte directory entry. Its value field holds either a number written
// in the block's byte order (a value offset, or a LONG value) or up to four
// raw bytes in file order (an inline ASCII value), zero padded.
struct RawEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint32_t field = 0;
  std::optional<std::array<uint8_t, 4>> fieldBytes;

  // The value lies at valueOffset (or, for a pointer, the directory does).
  static RawEntry at(uint16_t tag, uint16_t type, uint32_t count, uint32_t valueOffset);
  // The value is the given bytes (at most 4), held in the value field.
  static RawEntry inlineBytes(uint16_t tag, uint16_t type, uint32_t count, std::string_view bytes);
};

class TiffBuilder {
 public:
  // Starts a block with its 8-byte header: "II" 2A 00 or "MM" 00 2A, then the
  // first directory's offset.
  explicit TiffBuilder(ByteOrder order, uint32_t firstDirectoryOffset = 8);

  ByteOrder order() const { return order_; }

  // Writes a directory at offset: the entry count (entries.size() unless
  // count is given), the entries, then the 4-byte link to the next directory
  // (none when nextLink is nullopt). Returns the offset just past it.
  uint32_t directory(uint32_t offset, const std::vector<RawEntry>& entries,
                     std::optional<uint32_t> nextLink = 0, std::optional<uint16_t> count = {});

  // Raw bytes at offset; the block grows (zero filled) as needed.
  TiffBuilder& bytes(uint32_t offset, std::span<const uint8_t> data);
  TiffBuilder& text(uint32_t offset, std::string_view data);  // no terminator added
  TiffBuilder& u16(uint32_t offset, uint16_t value);          // in the block's order
  TiffBuilder& u32(uint32_t offset, uint32_t value);
  // Grows the block (zero filled) to at least size bytes.
  TiffBuilder& padTo(uint32_t size);

  uint32_t size() const { return static_cast<uint32_t>(block_.size()); }
  const Bytes& block() const { return block_; }

 private:
  ByteOrder order_;
  Bytes block_;
};

// The header bytes alone: byte order mark, 42, first directory offset.
Bytes tiffHeader(ByteOrder order, uint32_t firstDirectoryOffset);

// ---------------------------------------------------------------------------
// TIFF blocks laid out automatically: IFD0 at offset 8, then every
// directory in the order it was added, each directory's table (with its
// link) followed by its values longer than 4 bytes in entry order. Pointers
// are filled in once every directory has its place.

class ExifLayout {
 public:
  using Directory = size_t;

  explicit ExifLayout(ByteOrder order) : order_(order), directories_(1) {}

  Directory ifd0() const { return 0; }
  Directory addDirectory();

  // ASCII text with its terminating 00 (count includes it).
  ExifLayout& ascii(Directory in, uint16_t tag, std::string_view text);
  // Any value: the bytes in file order; count defaults to what they hold.
  ExifLayout& value(Directory in, uint16_t tag, uint16_t type, Bytes valueBytes,
                    std::optional<uint32_t> count = {});
  // LONG values in the block's order.
  ExifLayout& longs(Directory in, uint16_t tag, const std::vector<uint32_t>& values);
  // A LONG entry (or another type) holding the offset of directory `to`.
  ExifLayout& pointer(Directory in, uint16_t tag, Directory to, uint16_t type = kLong);
  // An entry of several LONG offsets, one per listed directory (SubIFDs).
  ExifLayout& pointers(Directory in, uint16_t tag, const std::vector<Directory>& to);
  // The link after `from`'s table points to `to` (IFD0 to IFD1).
  ExifLayout& link(Directory from, Directory to);

  // Offset of a directory in the block build() gives.
  uint32_t offsetOf(Directory directory) const;
  Bytes build() const;

 private:
  struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    Bytes value;                      // file order
    std::vector<Directory> pointsTo;  // LONG offsets to fill in
  };
  struct Table {
    std::vector<Entry> entries;
    std::optional<Directory> next;
  };
  std::vector<uint32_t> offsets() const;

  ByteOrder order_;
  std::vector<Table> directories_;
};

// The three tags of the capture time, as the Exif directory holds them.
struct CaptureTags {
  std::optional<std::string> dateTimeOriginal;
  std::optional<std::string> subSecTimeOriginal;
  std::optional<std::string> offsetTimeOriginal;
};

// A block as a camera writes it: IFD0 (Make, Model, DateTime, Exif pointer,
// link to IFD1), the Exif directory (ExposureTime, the given capture tags,
// CreateDate, SubSec and offset in file-typical order) and IFD1.
Bytes cameraExifBlock(ByteOrder order, const CaptureTags& tags, std::string_view make = "Phone");

// ---------------------------------------------------------------------------
// JPEG files, segment by segment.

class JpegBuilder {
 public:
  JpegBuilder& soi();
  JpegBuilder& eoi();
  // FF marker, a length field counting itself and the payload, the payload.
  JpegBuilder& segment(uint8_t marker, std::span<const uint8_t> payload);
  // The same with a length field of your choice (which may lie).
  JpegBuilder& segmentWithLength(uint8_t marker, uint16_t lengthField,
                                 std::span<const uint8_t> payload);
  JpegBuilder& app0Jfif();
  // APP1 with "Exif" 00 00 and the TIFF block.
  JpegBuilder& app1Exif(std::span<const uint8_t> tiffBlock);
  // APP1 with the XMP namespace (29 bytes with its 00) and the packet.
  JpegBuilder& app1Xmp(std::string_view packet);
  // A 69-byte quantisation table segment: where the reader stops.
  JpegBuilder& dqt();
  // What follows the tables in a real file: SOF0, DHT, SOS, scan bytes, EOI.
  JpegBuilder& imageBody(size_t scanBytes = 256);
  JpegBuilder& raw(std::span<const uint8_t> data);
  JpegBuilder& filler(size_t count, uint8_t byte = 0x00);

  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// SOI, APP0 JFIF, APP1 with the block, DQT, image body.
Bytes jpegWithExif(std::span<const uint8_t> tiffBlock);
// SOI, APP0 JFIF, DQT, image body: a JPEG without EXIF.
Bytes plainJpeg();

// ---------------------------------------------------------------------------
// PNG files, chunk by chunk; CRCs are real so other tools accept the files.

class PngBuilder {
 public:
  PngBuilder();  // the 8-byte signature
  PngBuilder& chunk(std::string_view type, std::span<const uint8_t> data);
  // A chunk whose length field says lengthField whatever the data holds.
  PngBuilder& chunkWithLength(std::string_view type, uint32_t lengthField,
                              std::span<const uint8_t> data);
  PngBuilder& ihdr(uint32_t width = 1, uint32_t height = 1);
  PngBuilder& idat();  // a 1x1 grey image's data
  PngBuilder& iend();
  PngBuilder& exif(std::span<const uint8_t> tiffBlock) { return chunk("eXIf", tiffBlock); }
  PngBuilder& raw(std::span<const uint8_t> data);

  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// IHDR, eXIf with the block, IDAT, IEND.
Bytes pngWithExif(std::span<const uint8_t> tiffBlock);

uint32_t crc32(std::span<const uint8_t> data);

// ---------------------------------------------------------------------------
// HEIF-like files: ISO base media boxes, not a decodable image.

// 32-bit size, 4-byte type, payload.
Bytes isoBox(std::string_view type, std::span<const uint8_t> payload);
// An "ftyp" box: major brand, minor version 0, compatible brands.
Bytes ftypBox(std::string_view majorBrand, const std::vector<std::string_view>& compatible);
// ftyp (major brand, compatible "mif1" "heic"), a "meta" box of metaSize
// filler bytes, then an "mdat" holding the Exif item as HEIF stores it:
// a 4-byte offset (6) to the TIFF header, "Exif" 00 00, then the block.
Bytes heifLike(std::span<const uint8_t> tiffBlock, std::string_view majorBrand = "heic",
               size_t metaSize = 300);

}  // namespace exiftest
