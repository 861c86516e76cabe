#pragma once

#include <string>
#include <vector>

#include "base/failure.h"
#include "sorting/copy.h"

// Makes the names of the folders that lead to a month folder durable before
// any line can depend on them, where the storage makes a name durable only
// through an fsync of the folder that holds it (FlushWay::eachFile: FUSE
// and other storage whose syncfs may not reach what lies behind it; there
// the month folder itself is synced once it got names). The year folder,
// the output root and the root's parent are each synced when the run first
// uses them, whether this run made what they hold or a run cut short did,
// and again for each folder the run makes in them. Elsewhere the flush of
// the copies made in them covers them.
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
