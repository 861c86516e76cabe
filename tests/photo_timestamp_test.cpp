#include "capture/photo_timestamp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A directory of its own under the test temp dir, removed afterwards.
class PhotoTimestampTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "photo_timestamp_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(std::string_view name, const Bytes& content) {
    const std::string path = dir_ + "/" + std::string(name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    EXPECT_TRUE(out.good()) << path;
    return path;
  }

  std::string dir_;
};

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void appendBig16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void appendBig32(Bytes& out, uint32_t v) {
  appendBig16(out, v >> 16);
  appendBig16(out, v & 0xFFFF);
}

// A quantisation table segment and an EOI: the JPEG reading stops at the
// DQT, which needs 64 bytes after its marker.
void appendDqtAndEnd(Bytes& jpeg) {
  append(jpeg, "\xFF\xDB");
  appendBig16(jpeg, 67);
  jpeg.push_back(0x00);
  jpeg.insert(jpeg.end(), 64, 0x01);
  append(jpeg, "\xFF\xD9");
}

// SOI, an APP1 with a big-endian EXIF block, then DQT:
//   TIFF header "MM" 00 2A, IFD0 at 8
//   IFD0 (8):   1 entry, Exif pointer 0x8769 LONG -> 26, next 0
//   Exif (26):  2 entries, DateTimeOriginal ASCII 20 @56, OffsetTimeOriginal ASCII 7 @76, next 0
//   values:     "2023:05:01 23:59:59\0" (56), "+08:00\0" (76), 83 bytes in all
Bytes jpegWithExif() {
  Bytes tiff;
  append(tiff, "MM");
  appendBig16(tiff, 0x2A);
  appendBig32(tiff, 8);
  appendBig16(tiff, 1);
  appendBig16(tiff, 0x8769);
  appendBig16(tiff, 4);
  appendBig32(tiff, 1);
  appendBig32(tiff, 26);
  appendBig32(tiff, 0);
  appendBig16(tiff, 2);
  appendBig16(tiff, 0x9003);
  appendBig16(tiff, 2);
  appendBig32(tiff, 20);
  appendBig32(tiff, 56);
  appendBig16(tiff, 0x9011);
  appendBig16(tiff, 2);
  appendBig32(tiff, 7);
  appendBig32(tiff, 76);
  appendBig32(tiff, 0);
  append(tiff, std::string_view("2023:05:01 23:59:59\0", 20));
  append(tiff, std::string_view("+08:00\0", 7));
  EXPECT_EQ(tiff.size(), 83u);

  Bytes jpeg;
  append(jpeg, "\xFF\xD8\xFF\xE1");
  appendBig16(jpeg, static_cast<uint32_t>(2 + 6 + tiff.size()));
  append(jpeg, std::string_view("Exif\0\0", 6));
  jpeg.insert(jpeg.end(), tiff.begin(), tiff.end());
  appendDqtAndEnd(jpeg);
  return jpeg;
}

// A plain JFIF file: SOI, APP0, DQT and no EXIF at all.
Bytes jfifWithoutExif() {
  Bytes jpeg;
  append(jpeg, "\xFF\xD8\xFF\xE0");
  appendBig16(jpeg, 16);
  append(jpeg, std::string_view("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
  appendDqtAndEnd(jpeg);
  return jpeg;
}

// 2023-05-01 23:59:59 at +08:00.
constexpr CaptureTime kMay1AtPlus8{1682956799, 0, 8 * 3600};

const Bytes kTenBytes(10, 'x');

Bytes pngSignatureThen32Zeros() {
  Bytes png;
  append(png, "\x89PNG\r\n\x1a\n");
  png.insert(png.end(), 32, 0x00);
  return png;
}

std::string failureText(const Result<CaptureTime>& result) {
  return result ? std::string("(no failure)") : result.error().text;
}

TEST_F(PhotoTimestampTest, OpenFailureIsReturnedUnchanged) {
  for (std::string_view name : {"missing.jpg", "missing.gif"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_ + "/" + std::string(name);
    // The file is opened before its extension is looked at.
    EXPECT_EQ(failureText(getPhotoTimestamp(path)), "open " + path + ": no such file or directory");
  }
}

TEST_F(PhotoTimestampTest, ExtensionWithoutAReadingIsUnsupported) {
  for (std::string_view name : {"x.gif", "x.tif", "x.heif", "x.webp", "x.jpg.bak", "x", "x.", "jpg"}) {
    SCOPED_TRACE(name);
    const std::string path = write(name, jpegWithExif());
    EXPECT_EQ(failureText(getPhotoTimestamp(path)), "不支持的图片格式: " + path);
  }
}

TEST_F(PhotoTimestampTest, ExtensionChoosesTheReading) {
  struct Case {
    std::string_view name;
    Bytes content;
    std::string expected;
  };
  const Case cases[] = {
      // Ten bytes are too few to sniff; the PNG reading sniffs nothing.
      {"a.jpg", kTenBytes, "无法解析图片元数据: EOF"},
      {"a.jpeg", kTenBytes, "无法解析图片元数据: EOF"},
      {"a.png", kTenBytes, "无法解析图片元数据: error no Exif"},
      {"a.heic", kTenBytes, "无法解析图片元数据: EOF"},
      // A PNG is no JPEG, and the TIFF scan finds no header in it.
      {"b.jpg", pngSignatureThen32Zeros(), "无法解析图片元数据: error metadata reading not supported for this imagetype"},
      {"b.heic", pngSignatureThen32Zeros(), "无法解析图片元数据: error no Exif"},
      {"c.png", jpegWithExif(), "无法解析图片元数据: error no Exif"},
      // Any letter case, lower-cased the Unicode way: U+0130 becomes "i".
      {"A.JPG", kTenBytes, "无法解析图片元数据: EOF"},
      {"A.JpEg", kTenBytes, "无法解析图片元数据: EOF"},
      {"A.PNG", kTenBytes, "无法解析图片元数据: error no Exif"},
      {"A.HEIC", kTenBytes, "无法解析图片元数据: EOF"},
      {"A.HE\u0130C", kTenBytes, "无法解析图片元数据: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.content);
    EXPECT_EQ(failureText(getPhotoTimestamp(path)), c.expected);
  }
}

TEST_F(PhotoTimestampTest, DerivesTheCaptureTimeFromTheRecord) {
  struct Case {
    std::string_view name;
    Bytes content;
    CaptureTime expected;
  };
  const Case cases[] = {
      {"IMG_1.JPG", jpegWithExif(), kMay1AtPlus8},
      {"IMG_1.jpeg", jpegWithExif(), kMay1AtPlus8},
      // The TIFF scan finds the EXIF block of a JPEG too.
      {"IMG_1.heic", jpegWithExif(), kMay1AtPlus8},
      {"plain.jpg", jfifWithoutExif(), zeroCaptureTime()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<CaptureTime> captureTime = getPhotoTimestamp(write(c.name, c.content));
    ASSERT_TRUE(captureTime.has_value()) << captureTime.error().text;
    EXPECT_EQ(*captureTime, c.expected);
  }
}

TEST_F(PhotoTimestampTest, ReadErrorIsWrapped) {
  // A directory opens for reading but fails the first read.
  const std::string path = dir_ + "/album.jpg";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  EXPECT_EQ(failureText(getPhotoTimestamp(path)), "无法解析图片元数据: read " + path + ": is a directory");
}

// The lowest free descriptor is handed out by open: if every way out of
// getPhotoTimestamp closes its file, the next open gets the same number.
TEST_F(PhotoTimestampTest, ClosesTheFileOnEveryWayOut) {
  const std::string album = dir_ + "/album.jpg";
  ASSERT_EQ(mkdir(album.c_str(), 0755), 0);
  const std::string paths[] = {
      write("ok.jpg", jpegWithExif()),
      write("short.jpg", kTenBytes),
      write("x.gif", kTenBytes),
      album,
      dir_ + "/missing.jpg",
  };
  const int before = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(before, 0);
  close(before);
  for (int round = 0; round < 3; ++round) {
    for (const std::string& path : paths) (void)getPhotoTimestamp(path);
  }
  const int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(after);
  EXPECT_EQ(after, before);
}

TEST_F(PhotoTimestampTest, FromFileLeavesTheDescriptorToTheCaller) {
  const std::string path = write("IMG_2.jpg", jpegWithExif());
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Result<CaptureTime> captureTime = getPhotoTimestampFromFile(fd, path);
  ASSERT_TRUE(captureTime.has_value()) << captureTime.error().text;
  EXPECT_EQ(*captureTime, kMay1AtPlus8);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  // The name, not the descriptor's file, chooses the reading.
  EXPECT_EQ(failureText(getPhotoTimestampFromFile(fd, "IMG_2.gif")), "不支持的图片格式: IMG_2.gif");
  EXPECT_EQ(close(fd), 0);
}

}  // namespace
