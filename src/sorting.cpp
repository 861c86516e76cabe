#include "sorting.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "capture/photo_timestamp.h"
#include "os_error.h"
#include "output.h"
#include "paths.h"

namespace {

// Month folders kept open at once; past that they are all let go and made
// again on their next photo.
constexpr size_t kMaxOpenMonthFolders = 64;

}  // namespace

SortingPass::SortingPass(std::string outputRoot, CopyMethods methods)
    : out_(std::move(outputRoot)), copier_(methods) {}

std::optional<Failure> SortingPass::processEntry(const WalkEntry& entry) {
  const std::string& path = entry.path;
  if (entry.failure != nullptr) {
    printLine("访问文件时出错: " + entry.failure->text + "\n");
    return std::nullopt;
  }
  if (entry.info != nullptr && S_ISDIR(entry.info->st_mode)) return std::nullopt;
  if (!isImageFile(path)) return std::nullopt;

  // One open serves both the dating and the copy.
  const UniqueFd photo(openPhoto(entry.dirFd, entry.name));
  const int openErrno = errno;
  Result<CaptureTime> captureTime = photo.valid()
                                        ? getPhotoTimestampFromFile(photo.get(), path)
                                        : Result<CaptureTime>(std::unexpected(osFailure("open", path, openErrno)));
  if (!captureTime) {
    printLine("无法读取图片时间戳: " + path + ", 错误: " + captureTime.error().text + "\n");
    return std::nullopt;
  }

  const std::string monthPath = joinPath({out_, monthFolderName(*captureTime)});
  const Result<int> folder = monthFolder(monthPath);
  if (!folder) {
    printLine("无法创建目标目录: " + folder.error().text + "\n");
    return std::nullopt;
  }

  const std::string fileName = baseName(path);
  struct stat status;
  if (entry.info != nullptr && S_ISREG(entry.info->st_mode)) {
    status = *entry.info;
  } else if (::fstat(photo.get(), &status) != 0) {
    const std::string target = joinPath({monthPath, fileName});
    printLine("复制文件失败: " + path + " -> " + target + ", 错误: " + osFailure("read", path, errno).text + "\n");
    return std::nullopt;
  }
  const CopyOutcome outcome = copier_.copyFileWithTimestamp(CopySource{photo.get(), path, status},
                                                            CopyDestination{*folder, monthPath, fileName}, *captureTime);
  if (outcome.failure) {
    printLine("复制文件失败: " + path + " -> " + outcome.dstPath + ", 错误: " + outcome.failure->text + "\n");
  } else {
    printLine("已处理: " + path + " -> " + outcome.dstPath + "\n");
  }
  return std::nullopt;
}

// O_NONBLOCK: a FIFO with an image name reads as empty instead of hanging.
// O_NOATIME while the files are the user's own: reading a photo, or a copy
// met again in the output tree, then leaves every time as it was. Once it is
// refused the run stops asking.
int SortingPass::openPhoto(int dirFd, const char* name) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  for (;;) {
    const int fd = ::openat(dirFd, name, flags | (keepAccessTime_ ? O_NOATIME : 0));
    if (fd >= 0) return fd;
    if (errno == EPERM && keepAccessTime_) {
      keepAccessTime_ = false;
      continue;
    }
    if (errno != EINTR) return fd;
  }
}

Result<int> SortingPass::monthFolder(const std::string& monthPath) {
  const auto known = monthFolders_.find(monthPath);
  if (known != monthFolders_.end()) return known->second.get();
  if (monthFolders_.size() >= kMaxOpenMonthFolders) monthFolders_.clear();
  Result<void> made = makeDirectories(monthPath, 0777);
  if (!made) return std::unexpected(made.error());
  const int fd = ::open(monthPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(osFailure("open", monthPath, errno));
  monthFolders_.emplace(monthPath, UniqueFd(fd));
  return fd;
}
