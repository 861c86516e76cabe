// What dating a photo costs in reads: a camera-style JPEG is read forward,
// by position, in two windows: its header, and the bytes after its EXIF
// block, which hold the first quantisation table; the thumbnail between
// them is passed over, not read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_time.h"
#include "capture/photo_timestamp.h"
#include "exif/byte_source.h"
#include "exif/readings.h"
#include "support/exif_builder.h"

namespace {

using exiftest::Bytes;
using exiftest::ExifLayout;
using exiftest::JpegBuilder;
namespace tag = exiftest::tag;

void put16(Bytes& out, uint16_t value, ByteOrder order) {
  const auto hi = static_cast<uint8_t>(value >> 8), lo = static_cast<uint8_t>(value);
  out.push_back(order == ByteOrder::big ? hi : lo);
  out.push_back(order == ByteOrder::big ? lo : hi);
}

void put32(Bytes& out, uint32_t value, ByteOrder order) {
  put16(out, static_cast<uint16_t>(order == ByteOrder::big ? value >> 16 : value & 0xFFFF), order);
  put16(out, static_cast<uint16_t>(order == ByteOrder::big ? value & 0xFFFF : value >> 16), order);
}

Bytes shorts(std::initializer_list<uint16_t> values, ByteOrder order) {
  Bytes out;
  for (uint16_t value : values) put16(out, value, order);
  return out;
}

Bytes rationals(std::initializer_list<uint32_t> values, ByteOrder order) {
  Bytes out;
  for (uint32_t value : values) put32(out, value, order);
  return out;
}

// Bytes that look like compressed data: no FF, so nothing in them reads as
// a marker.
Bytes noise(size_t size, uint32_t seed) {
  Bytes out(size);
  for (uint8_t& byte : out) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<uint8_t>((seed >> 16) % 0xFF);
  }
  return out;
}

struct CameraJpeg {
  Bytes bytes;
  size_t firstTable;  // offset of the first DQT marker
};

// A JPEG as a phone writes it: SOI; APP1 with IFD0, an Exif directory of 34
// tags (the capture tags among them, a 1.5 KB maker note, values ahead of
// and behind the capture tags), the interoperability and GPS directories and
// IFD1 with a thumbnail (itself a small JPEG with its own tables); an ICC
// APP2; then the image's DQT, SOF0, DHT, SOS and 2 MiB of scan data.
CameraJpeg cameraJpeg(ByteOrder order, size_t thumbnailSize) {
  JpegBuilder thumbnail;
  thumbnail.soi().dqt().imageBody(thumbnailSize);
  const Bytes& thumbnailBytes = thumbnail.bytes();

  const auto layoutWith = [&](uint32_t thumbnailOffset) {
    ExifLayout layout(order);
    const auto ifd0 = layout.ifd0();
    const auto exif = layout.addDirectory();
    const auto interop = layout.addDirectory();
    const auto gps = layout.addDirectory();
    const auto ifd1 = layout.addDirectory();
    layout.ascii(ifd0, tag::make, "Apple")
        .ascii(ifd0, tag::model, "iPhone 13 mini")
        .value(ifd0, 0x0112, exiftest::kShort, shorts({1}, order))
        .value(ifd0, 0x011A, exiftest::kRational, rationals({72, 1}, order))
        .value(ifd0, 0x011B, exiftest::kRational, rationals({72, 1}, order))
        .value(ifd0, 0x0128, exiftest::kShort, shorts({2}, order))
        .ascii(ifd0, 0x0131, "16.5.1")
        .ascii(ifd0, tag::dateTime, "2023:05:01 23:59:59")
        .ascii(ifd0, 0x013C, "iPhone 13 mini")
        .pointer(ifd0, tag::exifPointer, exif)
        .pointer(ifd0, tag::gpsPointer, gps)
        .link(ifd0, ifd1);

    Bytes makerNote = exiftest::bytesOf(std::string_view("Apple iOS\0\0\x01MM", 14));
    const Bytes noteBody = noise(1500, 7);
    makerNote.insert(makerNote.end(), noteBody.begin(), noteBody.end());
    layout.value(exif, tag::exposureTime, exiftest::kRational, rationals({1, 121}, order))
        .value(exif, 0x829D, exiftest::kRational, rationals({8, 5}, order))
        .value(exif, 0x8822, exiftest::kShort, shorts({2}, order))
        .value(exif, 0x8827, exiftest::kShort, shorts({50}, order))
        .value(exif, 0x9000, exiftest::kUndefined, exiftest::bytesOf("0232"))
        .ascii(exif, tag::dateTimeOriginal, "2023:05:01 23:59:59")
        .ascii(exif, tag::createDate, "2023:05:01 23:59:59")
        .ascii(exif, 0x9010, "+08:00")
        .ascii(exif, tag::offsetTimeOriginal, "+08:00")
        .ascii(exif, 0x9012, "+08:00")
        .value(exif, 0x9101, exiftest::kUndefined, Bytes{1, 2, 3, 0})
        .value(exif, 0x9201, exiftest::kSignedRational, rationals({6917, 1000}, order))
        .value(exif, 0x9202, exiftest::kRational, rationals({1356, 1000}, order))
        .value(exif, 0x9203, exiftest::kSignedRational, rationals({5521, 1000}, order))
        .value(exif, 0x9204, exiftest::kSignedRational, rationals({0, 1}, order))
        .value(exif, 0x9207, exiftest::kShort, shorts({5}, order))
        .value(exif, 0x9209, exiftest::kShort, shorts({16}, order))
        .value(exif, 0x920A, exiftest::kRational, rationals({51, 10}, order))
        .value(exif, 0x9214, exiftest::kShort, shorts({2009, 1502, 2208, 1387}, order))
        .value(exif, tag::makerNote, exiftest::kUndefined, makerNote)
        .ascii(exif, 0x9290, "123")
        .ascii(exif, tag::subSecTimeOriginal, "123")
        .ascii(exif, 0x9292, "123")
        .value(exif, 0xA000, exiftest::kUndefined, exiftest::bytesOf("0100"))
        .value(exif, 0xA001, exiftest::kShort, shorts({65535}, order))
        .longs(exif, 0xA002, {4032})
        .longs(exif, 0xA003, {3024})
        .pointer(exif, tag::interopPointer, interop)
        .value(exif, 0xA217, exiftest::kShort, shorts({2}, order))
        .value(exif, 0xA301, exiftest::kUndefined, Bytes{1})
        .value(exif, 0xA402, exiftest::kShort, shorts({0}, order))
        .value(exif, 0xA403, exiftest::kShort, shorts({0}, order))
        .ascii(exif, 0xA433, "Apple")
        .ascii(exif, 0xA434, "iPhone 13 mini back dual wide camera 5.1mm f/1.6");

    layout.ascii(interop, 0x0001, "R98");
    layout.value(gps, 0x0000, exiftest::kByte, Bytes{2, 2, 0, 0})
        .ascii(gps, 0x0001, "N")
        .value(gps, 0x0002, exiftest::kRational, rationals({31, 1, 14, 1, 1523, 100}, order))
        .ascii(gps, 0x0003, "E")
        .value(gps, 0x0004, exiftest::kRational, rationals({121, 1, 28, 1, 4213, 100}, order));

    layout.value(ifd1, 0x0103, exiftest::kShort, shorts({6}, order))
        .value(ifd1, 0x011A, exiftest::kRational, rationals({72, 1}, order))
        .value(ifd1, 0x011B, exiftest::kRational, rationals({72, 1}, order))
        .value(ifd1, 0x0128, exiftest::kShort, shorts({2}, order))
        .longs(ifd1, 0x0201, {thumbnailOffset})
        .longs(ifd1, 0x0202, {static_cast<uint32_t>(thumbnailBytes.size())});
    return layout.build();
  };
  // The thumbnail follows the block's directories and values, as cameras
  // place it; laying out again with its offset changes no size.
  Bytes block = layoutWith(0);
  block = layoutWith(static_cast<uint32_t>(block.size()));
  block.insert(block.end(), thumbnailBytes.begin(), thumbnailBytes.end());

  Bytes icc = exiftest::bytesOf(std::string_view("ICC_PROFILE\0\x01\x01", 14));
  const Bytes profile = noise(548, 11);
  icc.insert(icc.end(), profile.begin(), profile.end());

  JpegBuilder jpeg;
  jpeg.soi().app1Exif(block).segment(0xE2, icc);
  const size_t firstTable = jpeg.bytes().size();
  jpeg.dqt().dqt().imageBody(2 * 1024 * 1024);
  return {jpeg.bytes(), firstTable};
}

// 2023-05-01 23:59:59.123 at +08:00.
ExifRecord expectedRecord() {
  ExifRecord record;
  record.dateTimeOriginalSeconds = secondsFromCivil(2023, 5, 1, 23, 59, 59);
  record.subSecondMillis = 123;
  record.offsetSeconds = 8 * 3600;
  return record;
}

// What the kernel counts of this process's reads (/proc/self/io): rchar,
// the bytes every read-like system call (read, pread, readv, ...) returned,
// and syscr, the number of those calls. Reading the file itself counts in
// the next figures.
struct ReadCount {
  uint64_t bytes = 0;
  uint64_t calls = 0;
  uint64_t ownText = 0;
};

Result<ReadCount> kernelReadCount() {
  const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open /proc/self/io: " + std::string(std::strerror(errno)));
  char text[1024];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  const int readErrno = errno;
  ::close(fd);
  if (got < 0) return fail("read /proc/self/io: " + std::string(std::strerror(readErrno)));
  if (got == 0) return fail("/proc/self/io is empty");
  text[got] = '\0';
  const std::string_view view(text, static_cast<size_t>(got));
  const size_t bytes = view.find("rchar: ");
  const size_t calls = view.find("syscr: ");
  if (bytes == std::string_view::npos || calls == std::string_view::npos) {
    return fail("/proc/self/io has no rchar or syscr line");
  }
  return ReadCount{std::strtoull(text + bytes + 7, nullptr, 10), std::strtoull(text + calls + 7, nullptr, 10),
                   static_cast<uint64_t>(got)};
}

// The kernel's count of the bytes read, and of the read calls made, between
// two counts must be the expected ones; the calls of a count itself are
// measured and taken off. Where the counts cannot be taken (no /proc, or a
// kernel without task I/O accounting) the cross-check is left out, and the
// test says so.
void expectKernelReads(const Result<ReadCount>& before, const Result<ReadCount>& after, uint64_t bytes,
                       uint64_t calls, const char* what) {
  if (!before || !after) {
    const std::string why = !before ? before.error().text : after.error().text;
    testing::Test::RecordProperty("kernelCrossCheck", "left out: " + why);
    std::cout << "[   NOTE   ] the kernel's count of bytes read is not compared: " << why << std::endl;
    return;
  }
  const Result<ReadCount> a = kernelReadCount();
  const Result<ReadCount> b = kernelReadCount();
  const uint64_t ownCalls = a && b ? b->calls - a->calls : 1;
  EXPECT_EQ(after->bytes - before->bytes - before->ownText, bytes) << what;
  EXPECT_EQ(after->calls - before->calls - ownCalls, calls) << "read calls";
}

class TempPhoto {
 public:
  explicit TempPhoto(const Bytes& bytes) {
    path_ = testing::TempDir() + "read_cost_XXXXXX.jpg";
    const int fd = ::mkstemps(path_.data(), 4);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  ~TempPhoto() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Case {
  const char* name;
  ByteOrder order;
  size_t thumbnailSize;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ReadCostTest : public testing::TestWithParam<Case> {};

// The reading's own count and the kernel's must agree: every byte pulled
// came from a read, none was read twice, and it took two reads, the
// second one at the end of the EXIF block, which reached the first table.
// The descriptor's offset is left alone for the copy.
TEST_P(ReadCostTest, JpegHeaderIsReadInTwoWindows) {
  const CameraJpeg jpeg = cameraJpeg(GetParam().order, GetParam().thumbnailSize);
  ASSERT_GT(jpeg.firstTable, ByteSource::kWindow) << "the header should span several windows";
  const TempPhoto photo(jpeg.bytes);
  const int fd = ::open(photo.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  const Result<ReadCount> before = kernelReadCount();
  ByteSource source(fd, photo.path());
  const Result<ExifRecord> record = readJpegExif(source);
  const Result<ReadCount> after = kernelReadCount();
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  ::close(fd);

  ASSERT_TRUE(record.has_value()) << record.error().text;
  EXPECT_EQ(*record, expectedRecord());
  EXPECT_EQ(source.bytesPulled(), 2 * ByteSource::kWindow);
  EXPECT_EQ(offset, 0) << "the descriptor's offset moved";
  expectKernelReads(before, after, source.bytesPulled(), 2, "bytes read besides those pulled");
}

// The same through the entry point the sorting pass uses, on the descriptor
// the copy goes on to use.
TEST_P(ReadCostTest, DatingAnOpenPhotoReadsTwoWindowsOfItsHeader) {
  const CameraJpeg jpeg = cameraJpeg(GetParam().order, GetParam().thumbnailSize);
  const TempPhoto photo(jpeg.bytes);
  const int fd = ::open(photo.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  const Result<ReadCount> before = kernelReadCount();
  const Result<CaptureTime> captureTime = getPhotoTimestampFromFile(fd, photo.path());
  const Result<ReadCount> after = kernelReadCount();
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  ::close(fd);

  ASSERT_TRUE(captureTime.has_value()) << captureTime.error().text;
  EXPECT_EQ(*captureTime, (CaptureTime{secondsFromCivil(2023, 5, 1, 15, 59, 59), 123'000'000, 8 * 3600}));
  EXPECT_EQ(offset, 0);
  expectKernelReads(before, after, 2 * ByteSource::kWindow, 2, "bytes read besides the two windows");
}

INSTANTIATE_TEST_SUITE_P(CameraStyle, ReadCostTest,
                         testing::Values(Case{"BigEndianSmallThumbnail", ByteOrder::big, 4000},
                                         Case{"LittleEndianLargeThumbnail", ByteOrder::little, 10000}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
