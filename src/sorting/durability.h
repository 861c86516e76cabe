#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/failure.h"

struct statfs;
class FlushPool;

// How copies are made durable before they take their name and before their
// line is printed, chosen by the file system that holds them:
// - fileSystem: one syncfs for every copy on that file system, where syncfs
//   also flushes the device's cache (ext4, f2fs, xfs, btrfs; tmpfs, which
//   has nothing to flush). It covers the names given and the folders made
//   before it too.
// - fileSystemThenDevice: syncfs, then an fsync of a folder for the device's
//   cache, which syncfs leaves alone there (FAT, exFAT).
// - eachFile: fdatasync of each copy as it is written, an fsync of each
//   copy once named and then of the folder that got its name, and of the
//   folders that lead to it (FolderNames): FUSE (phone shared storage),
//   network and any other file system, whose syncfs may not reach the
//   storage behind it.
enum class FlushWay { fileSystem, fileSystemThenDevice, eachFile };

// The way for the file system of the open file fd (fstatfs; eachFile when
// that fails), or of that file system status.
FlushWay flushWayOf(int fd);
FlushWay flushWayOf(const struct statfs& fileSystem);

// A copy's bytes as it is written: synced at once where each file is
// flushed on its own ("write <targetPath>: <reason>" when that fails). Else
// they are left to the group's flush: the kernel writes them back while the
// copies go on, from the page cache, in large writes, and starting their
// write-back here would hold the copies up for the storage's queue.
Result<void> settleWrittenBytes(int fd, FlushWay way, const std::string& targetPath);

// One flush of a group: a syncfs per file system where that reaches the
// storage (then a folder's fsync where the device's cache needs it), an
// fsync of each file named and then of each folder that got names
// elsewhere (those fsyncs issued from the flush pool, where one is given).
// It runs on the spot or on a thread of its own, which only waits on the
// kernel.
class GroupFlush {
 public:
  GroupFlush() = default;
  ~GroupFlush() { wait(); }
  GroupFlush(const GroupFlush&) = delete;
  GroupFlush& operator=(const GroupFlush&) = delete;

  // A folder it must reach: copies held there (their bytes), or names given
  // there (names); named is the name given to a copy there (or found), in
  // walk order, synced on its own where each file is flushed so.
  void reach(int dirFd, FlushWay way, bool names, std::string_view named = {});
  bool empty() const { return folders_.empty(); }

  // Runs it, on a thread when inBackground and one can be had.
  void start(bool inBackground, FlushPool* pool = nullptr);
  bool done() const { return done_.load(std::memory_order_acquire); }
  void wait();

  // Whether the flush failed for the folder, and then the reason.
  int errorOf(int dirFd) const;
  bool failed() const;

 private:
  struct Folder {
    int fd;
    FlushWay way;
    bool names;
    std::vector<std::string> named;  // the files named there, in walk order
    dev_t device = 0;
    int error = 0;
  };
  void run();
  void syncFolders();

  std::vector<Folder> folders_;
  FlushPool* pool_ = nullptr;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// After a failed flush, each month folder's names synced alone, once, with
// those of the folders that lead to it, to tell which of the lines that
// waited for it lost their copy's name.
class FolderResync {
 public:
  // errno of the folders' own fsyncs, 0 when they worked.
  int errorOf(int dirFd);

 private:
  static int syncAlone(int dirFd);

  std::vector<std::pair<int, int>> results_;
};

// Makes the names of the folders that lead to a month folder durable before
// any line can depend on them, where the storage makes a name durable only
// through an fsync of the folder that holds it (eachFile; there the month
// folder itself is synced once it got names). The year folder, the output
// root and the root's parent are each synced when the run first uses them,
// whether this run made what they hold or a run cut short did, and again
// for each folder the run makes in them. Elsewhere the flush of the copies
// made in them covers them.
class FolderNames {
 public:
  explicit FolderNames(std::string outputRoot);

  // For the month folder at monthPath ("<output root>/YYYY/MM"), on storage
  // flushed that way, which this run made (monthMade), and perhaps its year
  // folder too (yearMade). A failure is "mkdir <folder>: <reason>".
  Result<void> makeDurable(const std::string& monthPath, FlushWay way, bool monthMade, bool yearMade);

 private:
  Result<void> sync(const std::string& folder, const std::string& holding, bool again, bool mayBeUnreadable);

  std::string outputRoot_;
  std::vector<std::string> synced_;
};
