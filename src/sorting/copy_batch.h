#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sorting/copy.h"
#include "sorting/durability.h"
#include "sorting/flush_pool.h"
#include "sorting/run_limits.h"

// The lines of the sorting pass, in walk order, and the copies they wait
// for. Each copy goes through these stages:
// - syncing: where each copy is flushed on its own, written in full, its
//   bytes being synced by the flush pool while the next photos are copied;
//   named on this thread once its sync returned and every copy before it
//   was named, so that names are given in walk order;
// - held: written in full, still unnamed, in the group being gathered, until
//   the flush of that group makes its bytes durable;
// - named: given its name after that flush (at once where its bytes were
//   synced as it was written, FlushWay::eachFile); its line waits for the
//   next flush to start, which makes the name durable;
// - reported: its line printed, once every line before it was.
// A copy found already under its name is named from the start: a run cut
// short may have left that name on its way to the storage. A failure is a
// line that waits for nothing but the lines before it.
//
// Two groups at most: the one being gathered, and one whose flush runs
// (in the background on a thread of its own, Bounds::background) while the
// next is written. A flush is taken up as soon as it is seen done, and at
// the latest when the next group is to be flushed: its lines printed, its
// copies named. Flush n (counted from 1) makes durable the bytes of the
// copies held in group n and the names given before it started.
class CopyBatch {
 public:
  using Bounds = GroupBounds;

  // pool: where copies whose bytes are pending (WrittenCopy::bytesPending)
  // are synced, and the folders of a group flushed; may be null when none
  // are.
  CopyBatch(PhotoCopier& copier, Bounds bounds, FlushPool* pool = nullptr);
  // Makes everything held durable and prints every line.
  ~CopyBatch();
  CopyBatch(const CopyBatch&) = delete;
  CopyBatch& operator=(const CopyBatch&) = delete;

  // A line that needs nothing more, printed after every line before it.
  void addLine(std::string_view line);
  // A written copy of the photo at sourcePath.
  void addCopy(std::string_view sourcePath, WrittenCopy copy);
  // A copy of the photo at sourcePath found already under its name, dstPath,
  // in the folder at dirFd.
  void addFound(std::string_view sourcePath, std::string_view dstPath, int dirFd, FlushWay way);
  // True while a copy in that folder is held, or named there and not yet
  // reported: the folder must stay open.
  bool uses(int dirFd) const { return folderUses_.contains(dirFd); }
  // Flushes, names and prints everything held.
  void finish();
  // True when nothing is held and no line waits.
  bool empty() const { return entries_.empty(); }

  // How many flushes the run has finished (for tests).
  uint64_t flushes() const { return flushes_; }

 private:
  enum class Stage { syncing, held, named, found, failed };
  struct Entry {
    Stage stage = Stage::failed;
    std::string line;                 // but held: what is printed
    std::string sourcePath;           // of a copy
    std::string dstPath;              // named or found
    std::optional<WrittenCopy> copy;  // held or syncing
    FlushPool::Ticket sync;           // syncing
    int dirFd = -1;                   // held, named or found: the folder it is in
    FlushWay way = FlushWay::eachFile;
    uint64_t flush = 0;  // held, named or found: the flush it waits for
  };
  // The group being gathered, which the next flush to start makes durable.
  struct Group {
    size_t copies = 0;
    uint64_t bytes = 0;
    bool waiting = false;  // copies held or names given in it
    std::chrono::steady_clock::time_point start;
  };

  uint64_t gatheringFlush() const { return flushes_ + (running_ ? 2 : 1); }
  void track(Entry& entry, Stage stage, int dirFd, FlushWay way);
  void untrack(Entry& entry);
  bool printable(const Entry& entry) const;
  void hold(Entry& entry, WrittenCopy copy);
  void startSync(Entry& entry, WrittenCopy copy, bool again);
  size_t syncRoom() const;
  void nameSynced(size_t keep);
  void nameSyncedCopy(Entry& entry);
  void name(Entry& entry, WrittenCopy copy);
  bool full() const;
  void takeUpDoneFlush();
  void startFlush();
  void completeFlush();
  void splitFailure(const GroupFlush& flush, uint64_t ordinal);
  void report();

  PhotoCopier& copier_;
  Bounds bounds_;
  std::deque<Entry> entries_;
  Group gathering_;
  FlushPool* pool_;
  std::deque<Entry*> syncing_;  // in walk order (a deque's entries stay where they are)
  uint64_t syncingBytes_ = 0;
  std::unique_ptr<GroupFlush> running_;  // started, not yet taken up
  uint64_t flushes_ = 0;                 // taken up
  std::unordered_map<int, size_t> folderUses_;  // entries held or named in each folder
  std::string out_;
};
