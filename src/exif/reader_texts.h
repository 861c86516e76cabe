#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/failure.h"

// Every failure text of the reader (but the operating system's read
// failures, "read <path>: <reason>"). The user sees them after
// "无法解析图片元数据: ".

// Shared by the readings and the walk.
inline constexpr std::string_view kEndOfData = "EOF";
inline constexpr std::string_view kNotLongEnough = "error the data is not long enough";
inline constexpr std::string_view kNoExif = "error no Exif";

// The type sniffing.
inline constexpr std::string_view kUnknownImageType = "error imagetype not found";

// The JPEG reading.
inline constexpr std::string_view kNotJpeg = "error metadata reading not supported for this imagetype";
inline constexpr std::string_view kNoJpegMarker = "no JPEG Marker";
inline constexpr std::string_view kNoSoiFirst = "error no SOI marker before JPEG marker";
inline constexpr std::string_view kEndOfImage = "end of Image";
inline constexpr std::string_view kShortXmpSegment = "bufio: negative count";

// The failure when the data ends first, as opposed to a read error of the
// operating system.
inline std::unexpected<Failure> failEndOfData() {
  return fail(Failure{std::string(kEndOfData), Failure::Kind::endOfData});
}

inline bool isEndOfData(const Failure& failure) { return failure.kind == Failure::Kind::endOfData; }
