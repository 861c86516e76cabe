#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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
// In the background (Bounds::background), a group's flush runs on a thread
// of its own while the next group is written; it is taken up (the lines
// printed, the group named) as soon as it is seen done, and at the latest
// when the next group is to be flushed. So each group holds its descriptors
// until the flush of the group after it starts: two groups at most.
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
    // Each flush on a thread while the walk goes on, or, when false, at
    // once, the copies named and the lines printed before the call that
    // ended the group returns.
    bool background = false;
  };
  static constexpr size_t kMaxCopies = 2048;
  // The bounds of the sorting pass, in the background, with room for
  // `descriptors` copies held in each of two groups.
  static Bounds boundsFor(size_t descriptors);

  CopyBatch(PhotoCopier& copier, Bounds bounds);
  // Makes everything held durable and prints every line.
  ~CopyBatch();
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

  // How many flushes the run has finished (for tests).
  uint64_t flushes() const { return flushes_; }

 private:
  struct Entry {
    std::string line;
    std::string sourcePath;
    std::optional<WrittenCopy> copy;  // held, not yet named
    uint64_t flushIndex = 0;          // of the flush that covers the held copy's bytes
    std::string dstPath;              // named, its name not yet flushed
    int namedDirFd = -1;
    FlushWay namedWay = FlushWay::eachFile;
    uint64_t durableAfter = 0;  // printed once this many flushes are done
  };
  struct Flush;

  void hold(Entry& entry, WrittenCopy copy, std::chrono::steady_clock::time_point now);
  void takeUpDoneFlush();
  void startFlush();
  void completeFlush();
  void print();
  void name(uint64_t flushIndex);
  void named(Entry& entry, WrittenCopy copy);

  PhotoCopier& copier_;
  Bounds bounds_;
  std::deque<Entry> entries_;
  size_t heldCopies_ = 0;
  uint64_t heldBytes_ = 0;
  bool waitingNames_ = false;  // names given since the last flush
  std::chrono::steady_clock::time_point groupStart_;  // when the group's first copy came
  uint64_t started_ = 0;  // flushes started
  uint64_t flushes_ = 0;  // flushes finished
  std::unique_ptr<Flush> flushing_;  // the one started and not yet taken up
  std::string out_;
};

// Appends "已处理: <src> -> <dst>\n", or
// "复制文件失败: <src> -> <dst>, 错误: <failure>\n".
void appendCopyLine(std::string& line, std::string_view sourcePath, const CopyOutcome& outcome);
