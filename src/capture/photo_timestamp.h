#pragma once

#include <string>

#include "base/failure.h"
#include "capture/capture_time.h"

// Opens the photo, reads its EXIF metadata with the reading its extension
// chooses and derives the capture time. Failure texts: the open failure
// unchanged; "不支持的图片格式: <path>" for an extension without a reading;
// "无法解析图片元数据: <reader's text>" when the reading fails. There for the
// tests; the sorting pass dates the photo it has already opened, below.
Result<CaptureTime> getPhotoTimestamp(const std::string& filePath);

// The same on a file the caller has already opened for reading (positioned at
// its first byte); the caller keeps ownership of fd. filePath names it in
// failure texts and chooses the reading.
Result<CaptureTime> getPhotoTimestampFromFile(int fd, const std::string& filePath);
