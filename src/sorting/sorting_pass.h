#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/failure.h"
#include "base/unique_fd.h"
#include "sorting/copy.h"
#include "sorting/walk.h"

// The sorting pass over the entries of the walk: every image file is dated,
// its month folder made under the output root and the file copied there,
// with one line on standard output for each outcome.
class SortingPass {
 public:
  explicit SortingPass(std::string outputRoot, CopyMethods methods = {});

  // Handles one entry of the walk. Never fails, so the walk always goes on.
  Result<void> processEntry(const WalkEntry& entry);

 private:
  // A month folder made in this run and kept open.
  struct OpenFolder {
    std::string path;  // the output root joined with its "YYYY/MM"
    UniqueFd fd;
    uint64_t lastUse = 0;
  };

  // The month folder for yearMonth ("YYYY/MM") under the output root, made
  // with its parents the first time it is met in the run, and kept open.
  Result<const OpenFolder*> folderFor(const std::string& yearMonth);

  // Opens the photo for reading; path names it in the failure.
  Result<UniqueFd> openPhoto(int dirFd, const char* name, const std::string& path);

  // Prints the line made of the pieces, built in one buffer kept for the run.
  void report(std::initializer_list<std::string_view> pieces);

  std::string out_;
  bool keepAccessTime_ = true;
  PhotoCopier copier_;
  size_t openFolderLimit_;
  std::unordered_map<std::string, OpenFolder> openFolders_;
  const std::string* lastYearMonth_ = nullptr;  // key of the folder used last
  const OpenFolder* lastFolder_ = nullptr;
  uint64_t uses_ = 0;
  std::string line_;
  std::string fileName_;
};
