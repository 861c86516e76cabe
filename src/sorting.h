#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "copy.h"
#include "failure.h"
#include "unique_fd.h"
#include "walk.h"

// The sorting pass over the entries of the walk: every image file is dated,
// its month folder made under the output root and the file copied there,
// with one line on standard output for each outcome.
class SortingPass {
 public:
  explicit SortingPass(std::string outputRoot, CopyMethods methods = platformCopyMethods());

  // Handles one entry of the walk. Never fails, so the walk always goes on.
  std::optional<Failure> processEntry(const WalkEntry& entry);

 private:
  // The month folder, made with its parents the first time it is met in
  // the run, and kept open.
  Result<int> monthFolder(const std::string& monthPath);

  int openPhoto(int dirFd, const char* name);

  std::string out_;
  bool keepAccessTime_ = true;
  PhotoCopier copier_;
  std::unordered_map<std::string, UniqueFd> monthFolders_;
};
