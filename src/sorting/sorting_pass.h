#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/failure.h"
#include "base/unique_fd.h"
#include "sorting/copy.h"
#include "sorting/copy_batch.h"
#include "sorting/flush_pool.h"
#include "sorting/durability.h"
#include "sorting/run_limits.h"
#include "sorting/walk.h"

// The sorting pass over the entries of the walk: every image file is dated,
// its month folder made under the output root and the file copied there,
// with one line on standard output for each outcome, in walk order. New
// copies are named, and reported, in groups once they are durable
// (CopyBatch); where each copy is flushed on its own, the flushes run on a
// few threads (FlushPool) while the next photos are copied.
class SortingPass {
 public:
  // bounds: the batch's, else those of the limits (by default this
  // process's, from its limit on open descriptors).
  explicit SortingPass(std::string outputRoot, CopyMethods methods = {},
                       std::optional<CopyBatch::Bounds> bounds = std::nullopt);
  SortingPass(std::string outputRoot, CopyMethods methods, const RunLimits& limits,
              std::optional<CopyBatch::Bounds> bounds = std::nullopt);
  ~SortingPass() { finish(); }

  // Handles one entry of the walk. Never fails, so the walk always goes on.
  Result<void> processEntry(const WalkEntry& entry);

  // Makes every copy still held durable, names it and prints every line.
  void finish() { batch_.finish(); }

 private:
  // A month folder met in this run and kept open for reading.
  struct OpenFolder {
    std::string path;  // the output root joined with its "YYYY/MM"
    UniqueFd fd;
    bool madeThisRun = false;
    FlushWay flushWay = FlushWay::eachFile;
    bool syncOnThreads = false;  // its copies' syncs, where each is synced on its own
    uint64_t lastUse = 0;
  };

  // The month folder for yearMonth ("YYYY/MM") under the output root, made
  // with its parents the first time it is met in the run, and kept open. A
  // folder that was there before is cleared of the temporaries that runs
  // cut short left in it.
  Result<const OpenFolder*> folderFor(const std::string& yearMonth);
  Result<OpenFolder> openFolder(const std::string& yearMonth);

  // Whether the directory of the entry is the output root or a folder in
  // it, whose folders the walk lists next.
  bool holdsMonthFolders(const WalkEntry& entry);

  void sortPhoto(const WalkEntry& entry);
  void copyPhoto(const CopySource& photo, const OpenFolder& folder, const CaptureTime& captureTime);

  // Opens the photo for reading; path names it in the failure.
  Result<UniqueFd> openPhoto(int dirFd, const char* name, const std::string& path);

  std::string out_;
  FolderNames folderNames_;
  std::string outPrefix_;  // the output root cleaned, "/" after it; empty for "."
  bool keepAccessTime_ = true;
  PhotoCopier copier_;
  size_t openFolderLimit_;
  std::unordered_map<std::string, OpenFolder> openFolders_;
  const std::string* lastYearMonth_ = nullptr;  // key of the folder used last
  const OpenFolder* lastFolder_ = nullptr;
  uint64_t uses_ = 0;
  std::string line_;
  std::string fileName_;
  // Syncs the copies where each is flushed on its own; outlives the batch,
  // whose copies it may still be syncing.
  FlushPool flushPool_;
  // Last, so that it is finished while the folders it uses are open.
  CopyBatch batch_;
};
