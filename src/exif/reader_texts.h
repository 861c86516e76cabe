#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/failure.h"

// The reader's own failure texts, shared by the readings and the walk.
inline constexpr std::string_view kEndOfData = "EOF";
inline constexpr std::string_view kNotLongEnough = "error the data is not long enough";
inline constexpr std::string_view kNoExif = "error no Exif";

// The failure when the data ends first, as opposed to a read error of the
// operating system.
inline std::unexpected<Failure> failEndOfData() {
  return fail(Failure{std::string(kEndOfData), Failure::Kind::endOfData});
}

inline bool isEndOfData(const Failure& failure) { return failure.kind == Failure::Kind::endOfData; }
