/*
 * Runs three EXIF readings, for JPEG, for PNG and for files scanned for a TIFF header, over bytes
 * built in memory, and compares the record or the exact error text. A case usually goes through
 * run, which wraps the bytes in a fresh ByteSource, so no read position carries over to the next
 * case. Successes are mostly measured against kTagsRecord, the parsed form of the kTags strings
 * that cameraBlock puts into the files. Failure tables go through expectFailures, and
 * cutEverywhere repeats a reading on shortened copies of one file.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "exif/readings.h"
#include "support/exif_builder.h"

namespace {

using namespace std::string_view_literals;
using namespace exiftest;

using Reading = Result<ExifRecord> (*)(ByteSource&);

// 2023-05-01 23:59:59 counted as if it were UTC: the day starts at 1682899200, and 86399 seconds
// are added.
constexpr int64_t k20230501235959 = 1682985599;

// The span does not own its bytes and the source lives only for this call. A temporary such as
// plainJpeg() can be passed directly, since it lasts until the full expression ends.
Result<ExifRecord> run(Reading reading, std::span<const uint8_t> bytes) {
  ByteSource source(bytes);
  return reading(source);
}

const CaptureTags kTags{"2023:05:01 23:59:59", "999", "+08:00"};
// The +08:00 is kept apart as 28800 seconds and is not subtracted from the date, so the first
// field stands for the local clock time.
const ExifRecord kTagsRecord{k20230501235959, 999, 8 * 3600};

Bytes cameraBlock(ByteOrder order = ByteOrder::little) { return cameraExifBlock(order, kTags); }

struct FailureCase {
  const char* name;
  Bytes bytes;
  // Compared whole with the error's text, so one changed word in a message fails the case.
  std::string_view text;
};

// Returns void because ASSERT_FALSE leaves the function with a plain return. A reading that
// wrongly succeeds therefore ends the remaining cases, while a wrong text is reported and the loop
// goes on.
void expectFailures(Reading reading, std::span<const FailureCase> cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ExifRecord> result = run(reading, c.bytes);
    // The record is dereferenced only when the assertion fails, which is just when there is one.
    ASSERT_FALSE(result) << testing::PrintToString(*result);
    EXPECT_EQ(result.error().text, c.text);
  }
}

// Bytes that end the marker walk with success: DQT and enough behind it.
Bytes tablesAndImage() { return JpegBuilder().dqt().imageBody().bytes(); }

// --- JPEG -----------------------------------------------------------------------

TEST(JpegReading, ReadsTheExifBlockInEitherByteOrder) {
  for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
    Result<ExifRecord> record = run(readJpegExif, jpegWithExif(cameraBlock(order)));
    ASSERT_TRUE(record) << record.error().text;
    EXPECT_EQ(*record, kTagsRecord);
  }
}

// A JPEG without EXIF is a success with an empty record, whereas the PNG and scan readings answer
// "error no Exif" to a file without a block.
TEST(JpegReading, SucceedsEmptyWithoutExif) {
  Result<ExifRecord> record = run(readJpegExif, plainJpeg());
  ASSERT_TRUE(record) << record.error().text;
  EXPECT_EQ(*record, ExifRecord{});
}

// The reading stops at the first DQT: a megabyte of image data behind it is
// never pulled in.
TEST(JpegReading, ReadsOnlyUpToTheFirstDqt) {
  const Bytes header = JpegBuilder().soi().app0Jfif().app1Exif(cameraBlock()).bytes();
  Bytes file = concat(header, JpegBuilder().dqt().imageBody(1 << 20).bytes());
  // Built here and not through run, because bytesPulled is asked after the reading.
  ByteSource source(file);
  Result<ExifRecord> record = readJpegExif(source);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, kTagsRecord);
  // One window of read-ahead past the header is allowed.
  EXPECT_LE(source.bytesPulled(), header.size() + ByteSource::kWindow);
}

TEST(JpegReading, MarkerWalk) {
  const Bytes block = cameraBlock();
  const Bytes exifApp1 = JpegBuilder().app1Exif(block).bytes();
  const Bytes tail = tablesAndImage();
  // Each middle writes its own SOI, as the builder adds none. The tail's DQT ends the walk, so a
  // walk that passes over the EXIF block comes back with an empty record and not with an error.
  const auto file = [&](std::function<void(JpegBuilder&)> middle) {
    JpegBuilder b;
    middle(b);
    return concat(b.bytes(), tail);
  };
  // SOI raises a count and EOI lowers it. An EOI that leaves 0 or 2 lets the walk go on, while one
  // that leaves 1 ends it with "end of Image", as the Failures test shows. After 0 the next marker
  // has to be SOI. In the XMP case, 2 length bytes and a 29-byte identifier make 31, so nothing is
  // left to skip.
  const struct {
    const char* name;
    Bytes bytes;
    // True when kTagsRecord is expected, false when the walk must succeed with an empty record.
    bool dated;
  } cases[] = {
      {"frame header and comment before the EXIF", file([&](JpegBuilder& b) {
         b.soi().segment(0xC0, Bytes(9, 1)).segment(0xFE, bytesOf("hello")).raw(exifApp1);
       }),
       true},
      {"APP2 to APP15 are skipped", file([&](JpegBuilder& b) {
         b.soi();
         // The payloads are 226 to 239 bytes of FF, the byte that starts a marker, so a skip that
         // fell short would land on false markers.
         for (uint8_t m = 0xE2; m <= 0xEF; ++m) b.segment(m, Bytes(m, 0xFF));
         b.raw(exifApp1);
       }),
       true},
      {"other APP1 and XMP are skipped", file([&](JpegBuilder& b) {
         b.soi().segment(0xE1, bytesOf("other")).app1Xmp("<x:xmpmeta/>").raw(exifApp1);
       }),
       true},
      {"XMP with a length field of 31", file([&](JpegBuilder& b) {
         b.soi()
             .segmentWithLength(0xE1, 31, bytesOf("http://ns.adobe.com/xap/1.0/\0"sv))
             .raw(exifApp1);
       }),
       true},
      {"bytes other than FF between segments",
       file([&](JpegBuilder& b) { b.soi().filler(10, 0x00).filler(200, 0x42).raw(exifApp1); }),
       true},
      {"DRI takes 6 bytes whatever its length says", file([&](JpegBuilder& b) {
         // The six bytes are FF DD 40 00 00 10. Going by the length of 0x4000 would jump about 16
         // KB ahead and pass over the EXIF segment that follows.
         b.soi().segmentWithLength(0xDD, 0x4000, Bytes{0x00, 0x10}).raw(exifApp1);
       }),
       true},
      {"EXIF after the first DQT is not read",
       file([&](JpegBuilder& b) { b.soi().dqt().raw(exifApp1); }), false},
      {"a second EXIF APP1 is skipped", file([&](JpegBuilder& b) {
         // This block has another date and byte order, so the record would differ if it replaced
         // the first one.
         b.soi().raw(exifApp1).app1Exif(
             cameraExifBlock(ByteOrder::big, {"1999:01:01 00:00:00", {}, {}}));
       }),
       true},
      {"EOI brings a count of 1 to 0, SOI back to 1",
       file([&](JpegBuilder& b) { b.soi().eoi().soi().raw(exifApp1); }), true},
      {"EOI with a count of 3",
       file([&](JpegBuilder& b) { b.soi().soi().soi().eoi().raw(exifApp1); }), true},
      {"EXIF marker with an unknown byte order mark", file([&](JpegBuilder& b) {
         // The block is little-endian and must still give the full record with its mark
         // overwritten: a mark that is neither of the known two is read as little-endian.
         Bytes odd = block;
         odd[0] = 'X';
         odd[1] = 'Y';
         b.soi().app1Exif(odd);
       }),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ExifRecord> record = run(readJpegExif, c.bytes);
    ASSERT_TRUE(record) << record.error().text;
    EXPECT_EQ(*record, c.dated ? kTagsRecord : ExifRecord{});
  }
}

// The APP1's length field bounds the block: a date beyond it is not read.
TEST(JpegReading, LengthFieldBoundsTheBlock) {
  // A directory with one entry takes 2 bytes of count, 12 of entry and 4 of link, which gives the
  // offsets 8 + 18 = 26 and 26 + 18 = 44. The 20-byte date then ends at 64.
  TiffBuilder b(ByteOrder::little);
  b.directory(8, {RawEntry::at(tag::exifPointer, kLong, 1, 26)});
  b.directory(26, {RawEntry::at(tag::dateTimeOriginal, kAscii, 20, 44)});
  b.text(44, "2023:05:01 23:59:59\0"sv);
  // Both files carry the same 64 bytes and differ only in the length field. At 63 the date's
  // closing NUL lies outside the block, and the reading succeeds without a date.
  for (uint16_t blockSize : {uint16_t{64}, uint16_t{63}}) {
    SCOPED_TRACE(blockSize);
    JpegBuilder jpeg;
    // The field counts its own 2 bytes and the 6 of the Exif identifier besides the block: 72 for
    // a block of 64.
    jpeg.soi().segmentWithLength(0xE1, blockSize + 8, concat(bytesOf("Exif\0\0"sv), b.block()));
    const Bytes file = concat(jpeg.bytes(), tablesAndImage());
    Result<ExifRecord> record = run(readJpegExif, file);
    ASSERT_TRUE(record) << record.error().text;
    EXPECT_EQ(record->dateTimeOriginalSeconds.has_value(), blockSize == 64);
  }
}

TEST(JpegReading, Failures) {
  const Bytes block = cameraBlock();
  const Bytes tail = tablesAndImage();
  Bytes exifCut = JpegBuilder().soi().app1Exif(block).bytes();
  // The length field still promises the whole block, so the data runs out ten bytes early.
  exifCut.resize(exifCut.size() - 10);
  // An IFD0 offset of 4 points inside the 8-byte TIFF header. The padding to 40 bytes leaves room
  // for a directory, so the offset itself is what gets refused.
  TiffBuilder badIfd0(ByteOrder::little, 4);
  badIfd0.padTo(40);
  // An XMP length of 30 leaves 28 after its own two bytes, one less than the 29-byte identifier,
  // so the skip comes to -1. The two extra FF bytes form a marker whose length is taken from the
  // DQT's FF DB: 65499, more than the tail holds. An Exif length of 4, less the 8 bytes of length
  // field and identifier, gives a block size of -4.
  const FailureCase cases[] = {
      {"shorter than 24 bytes", Bytes{0xFF, 0xD8, 0xFF, 0xE0}, "EOF"},
      {"unknown kind", bytesOf("this is a text file, not a photo"), "error imagetype not found"},
      {"a PNG", pngWithExif(block), "error metadata reading not supported for this imagetype"},
      {"a HEIF", heifLike(block), "error metadata reading not supported for this imagetype"},
      {"cut with fewer than 64 bytes at a marker",
       JpegBuilder().soi().app0Jfif().filler(20).bytes(), "no JPEG Marker"},
      {"ends in filler without FF", concat(JpegBuilder().soi().bytes(), Bytes(500, 0x11)),
       "no JPEG Marker"},
      {"EOI with a count of 2", concat(JpegBuilder().soi().soi().eoi().bytes(), tail),
       "end of Image"},
      {"marker after EOI brought the count to 0",
       concat(JpegBuilder().soi().eoi().app0Jfif().bytes(), tail),
       "error no SOI marker before JPEG marker"},
      {"JPEG 2000",
       concat(
           bytesOf("\0\0\0\x0CjP  \r\n\x87\n\0\0\0\x14"
                   "ftypjp2 "sv),
           concat(Bytes(40, 0), concat(Bytes{0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x29}, Bytes(100, 0)))),
       "error no SOI marker before JPEG marker"},
      {"XMP with a length field of 30",
       concat(JpegBuilder()
                  .soi()
                  .segmentWithLength(0xE1, 30, bytesOf("http://ns.adobe.com/xap/1.0/\0"sv))
                  .bytes(),
              tail),
       "bufio: negative count"},
      {"segment running past the end",
       concat(JpegBuilder().soi().segmentWithLength(0xE0, 0xFFFF, Bytes{}).bytes(), tail), "EOF"},
      {"fill bytes read as a marker with a length",
       concat(JpegBuilder().soi().raw(Bytes{0xFF, 0xFF}).bytes(), tail), "EOF"},
      {"file ends inside the EXIF block", exifCut, "EOF"},
      {"IFD0 offset into the header",
       concat(JpegBuilder().soi().app1Exif(badIfd0.block()).bytes(), tail),
       "error the data is not long enough"},
      {"APP1 Exif with a length field below 8",
       concat(JpegBuilder()
                  .soi()
                  .segmentWithLength(0xE1, 4, concat(bytesOf("Exif\0\0"sv), block))
                  .bytes(),
              tail),
       "error the data is not long enough"},
  };
  expectFailures(readJpegExif, cases);
}

// --- PNG ------------------------------------------------------------------------

TEST(PngReading, ReadsTheExifChunk) {
  const Bytes block = cameraBlock(ByteOrder::big);
  // The length that wraps is 0xFFFFFFFC: with the 4 bytes of CRC added it reaches 2^32, which is 0
  // in 32 bits. The chunk given a length of 10 still holds the whole block behind it, and the
  // reading must go past those 10 bytes to find the tags.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"big-endian block", pngWithExif(block)},
      {"little-endian block", pngWithExif(cameraBlock(ByteOrder::little))},
      {"after IEND", PngBuilder().ihdr().idat().iend().exif(block).bytes()},
      {"CRCs are not checked",
       [&] {
         Bytes bytes = pngWithExif(block);
         // Index 29 is 8 bytes of signature, 8 of length and type, and 13 of IHDR data.
         bytes[8 + 8 + 13] ^= 0xFF;  // IHDR's CRC
         return bytes;
       }()},
      {"the chunk's length does not bound the block",
       PngBuilder().ihdr().chunkWithLength("eXIf", 10, block).bytes()},
      {"a length that wraps to a skip of 0",
       // The next header follows the type at once: no data, no CRC.
       PngBuilder().raw(Bytes{0xFF, 0xFF, 0xFF, 0xFC, 't', 'E', 'X', 't'}).exif(block).bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ExifRecord> record = run(readPngExif, c.bytes);
    ASSERT_TRUE(record) << record.error().text;
    EXPECT_EQ(*record, kTagsRecord);
  }
}

TEST(PngReading, Failures) {
  const Bytes block = cameraBlock();
  Bytes headerCut = PngBuilder().ihdr().chunkWithLength("eXIf", 8, block).bytes();
  // The added 8 are the chunk's length and type, so exifData is where the TIFF header starts.
  // Keeping 5 bytes from there cuts that 8-byte header short.
  const size_t exifData = PngBuilder().ihdr().bytes().size() + 8;
  headerCut.resize(exifData + 5);
  TiffBuilder farIfd0(ByteOrder::little, 0x100);
  // Running out of chunks gives "error no Exif", even inside a chunk header or a skipped chunk.
  // Once the eXIf block has been entered, a short file gives "EOF". For a first directory at 4 MiB
  // + 1 the end of the file is reported before the bound: "EOF" without padding, and the length
  // error when the padding reaches past the offset.
  const FailureCase cases[] = {
      {"empty", Bytes{}, "EOF"},
      {"5 bytes", Bytes{0x89, 'P', 'N', 'G', 0x0D}, "error no Exif"},
      {"7 bytes", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, "error no Exif"},
      {"not the signature", bytesOf("\x89PNG\r\n\x1A\x0B\0\0\0\0IEND"sv), "error no Exif"},
      {"the signature alone", PngBuilder().bytes(), "error no Exif"},
      {"no eXIf chunk", PngBuilder().ihdr().idat().iend().bytes(), "error no Exif"},
      {"a JPEG", jpegWithExif(block), "error no Exif"},
      {"chunk running past the end",
       PngBuilder().ihdr().chunkWithLength("IDAT", 1000, Bytes(10)).bytes(), "error no Exif"},
      {"short chunk header", concat(PngBuilder().ihdr().bytes(), Bytes{0, 0, 0, 4, 'e', 'X'}),
       "error no Exif"},
      {"type in another case", PngBuilder().ihdr().chunk("exif", block).bytes(), "error no Exif"},
      {"file ends in the TIFF header", headerCut, "EOF"},
      {"file ends before the first directory", PngBuilder().exif(farIfd0.block()).bytes(), "EOF"},
      {"file ends before a first directory past 4 MiB",
       PngBuilder().exif(TiffBuilder(ByteOrder::big, (4u << 20) + 1).block()).bytes(), "EOF"},
      {"first directory past 4 MiB",
       PngBuilder()
           .exif(TiffBuilder(ByteOrder::big, (4u << 20) + 1).padTo((4u << 20) + 40).block())
           .bytes(),
       "error the data is not long enough"},
  };
  expectFailures(readPngExif, cases);
}

// --- TIFF scan (HEIC) -------------------------------------------------------------

TEST(TiffScanReading, FindsTheFirstTiffHeader) {
  const Bytes block = cameraBlock(ByteOrder::big);
  // The same search serves different containers, and the bare block puts the header at offset 0.
  // In the JPEG and PNG files it finds the block that the other two readings reach through markers
  // or chunks.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"HEIF with an Exif item", heifLike(block)},
      {"HEIF with the item past the first window", heifLike(block, "heic", 20000)},
      {"mif1 brand", heifLike(block, "mif1")},
      {"JPEG with EXIF", jpegWithExif(block)},
      {"PNG with eXIf", pngWithExif(block)},
      {"a TIFF file", block},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ExifRecord> record = run(readTiffScanExif, c.bytes);
    ASSERT_TRUE(record) << record.error().text;
    EXPECT_EQ(*record, kTagsRecord);
  }
}

// The header is found wherever it lies relative to the window's edges.
TEST(TiffScanReading, HeaderAcrossWindowEdges) {
  const Bytes block = cameraBlock();
  // The 49 offsets cover a header whose first 32 bytes end before the window's edge, straddle it,
  // start right on it, and start up to 8 bytes behind it.
  for (size_t at = ByteSource::kWindow - 40; at <= ByteSource::kWindow + 8; ++at) {
    SCOPED_TRACE(at);
    Bytes file = ftypBox("heic", {"mif1", "heic"});
    // The zeros between the box and the block cannot be taken for a byte order mark.
    file.resize(at, 0x00);
    file = concat(file, block);
    Result<ExifRecord> record = run(readTiffScanExif, file);
    ASSERT_TRUE(record) << record.error().text;
    EXPECT_EQ(*record, kTagsRecord);
  }
}

// A header counts only with 32 bytes from its start to the end of the file.
TEST(TiffScanReading, HeaderNeedsThirtyTwoBytes) {
  for (size_t tailSize : {size_t{31}, size_t{32}}) {
    // The three places are inside the first window, across its edge with 20 bytes before it, and
    // at the start of a later window. The 32-byte rule must hold in each, so the end of a window
    // is not mistaken for the end of the file.
    for (size_t at : {size_t{40}, ByteSource::kWindow - 20, 3 * ByteSource::kWindow}) {
      SCOPED_TRACE(testing::Message() << "header at " << at << ", " << tailSize << " bytes");
      Bytes file = ftypBox("heic", {"mif1", "heic"});
      file.resize(at, 0x00);
      // A header whose directory count at 8 is 0: an empty walk.
      Bytes tail = tiffHeader(ByteOrder::little, 8);
      // The fill sets the size under test and also supplies the zero directory count, so the
      // 32-byte tail succeeds without a single tag.
      tail.resize(tailSize, 0x00);
      file = concat(file, tail);
      Result<ExifRecord> record = run(readTiffScanExif, file);
      if (tailSize == 32) {
        ASSERT_TRUE(record) << record.error().text;
      } else {
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().text, "error no Exif");
      }
    }
  }
}

TEST(TiffScanReading, Failures) {
  const Bytes block = cameraBlock();
  // 28 lies between two limits: 24 bytes are enough to tell the kind of file, but a header needs
  // 32. The TIFF is thus recognised and yields "error no Exif", while the text of the same size
  // fails on its kind.
  Bytes tiff28 = tiffHeader(ByteOrder::little, 8);
  tiff28.resize(28);
  Bytes text28 = bytesOf("not an image, twenty-eight.");
  text28.resize(28);
  // The directory is said to be at 2000 in a file of 100 bytes.
  Bytes farIfd0 = tiffHeader(ByteOrder::big, 2000);
  farIfd0.resize(100);
  Bytes farPastBound = tiffHeader(ByteOrder::little, (4u << 20) + 100);
  farPastBound.resize(100);
  // The heim and heis files do hold a block, yet they are refused by brand before any search. As
  // with PNG, a directory offset past 4 MiB gives "EOF" when the file ends first.
  const FailureCase cases[] = {
      {"shorter than 24 bytes", Bytes(23, 0x00), "EOF"},
      {"unknown kind", bytesOf("plain text that goes on for more than 32 bytes"),
       "error imagetype not found"},
      {"unknown 28 bytes", text28, "error imagetype not found"},
      {"known 28 bytes", tiff28, "error no Exif"},
      {"heim", heifLike(block, "heim"), "error imagetype not found"},
      {"heis", heifLike(block, "heis"), "error imagetype not found"},
      {"HEIF without an Exif item",
       concat(ftypBox("heic", {"mif1"}), isoBox("mdat", Bytes(500, 0x55))), "error no Exif"},
      {"JPEG without EXIF", plainJpeg(), "error no Exif"},
      {"file ends before the first directory", farIfd0, "EOF"},
      {"file ends before a first directory past 4 MiB", farPastBound, "EOF"},
  };
  expectFailures(readTiffScanExif, cases);
}

// --- Cut at every length --------------------------------------------------------

// A file that gives a full record, cut at every length, never crashes,
// never fails with a text outside the reader's own, and never yields a
// field other than the one the whole file gives.
void cutEverywhere(Reading reading, const Bytes& whole, const ExifRecord& expected) {
  // Texts such as "end of Image" and "bufio: negative count" are left out, so a cut that produces
  // one of them fails the test.
  static const std::set<std::string> kTexts{
      "EOF",
      "no JPEG Marker",
      "error the data is not long enough",
      "error no Exif",
      "error imagetype not found",
      "error metadata reading not supported for this imagetype",
  };
  // The whole file is checked first: without a full record to start from, the checks on the cuts
  // would pass on empty results.
  Result<ExifRecord> full = run(reading, whole);
  ASSERT_TRUE(full) << full.error().text;
  ASSERT_EQ(*full, expected);
  for (size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    // A copy of exactly this size, so the rest of the file does not lie behind the span.
    const Bytes cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(size));
    Result<ExifRecord> result = run(reading, cut);
    if (!result) {
      EXPECT_TRUE(kTexts.contains(result.error().text)) << result.error().text;
      continue;
    }
    // A cut may lose a field but not change it. A missing date is an empty optional, while the
    // other two fields use 0 for absent, which works because the expected 999 and 28800 are not 0.
    if (result->dateTimeOriginalSeconds) {
      EXPECT_EQ(result->dateTimeOriginalSeconds, expected.dateTimeOriginalSeconds);
    }
    if (result->subSecondMillis != 0) {
      EXPECT_EQ(result->subSecondMillis, expected.subSecondMillis);
    }
    if (result->offsetSeconds != 0) {
      EXPECT_EQ(result->offsetSeconds, expected.offsetSeconds);
    }
  }
}

// A block with GPS, SubIFDs and a Nikon maker note besides the tags.
Bytes richBlock(ByteOrder order) {
  ExifLayout layout(order);
  const auto ifd0 = layout.ifd0();
  const auto exif = layout.addDirectory();
  const auto gps = layout.addDirectory();
  const auto sub1 = layout.addDirectory();
  const auto sub2 = layout.addDirectory();
  const auto ifd1 = layout.addDirectory();
  // The make matches the maker note added below. The pointers hang the other directories on IFD0,
  // and link makes ifd1 its successor.
  layout.ascii(ifd0, tag::make, "NIKON CORPORATION")
      .pointers(ifd0, tag::subIfds, {sub1, sub2})
      .pointer(ifd0, tag::exifPointer, exif)
      .pointer(ifd0, tag::gpsPointer, gps)
      .link(ifd0, ifd1);
  // The fraction is written "999000" here, unlike the "999" in kTags, and must still come out as
  // 999 milliseconds for the record to equal kTagsRecord.
  layout.ascii(exif, tag::dateTimeOriginal, "2023:05:01 23:59:59")
      .ascii(exif, tag::offsetTimeOriginal, "+08:00")
      .ascii(exif, tag::subSecTimeOriginal, "999000");
  // Ten bytes of prefix come before a complete TIFF block with its own header.
  Bytes note = bytesOf("Nikon\0\x02\x10\0\0"sv);
  // Big-endian whatever the outer order is, so with a little-endian block the two orders differ
  // within one file.
  TiffBuilder inner(ByteOrder::big);
  // Offsets count from the inner header: one entry at 8 takes 18 bytes, so its value lies at 26.
  // Its 8 bytes are too many for the entry's 4-byte value field.
  inner.directory(8, {RawEntry::at(0x0001, kUndefined, 8, 26)});
  inner.text(26, "NIKONVER");
  note = concat(note, inner.block());
  layout.value(exif, tag::makerNote, kUndefined, note);
  layout.ascii(gps, 0x001D, "2023:05:01");
  layout.longs(sub1, 0x0100, {4000}).longs(sub2, 0x0101, {3000});
  // A day later than the original date, so a reading that took this one would not match the
  // expected record.
  layout.ascii(ifd1, tag::dateTime, "2023:05:02 00:00:00");
  return layout.build();
}

TEST(CutEverywhere, Jpeg) {
  // A fatal failure leaves only cutEverywhere, so the big-endian file is still tried after the
  // little-endian one fails.
  cutEverywhere(readJpegExif, jpegWithExif(richBlock(ByteOrder::little)), kTagsRecord);
  cutEverywhere(readJpegExif, jpegWithExif(richBlock(ByteOrder::big)), kTagsRecord);
}

TEST(CutEverywhere, Png) {
  cutEverywhere(readPngExif, pngWithExif(richBlock(ByteOrder::big)), kTagsRecord);
}

TEST(CutEverywhere, HeifLike) {
  // The maker note brings a second TIFF header into the file. The scan has to settle on the outer
  // one, which comes first.
  cutEverywhere(readTiffScanExif, heifLike(richBlock(ByteOrder::little)), kTagsRecord);
}

}  // namespace
