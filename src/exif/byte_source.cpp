#include "exif/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/os_error.h"
#include "exif/reader_texts.h"

ByteSource::ByteSource(int fd, std::string_view path) : fd_(fd), path_(path) {}

ByteSource::ByteSource(std::span<const uint8_t> memory) : memory_(memory), fromMemory_(true) {}

Result<size_t> ByteSource::pull(uint8_t* data, size_t size) {
  if (fromMemory_) {
    const uint64_t left = next_ < memory_.size() ? memory_.size() - next_ : 0;
    const auto got = static_cast<size_t>(std::min<uint64_t>(size, left));
    if (got > 0) std::memcpy(data, memory_.data() + next_, got);
    next_ += got;
    pulled_ += got;
    return got;
  }
  for (;;) {
    const ssize_t n = byPosition_ ? ::pread(fd_, data, size, static_cast<off_t>(next_)) : ::read(fd_, data, size);
    if (n >= 0) {
      next_ += static_cast<uint64_t>(n);
      pulled_ += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    // A pipe has no positions; nothing has been read of it yet, so it is
    // read in turn from here on.
    if (errno == ESPIPE && byPosition_ && next_ == 0) {
      byPosition_ = false;
      continue;
    }
    const int readErrno = errno;
    return fail(osFailure("read", std::string(path_), readErrno));
  }
}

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
    Result<size_t> got = pull(window_.data() + end_, kWindow - end_);
    if (!got) return fail(got.error());
    if (*got == 0) atEnd_ = true;
    end_ += *got;
  }
  return {};
}

Result<std::span<const uint8_t>> ByteSource::peekFilling(size_t n) {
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

Result<void> ByteSource::skipPastWindow(uint64_t n) {
  const size_t held = end_ - begin_;
  // Passed over only once the descriptor has been read by position.
  if (atEnd_ || (!fromMemory_ && (!byPosition_ || pulled_ == 0))) return skipThrough(n);
  // The skip ends `beyond` bytes past the window's last byte.
  const uint64_t beyond = n - held;
  if (fromMemory_) {
    if (memory_.size() - next_ < beyond) return skipThrough(n);
    next_ += beyond;
    begin_ = end_ = 0;
    consumed_ += n;
    return {};
  }
  // The window is filled from the byte before the skip's end: a byte read
  // there shows that the data reaches the end of the skip, and the bytes
  // after it are the next ones wanted.
  const uint64_t windowEnd = next_;
  next_ += beyond - 1;
  Result<size_t> got = pull(window_.data(), kWindow);
  if (!got) return fail(got.error());
  if (*got == 0) {
    // The data ends first: read through to its end, as far as it goes.
    next_ = windowEnd;
    return skipThrough(n);
  }
  begin_ = 1;
  end_ = *got;
  consumed_ += n;
  return {};
}

Result<void> ByteSource::skipThrough(uint64_t n) {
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
