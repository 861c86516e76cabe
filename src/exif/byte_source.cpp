#include "exif/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/os_error.h"
#include "exif/reader_texts.h"

ByteSource::ByteSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

ByteSource::ByteSource(std::span<const uint8_t> memory) : memory_(memory), fromMemory_(true) {}

// Makes at least `wanted` bytes (at most kWindow) available in the window, or
// all that is left when the data ends first. A refill first moves the bytes
// still held to the front, then reads only what fits behind them: the window
// never holds more than kWindow bytes, so nothing is read far ahead.
Result<void> ByteSource::fill(size_t wanted) {
  wanted = std::min(wanted, kWindow);
  if (end_ - begin_ >= wanted || atEnd_) return {};
  if (begin_ > 0) {
    std::memmove(window_.data(), window_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < wanted && !atEnd_) {
    const size_t room = kWindow - end_;
    size_t got = 0;
    if (fromMemory_) {
      const size_t left = memory_.size() - static_cast<size_t>(pulled_);
      got = std::min(room, left);
      if (got > 0) std::memcpy(window_.data() + end_, memory_.data() + pulled_, got);
    } else {
      ssize_t n;
      do {
        n = ::read(fd_, window_.data() + end_, room);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        const int readErrno = errno;
        return fail(osFailure("read", path_, readErrno));
      }
      got = static_cast<size_t>(n);
    }
    if (got == 0) atEnd_ = true;
    end_ += got;
    pulled_ += got;
  }
  return {};
}

Result<std::span<const uint8_t>> ByteSource::peek(size_t n) {
  n = std::min(n, kWindow);
  if (end_ - begin_ >= n) return std::span<const uint8_t>(window_.data() + begin_, n);
  if (Result<void> filled = fill(n); !filled) return fail(filled.error());
  return std::span<const uint8_t>(window_.data() + begin_, std::min(n, end_ - begin_));
}

Result<void> ByteSource::read(std::span<uint8_t> out) {
  if (out.size() <= kWindow) {
    if (end_ - begin_ < out.size()) {
      if (Result<void> filled = fill(out.size()); !filled) return filled;
    }
    if (end_ - begin_ < out.size()) return failEndOfData();
    std::memcpy(out.data(), window_.data() + begin_, out.size());
    begin_ += out.size();
    consumed_ += out.size();
    return {};
  }
  // Longer than the window: taken in window-sized pieces, so a failure
  // leaves the pieces already taken consumed.
  while (!out.empty()) {
    const size_t piece = std::min(out.size(), kWindow);
    if (Result<void> got = read(out.first(piece)); !got) return got;
    out = out.subspan(piece);
  }
  return {};
}

Result<void> ByteSource::skip(uint64_t n) {
  // Most skips end inside the window.
  if (n <= end_ - begin_) {
    begin_ += static_cast<size_t>(n);
    consumed_ += n;
    return {};
  }
  while (n > 0) {
    if (begin_ == end_) {
      if (Result<void> filled = fill(kWindow); !filled) return filled;
      if (begin_ == end_) return failEndOfData();
    }
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, end_ - begin_));
    begin_ += piece;
    consumed_ += piece;
    n -= piece;
  }
  return {};
}
