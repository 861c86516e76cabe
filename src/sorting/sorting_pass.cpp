#include "sorting/sorting_pass.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/make_directories.h"
#include "base/os_error.h"
#include "base/output.h"
#include "base/paths.h"
#include "capture/photo_timestamp.h"

namespace {

// Month folders kept open at once: twenty years of months, or fewer where the
// limit on open descriptors is low, leaving room for the walk's directories
// and the files of one photo. Past that the one used longest ago is let go,
// and made again on its next photo.
constexpr size_t kMaxOpenFolders = 240;
constexpr size_t kMinOpenFolders = 8;
constexpr size_t kDescriptorsForTheRest = 96;

size_t openFolderLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxOpenFolders;
  const rlim_t spare = limit.rlim_cur > kDescriptorsForTheRest ? limit.rlim_cur - kDescriptorsForTheRest : 0;
  return std::clamp<size_t>(static_cast<size_t>(spare / 2), kMinOpenFolders, kMaxOpenFolders);
}

}  // namespace

SortingPass::SortingPass(std::string outputRoot, CopyMethods methods)
    : out_(std::move(outputRoot)), copier_(methods), openFolderLimit_(openFolderLimit()) {
  openFolders_.reserve(openFolderLimit_ + 1);
}

Result<void> SortingPass::processEntry(const WalkEntry& entry) {
  const std::string& path = entry.path;
  if (entry.failure != nullptr) {
    report({"访问文件时出错: ", entry.failure->text, "\n"});
    return {};
  }
  if (entry.info != nullptr && S_ISDIR(entry.info->st_mode)) return {};
  if (!isImageFile(path)) return {};

  // One open serves both the dating and the copy.
  const Result<UniqueFd> photo = openPhoto(entry.dirFd, entry.name, path);
  const Result<CaptureTime> captureTime =
      photo ? getPhotoTimestampFromFile(photo->get(), path) : Result<CaptureTime>(fail(photo.error()));
  if (!captureTime) {
    report({"无法读取图片时间戳: ", path, ", 错误: ", captureTime.error().text, "\n"});
    return {};
  }

  const Result<const OpenFolder*> folder = folderFor(yearMonthPath(*captureTime));
  if (!folder) {
    report({"无法创建目标目录: ", folder.error().text, "\n"});
    return {};
  }
  const std::string& monthPath = (*folder)->path;

  // Below the root the walk's name is the path's last element.
  if (entry.dirFd == AT_FDCWD) {
    fileName_ = baseName(path);
  } else {
    fileName_.assign(entry.name);
  }
  struct stat status;
  if (entry.info != nullptr && S_ISREG(entry.info->st_mode)) {
    status = *entry.info;
  } else if (::fstat(photo->get(), &status) != 0) {
    const std::string target = joinPath({monthPath, fileName_});
    report({"复制文件失败: ", path, " -> ", target, ", 错误: ", osFailure("read", path, errno).text, "\n"});
    return {};
  }
  const CopyOutcome outcome = copier_.copyFileWithTimestamp(
      CopySource{photo->get(), path, status}, CopyDestination{(*folder)->fd.get(), monthPath, fileName_}, *captureTime);
  if (!outcome.copied) {
    report({"复制文件失败: ", path, " -> ", outcome.dstPath, ", 错误: ", outcome.copied.error().text, "\n"});
  } else {
    report({"已处理: ", path, " -> ", outcome.dstPath, "\n"});
  }
  return {};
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
    // Room first, so the descriptor let go is there for this one.
    if (openFolders_.size() >= openFolderLimit_) {
      auto oldest = openFolders_.begin();
      for (auto it = openFolders_.begin(); it != openFolders_.end(); ++it) {
        if (it->second.lastUse < oldest->second.lastUse) oldest = it;
      }
      if (&oldest->second == lastFolder_) lastFolder_ = nullptr;
      openFolders_.erase(oldest);
    }
    std::string monthPath = joinPath({out_, yearMonth});
    Result<void> made = makeDirectories(monthPath, 0777);
    if (!made) return fail(made.error());
    const int fd = ::open(monthPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(osFailure("open", monthPath, errno));
    known = openFolders_.emplace(yearMonth, OpenFolder{std::move(monthPath), UniqueFd(fd), 0}).first;
  }
  known->second.lastUse = ++uses_;
  lastYearMonth_ = &known->first;
  lastFolder_ = &known->second;
  return lastFolder_;
}

void SortingPass::report(std::initializer_list<std::string_view> pieces) {
  line_.clear();
  for (std::string_view piece : pieces) line_.append(piece);
  printText(line_);
}
