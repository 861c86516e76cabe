#include "sorting/sorting_pass.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/make_directories.h"
#include "base/os_error.h"
#include "base/output.h"
#include "base/paths.h"
#include "capture/photo_timestamp.h"
#include "sorting/lines.h"
#include "sorting/temporaries.h"


SortingPass::SortingPass(std::string outputRoot, CopyMethods methods, std::optional<CopyBatch::Bounds> bounds)
    : SortingPass(std::move(outputRoot), methods, RunLimits::ofThisProcess(), bounds) {}

SortingPass::SortingPass(std::string outputRoot, CopyMethods methods, const RunLimits& limits,
                         std::optional<CopyBatch::Bounds> bounds)
    : out_(std::move(outputRoot)),
      folderNames_(out_),
      copier_(methods),
      openFolderLimit_(limits.openFolders),
      flushPool_(FlushPool::threadsForThisRun(), FlushPool::threadsGiven()),
      batch_(copier_, bounds.value_or(limits.groups), &flushPool_) {
  openFolders_.reserve(openFolderLimit_ + 1);
  // A photo below the output root may be a copy this run made: its name is
  // looked at before anything is written.
  const std::string root = cleanPath(out_);
  outPrefix_ = root == "." ? std::string() : root + "/";
}

Result<void> SortingPass::processEntry(const WalkEntry& entry) {
  if (entry.failure != nullptr) {
    line_.clear();
    lines::appendAccessFailed(line_, entry.failure->text);
    batch_.addLine(line_);
    return {};
  }
  if (entry.info != nullptr && S_ISDIR(entry.info->st_mode)) {
    // The walk lists this folder's folders next. Where those are month
    // folders (this is the output root or a year folder in it), the copies
    // held so far are named first, so that the walk meets them there, as it
    // meets every copy made before it got there.
    if (!batch_.empty() && holdsMonthFolders(entry)) batch_.finish();
    return {};
  }
  if (isImageFile(entry.path)) sortPhoto(entry);
  return {};
}

// Dates the photo, makes its month folder and copies it there.
void SortingPass::sortPhoto(const WalkEntry& entry) {
  const std::string& path = entry.path;
  // One open serves both the dating and the copy. The photo's status is
  // taken before its header is read: the copy checks against it that the
  // photo did not change meanwhile, so the month folder is that version's.
  const Result<UniqueFd> photo = openPhoto(entry.dirFd, entry.name, path);
  struct stat status;
  int statusErrno = 0;
  if (entry.info != nullptr && S_ISREG(entry.info->st_mode)) {
    status = *entry.info;
  } else if (photo && ::fstat(photo->get(), &status) != 0) {
    statusErrno = errno;
  }
  const Result<CaptureTime> captureTime =
      photo ? getPhotoTimestampFromFile(photo->get(), path) : Result<CaptureTime>(fail(photo.error()));
  line_.clear();
  if (!captureTime) {
    lines::appendTimeUnreadable(line_, path, captureTime.error().text);
    batch_.addLine(line_);
    return;
  }
  const Result<const OpenFolder*> folder = folderFor(yearMonthPath(*captureTime));
  if (!folder) {
    lines::appendFolderNotMade(line_, folder.error().text);
    batch_.addLine(line_);
    return;
  }
  // Below the root the walk's name is the path's last element.
  if (entry.dirFd == AT_FDCWD) {
    fileName_ = baseName(path);
  } else {
    fileName_.assign(entry.name);
  }
  if (statusErrno != 0) {
    lines::appendCopy(line_, path, joinPath({(*folder)->path, fileName_}), fail(osFailure("read", path, statusErrno)));
    batch_.addLine(line_);
    return;
  }
  copyPhoto(CopySource{photo->get(), path, status}, **folder, *captureTime);
}

// Copies the photo into its month folder; the copy, found or written, goes to
// the batch, and so does a failure's line.
void SortingPass::copyPhoto(const CopySource& photo, const OpenFolder& folder, const CaptureTime& captureTime) {
  // In a folder this run made, the name is given first and looked at only
  // when it turns out taken.
  const bool nameFirst = folder.madeThisRun && !outPrefix_.empty() && !photo.path.starts_with(outPrefix_);
  const CopyDestination destination{folder.fd.get(), folder.path, fileName_, folder.flushWay,
                                    folder.syncOnThreads};
  CopyStep step = copier_.writeCopy(photo, destination, captureTime, nameFirst);
  if (auto* written = std::get_if<WrittenCopy>(&step)) {
    batch_.addCopy(photo.path, std::move(*written));
    return;
  }
  const CopyOutcome& outcome = std::get<CopyOutcome>(step);
  if (outcome.copied) {
    batch_.addFound(photo.path, outcome.dstPath, folder.fd.get(), folder.flushWay);
    return;
  }
  line_.clear();
  lines::appendCopy(line_, photo.path, outcome.dstPath, outcome.copied);
  batch_.addLine(line_);
}

bool SortingPass::holdsMonthFolders(const WalkEntry& entry) {
  struct stat root;
  if (::stat(out_.c_str(), &root) != 0) return false;
  const auto isRoot = [&root](const struct stat& status) {
    return status.st_dev == root.st_dev && status.st_ino == root.st_ino;
  };
  if (isRoot(*entry.info)) return true;
  struct stat parent;
  return entry.dirFd != AT_FDCWD && ::fstat(entry.dirFd, &parent) == 0 && isRoot(parent);
}

// O_NONBLOCK: a FIFO with an image name reads as empty instead of hanging.
// O_NOATIME while the files are the user's own: reading a photo, or a copy
// met again in the output tree, then leaves every time as it was. Once it is
// refused the run stops asking.
Result<UniqueFd> SortingPass::openPhoto(int dirFd, const char* name, const std::string& path) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  for (;;) {
    const int fd = ::openat(dirFd, name, flags | (keepAccessTime_ ? O_NOATIME : 0));
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EPERM && keepAccessTime_) {
      keepAccessTime_ = false;
      continue;
    }
    if (errno != EINTR) return fail(osFailure("open", path, errno));
  }
}

// Photos come mostly month by month, so the folder used last is looked at
// first.
Result<const SortingPass::OpenFolder*> SortingPass::folderFor(const std::string& yearMonth) {
  if (lastFolder_ != nullptr && *lastYearMonth_ == yearMonth) return lastFolder_;
  auto known = openFolders_.find(yearMonth);
  if (known == openFolders_.end()) {
    // Room first, so the descriptor let go is there for this one. A folder
    // whose copies wait for their flush stays open; when every one does,
    // the batch is finished first.
    if (openFolders_.size() >= openFolderLimit_) {
      auto oldest = openFolders_.end();
      for (int round = 0; round < 2 && oldest == openFolders_.end(); ++round) {
        if (round == 1) batch_.finish();
        for (auto it = openFolders_.begin(); it != openFolders_.end(); ++it) {
          if ((oldest == openFolders_.end() || it->second.lastUse < oldest->second.lastUse) &&
              !batch_.uses(it->second.fd.get())) {
            oldest = it;
          }
        }
      }
      if (&oldest->second == lastFolder_) lastFolder_ = nullptr;
      openFolders_.erase(oldest);
    }
    Result<OpenFolder> opened = openFolder(yearMonth);
    if (!opened) return fail(opened.error());
    known = openFolders_.emplace(yearMonth, std::move(*opened)).first;
  }
  known->second.lastUse = ++uses_;
  lastYearMonth_ = &known->first;
  lastFolder_ = &known->second;
  return lastFolder_;
}

// mkdir first: it tells whether this run made the folder. Whatever stands in
// the way is named as the making of the folders names it.
Result<SortingPass::OpenFolder> SortingPass::openFolder(const std::string& yearMonth) {
  OpenFolder folder;
  folder.path = joinPath({out_, yearMonth});
  const char* path = folder.path.c_str();
  folder.madeThisRun = ::mkdir(path, 0777) == 0;
  bool yearMade = false;
  if (!folder.madeThisRun && errno == ENOENT) {
    const size_t slash = yearMonth.rfind('/');
    if (slash != std::string::npos && makeDirectories(joinPath({out_, yearMonth.substr(0, slash)}), 0777)) {
      yearMade = true;
      folder.madeThisRun = ::mkdir(path, 0777) == 0;
    }
  }
  folder.fd.reset(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.fd.valid()) {
    const int openErrno = errno;
    if (Result<void> made = makeDirectories(folder.path, 0777); !made) return fail(made.error());
    folder.fd.reset(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.fd.valid()) return fail(osFailure("open", folder.path, openErrno));
  }
  folder.flushWay = copier_.learnFolder(folder.fd.get());
  folder.syncOnThreads = folder.flushWay == FlushWay::eachFile && flushPool_.servesFolder(folder.fd.get());
  if (Result<void> durable = folderNames_.makeDurable(folder.path, folder.flushWay, folder.madeThisRun, yearMade);
      !durable) {
    return fail(durable.error());
  }
  if (!folder.madeThisRun) removeStaleTemporaries(folder.fd.get());
  return folder;
}

