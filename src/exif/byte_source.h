#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/failure.h"

// The one way untrusted bytes enter the reader: a forward-only buffered
// stream over a file descriptor (or, for tests and fuzzing, a span of memory)
// with a 4,096-byte window. It never moves back. A file is read by position
// (pread), so bytes skipped past the window are passed over without being
// read; a descriptor that cannot be read by position (a pipe) is read in
// turn. A peek never consumes, and a read of at most one window that fails
// consumes nothing; a longer read or a skip that fails keeps consumed what
// it took before the failure (see each).
//
// Failures: "EOF", of kind end of data, when the data ends first;
// "read <path>: <reason>" when the operating system fails a read.
class ByteSource {
 public:
  static constexpr size_t kWindow = 4096;

  // Reads fd from its first byte, leaving the descriptor's own offset
  // alone (where it cannot be read by position: from its current offset);
  // does not own or close it. path names the file in read failures and must
  // outlive the source.
  ByteSource(int fd, std::string_view path);
  // Reads the given bytes, which must outlive the source.
  explicit ByteSource(std::span<const uint8_t> memory);

  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // The next n bytes (n <= kWindow) without consuming them. Returns fewer
  // than n only when the data ends first (possibly none); fails only on a
  // read error.
  Result<std::span<const uint8_t>> peek(size_t n) {
    if (end_ - begin_ >= n) return std::span<const uint8_t>(window_.data() + begin_, n);
    return peekFilling(n);
  }

  // Consumes exactly out.size() bytes into out, or fails ("EOF" if the data
  // ends first, then having consumed nothing). A read longer than kWindow is
  // taken in window-sized pieces; if it fails, the pieces taken stay consumed.
  Result<void> read(std::span<uint8_t> out);

  // Consumes n bytes without keeping them: those in the window are dropped,
  // those past it passed over (the window is then filled from just before
  // where the skip ends, which shows that the data reaches that far). Fails
  // with "EOF" if the data ends first; the bytes up to the end are then
  // consumed.
  Result<void> skip(uint64_t n) {
    // Most skips end inside the window.
    if (n <= end_ - begin_) {
      begin_ += static_cast<size_t>(n);
      consumed_ += n;
      return {};
    }
    return skipPastWindow(n);
  }

  // Bytes consumed since the first byte.
  uint64_t position() const { return consumed_; }

  // Bytes pulled from the file or memory into the window so far: what the
  // reading cost.
  uint64_t bytesPulled() const { return pulled_; }

 private:
  Result<void> fill(size_t wanted);
  Result<std::span<const uint8_t>> peekFilling(size_t n);
  Result<void> skipPastWindow(uint64_t n);
  // Up to size bytes from offset next_ into data, fewer only at the end
  // (none there); fails when the system fails the read.
  Result<size_t> pull(uint8_t* data, size_t size);
  // skip by reading every byte through the window.
  Result<void> skipThrough(uint64_t n);

  int fd_ = -1;
  std::string_view path_;
  std::span<const uint8_t> memory_;
  bool fromMemory_ = false;
  bool byPosition_ = true;  // pread, until the descriptor refuses it
  bool atEnd_ = false;
  size_t begin_ = 0;   // first unconsumed byte in window_
  size_t end_ = 0;     // one past the last byte held in window_
  uint64_t next_ = 0;  // offset in the data of the byte after the window's last
  uint64_t consumed_ = 0;
  uint64_t pulled_ = 0;
  // Not cleared: only bytes pulled into it are ever looked at.
  std::array<uint8_t, kWindow> window_;
};
