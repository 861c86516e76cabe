#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "sorting/copy.h"

// The lines of the sorting pass, in walk order, and the new copies they wait
// for. A new copy is held unnamed until a group of them is made durable with
// one flush of their file system; only then are they named, and their names
// reach the storage with the next flush, after which their lines are printed.
// A copy whose bytes were synced as it was written (FlushWay::eachFile) is
// named at once; only its line waits for that flush.
// So "已处理" for a new copy is printed once its bytes and its name are on
// the storage, and every line, failures included, keeps its place in the
// walk's order. One flush serves two groups: the names of one and the bytes
// of the next.
class CopyBatch {
 public:
  // A group is flushed once it holds this many copies or bytes, or this
  // many lines wait, or its first copy has waited this long (so that lines
  // keep coming on slow storage).
  struct Bounds {
    size_t copies;
    uint64_t bytes;
    size_t lines;
    std::chrono::milliseconds wait = std::chrono::milliseconds(2000);
  };
  static constexpr size_t kMaxCopies = 4096;
  // The bounds, with room for `descriptors` held copies.
  static Bounds boundsFor(size_t descriptors);

  CopyBatch(PhotoCopier& copier, Bounds bounds);
  // Makes everything held durable and prints every line.
  ~CopyBatch() { finish(); }
  CopyBatch(const CopyBatch&) = delete;
  CopyBatch& operator=(const CopyBatch&) = delete;

  // A line that needs nothing more, printed after every line before it.
  void addLine(std::string_view line);
  // A written copy of the photo at sourcePath; its line comes when it is
  // named and durable.
  void addCopy(std::string_view sourcePath, WrittenCopy copy);
  // The line of a copy found already under its name in the folder at dirFd:
  // printed after the next flush, since a run killed before its last flush
  // may have left that name on its way to the storage.
  void addFound(std::string_view line, int dirFd, FlushWay way);
  // True while a copy in that folder is held, or named there and not yet
  // flushed: the folder must stay open.
  bool uses(int dirFd) const;
  // Flushes, names and prints everything held.
  void finish();
  // True when nothing is held and no line waits.
  bool empty() const { return entries_.empty(); }

  // How many flushes the run has made (for tests).
  uint64_t flushes() const { return flushes_; }

 private:
  struct Entry {
    std::string line;
    std::string sourcePath;
    std::optional<WrittenCopy> copy;  // held, not yet named
    std::string dstPath;              // named, its name not yet flushed
    int namedDirFd = -1;
    FlushWay namedWay = FlushWay::eachFile;
    uint64_t durableAfter = 0;  // printed once this many flushes are done
  };

  void settle();
  void flush();
  void print();
  void name();
  void named(Entry& entry, WrittenCopy copy);

  PhotoCopier& copier_;
  Bounds bounds_;
  std::deque<Entry> entries_;
  size_t heldCopies_ = 0;
  uint64_t heldBytes_ = 0;
  bool waitingNames_ = false;  // names given since the last flush
  std::chrono::steady_clock::time_point groupStart_;  // when the group's first copy came
  uint64_t flushes_ = 0;
  std::string out_;
};

// Appends "已处理: <src> -> <dst>\n", or
// "复制文件失败: <src> -> <dst>, 错误: <failure>\n".
void appendCopyLine(std::string& line, std::string_view sourcePath, const CopyOutcome& outcome);
