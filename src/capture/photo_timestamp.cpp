/*
 * Dates a photo by picking an EXIF reading from its extension, running it over a ByteSource on the
 * open descriptor and converting the resulting record into a capture time.
 */
#include "capture/photo_timestamp.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>

#include "base/os_error.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "exif/byte_source.h"
#include "exif/readings.h"

namespace {

using Reading = Result<ExifRecord> (*)(ByteSource&);

struct ReadingChoice {
  std::string_view extension;
  Reading reading;
};

// Which reading finds the EXIF block, by lower-cased extension.
constexpr ReadingChoice kReadings[] = {
    {".jpg", readJpegExif},
    {".jpeg", readJpegExif},
    {".png", readPngExif},
    {".heic", readTiffScanExif},
};

Reading readingFor(const std::string& filePath) {
  const std::string extension = lowerExtension(filePath);
  for (const ReadingChoice& choice : kReadings) {
    // The match is exact and includes the dot: ".jpeg" has its own row, and ".tiff" finds none and
    // ends in nullptr.
    if (choice.extension == extension) return choice.reading;
  }
  return nullptr;
}

}  // namespace

Result<CaptureTime> getPhotoTimestamp(const std::string& filePath) {
  int fd;
  do {
    fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved first, since building the failure text may itself change errno.
    const int openErrno = errno;
    return fail(osFailure("open", filePath, openErrno));
  }
  const UniqueFd file(fd);  // closed on every way out
  return getPhotoTimestampFromFile(file.get(), filePath);
}

Result<CaptureTime> getPhotoTimestampFromFile(int fd, const std::string& filePath) {
  const Reading reading = readingFor(filePath);
  // Checked before any byte is read; through the path version a missing "x.gif" still fails at
  // open, not here.
  if (reading == nullptr) return fail("不支持的图片格式: " + filePath);
  ByteSource source(fd, filePath);
  Result<ExifRecord> exifData = reading(source);
  if (!exifData) return fail("无法解析图片元数据: " + exifData.error().text);
  // A record without DateTimeOriginal still succeeds, with a result built on the zero time.
  return captureTimeFromRecord(*exifData);
}
