/*
 * Assembles EXIF test data as byte vectors, from single numbers up to whole JPEG, PNG and
 * HEIF-like files. The put helpers write at an offset and grow the vector when needed, so
 * appending is just a write at its current end. A TIFF block comes either from TiffBuilder, which
 * writes at once where the caller says, or from ExifLayout, which collects entries and settles
 * offsets and pointers in build. The file builders then wrap the finished block without changing
 * it. In JpegBuilder and PngBuilder the order of calls is the order of bytes in the file.
 */
#include "support/exif_builder.h"

#include <algorithm>

// GoogleTest finds this overload through the namespace of ExifRecord, so it must stay outside
// exiftest.
void PrintTo(const ExifRecord& record, std::ostream* out) {
  *out << "{dateTimeOriginalSeconds ";
  // A missing time prints as a word, which keeps it apart from a time of 0 seconds.
  if (record.dateTimeOriginalSeconds) {
    *out << *record.dateTimeOriginalSeconds;
  } else {
    *out << "absent";
  }
  *out << ", subSecondMillis " << record.subSecondMillis << ", offsetSeconds "
       << record.offsetSeconds << "}";
}

namespace exiftest {

namespace {

// Writes over what is there and grows the vector only when the two bytes don't fit. 0x1234 becomes
// 12 34 in big order and 34 12 in little.
void put16(Bytes& out, size_t at, uint16_t value, ByteOrder order) {
  if (out.size() < at + 2) out.resize(at + 2);
  const auto hi = static_cast<uint8_t>(value >> 8), lo = static_cast<uint8_t>(value);
  out[at] = order == ByteOrder::big ? hi : lo;
  out[at + 1] = order == ByteOrder::big ? lo : hi;
}

void put32(Bytes& out, size_t at, uint32_t value, ByteOrder order) {
  if (out.size() < at + 4) out.resize(at + 4);
  for (size_t i = 0; i < 4; ++i) {
    // Over the four bytes the shift runs 24, 16, 8, 0 in big order and 0, 8, 16, 24 in little; the
    // cast keeps the lowest 8 bits. So 125 is 00 00 00 7D or 7D 00 00 00.
    const size_t shift = order == ByteOrder::big ? 24 - 8 * i : 8 * i;
    out[at + i] = static_cast<uint8_t>(value >> shift);
  }
}

// Kept out of line: g++ 12 at -O3 warns wrongly about vector::insert() from
// small ranges once it is inlined into its callers.
[[gnu::noinline]] void append(Bytes& out, std::span<const uint8_t> data) {
  out.insert(out.end(), data.begin(), data.end());
}

[[gnu::noinline]] void appendText(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

void appendBig32(Bytes& out, uint32_t value) { put32(out, out.size(), value, ByteOrder::big); }

// Bytes per element of an entry type, from which value() derives a count. Types not listed count
// as single bytes, so the result is never 0 and can be divided by.
uint32_t unitSize(uint16_t type) {
  switch (type) {
    case 3:
    case 8: return 2;
    case 4:
    case 9:
    case 11:
    case 241: return 4;
    case 5:
    case 10:
    case 12: return 8;
    default: return 1;
  }
}

}  // namespace

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.begin(), a.end());
  append(out, b);
  return out;
}

// --- TIFF by hand ----------------------------------------------------------

RawEntry RawEntry::at(uint16_t tag, uint16_t type, uint32_t count, uint32_t valueOffset) {
  // With no raw bytes set, directory() writes the last argument as a number in the block's byte
  // order.
  return RawEntry{tag, type, count, valueOffset, std::nullopt};
}

RawEntry RawEntry::inlineBytes(uint16_t tag, uint16_t type, uint32_t count,
                               std::string_view bytes) {
  // Bytes past the fourth are dropped and missing ones stay 0. The count is stored as given, so an
  // entry can claim more or fewer elements than the field holds.
  std::array<uint8_t, 4> field{};
  for (size_t i = 0; i < field.size() && i < bytes.size(); ++i) {
    field[i] = static_cast<uint8_t>(bytes[i]);
  }
  return RawEntry{tag, type, count, 0, field};
}

Bytes tiffHeader(ByteOrder order, uint32_t firstDirectoryOffset) {
  Bytes header =
      order == ByteOrder::big ? Bytes{'M', 'M', 0x00, 0x2A} : Bytes{'I', 'I', 0x2A, 0x00};
  // Writing at offset 4 extends the 4-byte mark to the full 8-byte header.
  put32(header, 4, firstDirectoryOffset, order);
  return header;
}

TiffBuilder::TiffBuilder(ByteOrder order, uint32_t firstDirectoryOffset)
    : order_(order), block_(tiffHeader(order, firstDirectoryOffset)) {}

// With two entries at offset 8, the count takes 8 and 9, the entries start at 10 and 22, the link
// lies at 34, and 38 is returned; without a link it is 34. Anything already at these offsets is
// overwritten.
uint32_t TiffBuilder::directory(uint32_t offset, const std::vector<RawEntry>& entries,
                                std::optional<uint32_t> nextLink, std::optional<uint16_t> count) {
  // A given count changes only this field. The entries written are still those in the list, so a
  // table can claim more or fewer than it has.
  put16(block_, offset, count.value_or(static_cast<uint16_t>(entries.size())), order_);
  size_t at = offset + 2;
  for (const RawEntry& entry : entries) {
    put16(block_, at, entry.tag, order_);
    put16(block_, at + 2, entry.type, order_);
    put32(block_, at + 4, entry.count, order_);
    // Raw bytes are copied as they stand, while a number is turned into the block's byte order.
    if (entry.fieldBytes) {
      bytes(static_cast<uint32_t>(at + 8), *entry.fieldBytes);
    } else {
      put32(block_, at + 8, entry.field, order_);
    }
    at += 12;
  }
  // A link of 0 still takes four bytes; nullopt writes nothing, so a block can end right after its
  // last entry.
  if (nextLink) {
    put32(block_, at, *nextLink, order_);
    at += 4;
  }
  return static_cast<uint32_t>(at);
}

TiffBuilder& TiffBuilder::bytes(uint32_t offset, std::span<const uint8_t> data) {
  // Empty data at an offset past the end still grows the block up to that offset.
  if (block_.size() < offset + data.size()) block_.resize(offset + data.size());
  std::copy(data.begin(), data.end(), block_.begin() + offset);
  return *this;
}

TiffBuilder& TiffBuilder::text(uint32_t offset, std::string_view data) {
  return bytes(offset, bytesOf(data));
}

TiffBuilder& TiffBuilder::u16(uint32_t offset, uint16_t value) {
  put16(block_, offset, value, order_);
  return *this;
}

TiffBuilder& TiffBuilder::u32(uint32_t offset, uint32_t value) {
  put32(block_, offset, value, order_);
  return *this;
}

TiffBuilder& TiffBuilder::padTo(uint32_t size) {
  if (block_.size() < size) block_.resize(size);
  return *this;
}

// --- TIFF laid out ---------------------------------------------------------

ExifLayout::Directory ExifLayout::addDirectory() {
  // The handle is an index, so it stays valid while more directories are added. The constructor
  // has already made IFD0 at index 0, so the first call returns 1.
  directories_.emplace_back();
  return directories_.size() - 1;
}

ExifLayout& ExifLayout::ascii(Directory in, uint16_t tag, std::string_view text) {
  Bytes value = bytesOf(text);
  // The terminator counts towards the size: "Phone" makes 6 bytes and is stored outside its entry,
  // while a text of up to 3 characters fits inside.
  value.push_back(0);
  return this->value(in, tag, kAscii, std::move(value));
}

ExifLayout& ExifLayout::value(Directory in, uint16_t tag, uint16_t type, Bytes valueBytes,
                              std::optional<uint32_t> count) {
  // Eight bytes of type RATIONAL give 8 / 8 = 1. A count passed by the caller is not compared with
  // the bytes, and the division drops a remainder.
  const uint32_t counted =
      count.value_or(static_cast<uint32_t>(valueBytes.size() / unitSize(type)));
  directories_[in].entries.push_back(Entry{tag, type, counted, std::move(valueBytes), {}});
  return *this;
}

ExifLayout& ExifLayout::longs(Directory in, uint16_t tag, const std::vector<uint32_t>& values) {
  Bytes bytes;
  // The size is read before put32 grows the vector, so each number lands directly behind the
  // previous one.
  for (uint32_t v : values) put32(bytes, bytes.size(), v, order_);
  return value(in, tag, kLong, std::move(bytes));
}

ExifLayout& ExifLayout::pointer(Directory in, uint16_t tag, Directory to, uint16_t type) {
  // The four zero bytes hold the place of the offset, which isn't known yet. The target is looked
  // up only in build().
  directories_[in].entries.push_back(Entry{tag, type, 1, Bytes(4), {to}});
  return *this;
}

ExifLayout& ExifLayout::pointers(Directory in, uint16_t tag, const std::vector<Directory>& to) {
  // The placeholder has the size of the final offsets, 4 bytes per target, because offsets()
  // reserves room by it. A different size would put later directories in the wrong place.
  directories_[in].entries.push_back(
      Entry{tag, kLong, static_cast<uint32_t>(to.size()), Bytes(4 * to.size()), to});
  return *this;
}

ExifLayout& ExifLayout::link(Directory from, Directory to) {
  directories_[from].next = to;
  return *this;
}

// Must reserve exactly what build() writes. One entry with a 6-byte value makes IFD0 take 2 + 12 +
// 4 + 6 = 24 bytes, so the next directory starts at 8 + 24 = 32. Nothing is aligned: a value of
// odd length can move the next directory to an odd offset.
std::vector<uint32_t> ExifLayout::offsets() const {
  std::vector<uint32_t> placed;
  uint32_t at = 8;
  for (const Table& table : directories_) {
    placed.push_back(at);
    at += 2 + 12 * static_cast<uint32_t>(table.entries.size()) + 4;
    for (const Entry& entry : table.entries) {
      // Values of up to 4 bytes live in the entry's own field and need no extra room.
      if (entry.value.size() > 4) at += static_cast<uint32_t>(entry.value.size());
    }
  }
  return placed;
}

// Worked out anew from the entries present now. Adding a long value to an earlier directory
// afterwards moves the result.
uint32_t ExifLayout::offsetOf(Directory directory) const { return offsets()[directory]; }

Bytes ExifLayout::build() const {
  // Every offset is known before the first byte is written, so a pointer or link can name a
  // directory that comes later. There is at least IFD0, so placed[0] exists.
  const std::vector<uint32_t> placed = offsets();
  Bytes block = tiffHeader(order_, placed[0]);
  for (size_t d = 0; d < directories_.size(); ++d) {
    const Table& table = directories_[d];
    size_t at = placed[d];
    // Long values start behind the table and its link, and valueAt moves on with each one written.
    size_t valueAt = at + 2 + 12 * table.entries.size() + 4;
    put16(block, at, static_cast<uint16_t>(table.entries.size()), order_);
    at += 2;
    for (const Entry& entry : table.entries) {
      Bytes value = entry.value;
      // The placeholder is replaced in a copy, which leaves the layout unchanged and lets build()
      // run again.
      if (!entry.pointsTo.empty()) {
        value.clear();
        for (Directory to : entry.pointsTo) put32(value, value.size(), placed[to], order_);
      }
      put16(block, at, entry.tag, order_);
      put16(block, at + 2, entry.type, order_);
      put32(block, at + 4, entry.count, order_);
      // A long value leaves its offset in the field at byte 8 of the entry; a short one is put
      // there itself, filled up with zeros on the right in either byte order.
      if (value.size() > 4) {
        put32(block, at + 8, static_cast<uint32_t>(valueAt), order_);
        if (block.size() < valueAt + value.size()) block.resize(valueAt + value.size());
        std::copy(value.begin(), value.end(), block.begin() + valueAt);
        valueAt += value.size();
      } else {
        value.resize(4);
        if (block.size() < at + 12) block.resize(at + 12);
        std::copy(value.begin(), value.end(), block.begin() + at + 8);
      }
      at += 12;
    }
    // A directory without a successor gets link 0, which ends the chain.
    put32(block, at, table.next ? placed[*table.next] : 0, order_);
    if (block.size() < valueAt) block.resize(valueAt);
  }
  return block;
}

// The dates in IFD0, CreateDate and IFD1 lie in 2001, 2002 and 2003, so a reader that takes the
// wrong one gives a recognisable result. A capture tag that isn't set is left out, not written
// empty.
Bytes cameraExifBlock(ByteOrder order, const CaptureTags& tags, std::string_view make) {
  ExifLayout layout(order);
  const ExifLayout::Directory ifd0 = layout.ifd0();
  const ExifLayout::Directory exif = layout.addDirectory();
  const ExifLayout::Directory ifd1 = layout.addDirectory();
  // ExifLayout doesn't sort, so tags are added in ascending order in each directory, as TIFF asks
  // for.
  layout.ascii(ifd0, tag::make, make)
      .ascii(ifd0, tag::model, "Model 7")
      .ascii(ifd0, tag::dateTime, "2001:02:03 04:05:06")
      .pointer(ifd0, tag::exifPointer, exif)
      .link(ifd0, ifd1);
  Bytes exposure;  // 1/125 s
  put32(exposure, 0, 1, order);
  put32(exposure, 4, 125, order);
  layout.value(exif, tag::exposureTime, kRational, exposure);
  if (tags.dateTimeOriginal) layout.ascii(exif, tag::dateTimeOriginal, *tags.dateTimeOriginal);
  layout.ascii(exif, tag::createDate, "2002:03:04 05:06:07");
  if (tags.offsetTimeOriginal) {
    layout.ascii(exif, tag::offsetTimeOriginal, *tags.offsetTimeOriginal);
  }
  if (tags.subSecTimeOriginal) {
    layout.ascii(exif, tag::subSecTimeOriginal, *tags.subSecTimeOriginal);
  }
  layout.ascii(ifd1, tag::dateTime, "2003:04:05 06:07:08");
  return layout.build();
}

// --- JPEG ------------------------------------------------------------------

JpegBuilder& JpegBuilder::soi() { return raw(Bytes{0xFF, 0xD8}); }

JpegBuilder& JpegBuilder::eoi() { return raw(Bytes{0xFF, 0xD9}); }

JpegBuilder& JpegBuilder::segment(uint8_t marker, std::span<const uint8_t> payload) {
  // The field counts its own two bytes: 65 bytes of payload give 67, or 00 43. It has 16 bits, so
  // a payload may have at most 65533 bytes.
  return segmentWithLength(marker, static_cast<uint16_t>(payload.size() + 2), payload);
}

JpegBuilder& JpegBuilder::segmentWithLength(uint8_t marker, uint16_t lengthField,
                                            std::span<const uint8_t> payload) {
  bytes_.push_back(0xFF);
  bytes_.push_back(marker);
  // JPEG lengths are stored high byte first, whatever the byte order of the TIFF block inside.
  bytes_.push_back(static_cast<uint8_t>(lengthField >> 8));
  bytes_.push_back(static_cast<uint8_t>(lengthField));
  append(bytes_, payload);
  return *this;
}

JpegBuilder& JpegBuilder::app0Jfif() {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zeros; the payload is 14 bytes, so the length field says 16.
  return segment(0xE0, bytesOf("JFIF\0\x01\x02\x00\x00\x01\x00\x01\x00\x00"sv));
}

JpegBuilder& JpegBuilder::app1Exif(std::span<const uint8_t> tiffBlock) {
  using namespace std::string_view_literals;
  // The six bytes in front move the block within the file but not its offsets, which count from
  // the TIFF header.
  return segment(0xE1, concat(bytesOf("Exif\0\0"sv), tiffBlock));
}

JpegBuilder& JpegBuilder::app1Xmp(std::string_view packet) {
  using namespace std::string_view_literals;
  // The marker is the same E1 as for EXIF, so a reader can tell the two apart only by this leading
  // name.
  return segment(0xE1, concat(bytesOf("http://ns.adobe.com/xap/1.0/\0"sv), bytesOf(packet)));
}

JpegBuilder& JpegBuilder::dqt() {
  Bytes table(65);
  table[0] = 0x00;  // 8-bit precision, table 0
  // The values run from 1 to 50 and repeat; a quantisation value must not be 0.
  for (size_t i = 1; i < table.size(); ++i) table[i] = static_cast<uint8_t>(1 + i % 50);
  return segment(0xDB, table);
}

JpegBuilder& JpegBuilder::imageBody(size_t scanBytes) {
  // SOF0: 8-bit, 1x1, one component.
  segment(0xC0, Bytes{0x08, 0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x11, 0x00});
  // DHT: a DC table with one code.
  Bytes dht(17 + 1);
  // One byte for class and number, 16 counts by code length and one symbol make 18 bytes. The
  // count at index 1 stands for a single code of length 1, and its symbol stays 0.
  dht[0] = 0x00;
  dht[1] = 1;
  segment(0xC4, dht);
  // SOS: one component, then entropy-coded bytes free of FF.
  segment(0xDA, Bytes{0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
  // The bytes run from 0x10 to 0xEF and repeat after 224, so none can be taken for the start of a
  // marker.
  for (size_t i = 0; i < scanBytes; ++i) bytes_.push_back(static_cast<uint8_t>(0x10 + i % 0xE0));
  return eoi();
}

JpegBuilder& JpegBuilder::raw(std::span<const uint8_t> data) {
  append(bytes_, data);
  return *this;
}

JpegBuilder& JpegBuilder::filler(size_t count, uint8_t byte) {
  bytes_.insert(bytes_.end(), count, byte);
  return *this;
}

Bytes jpegWithExif(std::span<const uint8_t> tiffBlock) {
  // Returning by value copies the bytes before the temporary builder is destroyed; a reference
  // would dangle.
  return JpegBuilder().soi().app0Jfif().app1Exif(tiffBlock).dqt().imageBody().bytes();
}

Bytes plainJpeg() { return JpegBuilder().soi().app0Jfif().dqt().imageBody().bytes(); }

// --- PNG -------------------------------------------------------------------

uint32_t crc32(std::span<const uint8_t> data) {
  // PNG's CRC starts with all bits set and is inverted at the end.
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t byte : data) {
    crc ^= byte;
    // 0 - (crc & 1) is all ones when the bit shifted out is 1 and zero otherwise, so the
    // polynomial is applied only in the first case.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

PngBuilder::PngBuilder() : bytes_{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A} {}

PngBuilder& PngBuilder::chunk(std::string_view type, std::span<const uint8_t> data) {
  return chunkWithLength(type, static_cast<uint32_t>(data.size()), data);
}

PngBuilder& PngBuilder::chunkWithLength(std::string_view type, uint32_t lengthField,
                                        std::span<const uint8_t> data) {
  appendBig32(bytes_, lengthField);
  // The CRC covers type and data but not the length. A false length field therefore still comes
  // with a CRC that fits the bytes written.
  const Bytes typeAndData = concat(bytesOf(type), data);
  append(bytes_, typeAndData);
  appendBig32(bytes_, crc32(typeAndData));
  return *this;
}

PngBuilder& PngBuilder::ihdr(uint32_t width, uint32_t height) {
  Bytes data;
  put32(data, 0, width, ByteOrder::big);
  put32(data, 4, height, ByteOrder::big);
  data.insert(data.end(), {8, 0, 0, 0, 0});  // 8-bit grey, no interlace
  return chunk("IHDR", data);
}

// Fits only the default 1x1 header; a larger ihdr would announce more pixels than this stream
// holds.
PngBuilder& PngBuilder::idat() {
  // zlib stream of the one scanline 00 00 (filter none, one black pixel).
  return chunk("IDAT", Bytes{0x78, 0x01, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01});
}

PngBuilder& PngBuilder::iend() { return chunk("IEND", {}); }

PngBuilder& PngBuilder::raw(std::span<const uint8_t> data) {
  append(bytes_, data);
  return *this;
}

Bytes pngWithExif(std::span<const uint8_t> tiffBlock) {
  return PngBuilder().ihdr().exif(tiffBlock).idat().iend().bytes();
}

// --- HEIF-like -------------------------------------------------------------

Bytes isoBox(std::string_view type, std::span<const uint8_t> payload) {
  Bytes box;
  // The size includes the 8 header bytes: 16 bytes of payload give 24.
  appendBig32(box, static_cast<uint32_t>(8 + payload.size()));
  appendText(box, type);
  append(box, payload);
  return box;
}

Bytes ftypBox(std::string_view majorBrand, const std::vector<std::string_view>& compatible) {
  Bytes payload = bytesOf(majorBrand);
  appendBig32(payload, 0);
  for (std::string_view brand : compatible) appendText(payload, brand);
  return isoBox("ftyp", payload);
}

Bytes heifLike(std::span<const uint8_t> tiffBlock, std::string_view majorBrand, size_t metaSize) {
  using namespace std::string_view_literals;
  Bytes file = ftypBox(majorBrand, {"mif1", "heic"});
  append(file, isoBox("meta", Bytes(metaSize, 0x00)));
  Bytes item;
  // The 6 counts from the end of this field and skips "Exif" and its two zeros. With a four-letter
  // brand and the default metaSize, ftyp ends at 24 and meta at 332, so the TIFF header lies at
  // 332 + 8 + 4 + 6 = 350.
  appendBig32(item, 6);
  appendText(item, "Exif\0\0"sv);
  append(item, tiffBlock);
  append(file, isoBox("mdat", item));
  return file;
}

}  // namespace exiftest
