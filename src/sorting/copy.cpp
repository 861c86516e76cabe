#include "sorting/copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/os_error.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace {

constexpr size_t kBufferSize = 128 * 1024;
constexpr size_t kKernelChunk = size_t{1} << 30;
constexpr unsigned kRenameNoReplace = 1;  // RENAME_NOREPLACE

// What a file system answers when it lacks a way of doing something, rather
// than failing at it: not supported (ENOTSUP is EOPNOTSUPP on Linux), an
// unknown flag, a missing system call, or refused outright as FAT-like and
// FUSE storage refuses links.
bool isRefusal(int error) {
  return error == EOPNOTSUPP || error == EINVAL || error == ENOSYS || error == EPERM || error == EXDEV;
}

// Linking an unnamed temporary into place through /proc/self/fd is refused
// as above, and also where there is no /proc (ENOENT) or where the link is
// denied (EACCES: an SELinux policy, as on Android, or /proc mounted with
// hidepid). Then the copy is written again under a temporary name.
bool isProcLinkRefusal(int error) { return isRefusal(error) || error == ENOENT || error == EACCES; }

// Copies up to kKernelChunk bytes of the photo from offset, moving offset on
// and leaving the photo's own offset alone; the copy's offset moves on too.
ssize_t copyInKernel(KernelCopy way, int srcFd, off_t& offset, int dstFd) {
#ifndef __ANDROID__
  // Android's C library declares it only from API level 34, so a build for
  // Android uses sendfile.
  if (way == KernelCopy::copyFileRange) return ::copy_file_range(srcFd, &offset, dstFd, nullptr, kKernelChunk, 0);
#else
  (void)way;
#endif
  return ::sendfile(dstFd, srcFd, &offset, kKernelChunk);
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Sets both times of the file open at fd, which path names, unless they are
// already right.
Result<void> setTimes(int fd, const std::optional<timespec>& fileTime, const std::string& path) {
  if (!fileTime) return {};
  struct stat status;
  if (::fstat(fd, &status) == 0 && sameTime(status.st_atim, *fileTime) &&
      sameTime(status.st_mtim, *fileTime)) {
    return {};
  }
  const timespec times[2] = {*fileTime, *fileTime};
  if (::futimens(fd, times) != 0) return fail(osFailure("chtimes", path, errno));
  return {};
}

// Reads up to size bytes at offset, fewer only at the end of the file.
ssize_t readAt(int fd, char* data, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Opens a file that holds a wanted name, to compare it with the photo,
// without following a link and, where the owner allows, without touching its
// access time.
int openHeld(int dirFd, const char* name) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dirFd, name, flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::openat(dirFd, name, flags);
  return fd;
}

}  // namespace

bool runsOnAndroid() {
#ifdef __ANDROID__
  return true;
#else
  static const bool android =
      ::access("/system/bin/linker64", F_OK) == 0 || ::access("/system/build.prop", F_OK) == 0;
  return android;
#endif
}

CopyMethods copyMethodsFor(bool android) {
  CopyMethods methods;
  if (android) {
    methods.renameNoReplace = false;
    methods.kernelCopy = KernelCopy::sendfile;
  }
  return methods;
}

CopyMethods platformCopyMethods() { return copyMethodsFor(runsOnAndroid()); }

std::string candidateName(const std::string& fileName, unsigned long n) {
  if (n == 0) return fileName;
  const size_t dot = std::min(fileName.rfind('.'), fileName.size());
  std::string name(fileName, 0, dot);
  name.push_back('-');
  name.append(std::to_string(n));
  name.append(fileName, dot);
  return name;
}

// The copy before it has its name: unnamed (O_TMPFILE) or under a hidden
// name in the month folder. Whatever has not been put in place is removed.
struct PhotoCopier::Temporary {
  UniqueFd fd;
  std::string name;  // empty for an unnamed one, and once put in place
  int dirFd = -1;
  bool written = false;

  Temporary() = default;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() { discard(); }

  void discard() {
    if (!name.empty()) ::unlinkat(dirFd, name.c_str(), 0);
    name.clear();
    fd.reset();
    written = false;
  }
};

enum class PhotoCopier::NameCheck { free, taken, copy };
enum class PhotoCopier::Placing { placed, nameTaken, rewrite };

// A temporary with the photo's bytes, and whether it took its times: a copy
// whose times were refused is still put in place, and the refusal (its
// errno; the copy may end up under another name) reported after that.
struct PhotoCopier::Written {
  Result<void> timesSet;
};

PhotoCopier::PhotoCopier(CopyMethods methods) : methods_(methods) {}
PhotoCopier::~PhotoCopier() = default;

char* PhotoCopier::buffer() {
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
  return buffer_.get();
}

CopyOutcome PhotoCopier::copyFileWithTimestamp(const CopySource& source, const CopyDestination& destination,
                                               const CaptureTime& timestamp) {
  const std::optional<timespec> fileTime = fileTimeOf(timestamp);
  Temporary temporary;
  Result<void> timesSet;  // of the temporary, once written
  unsigned takenMeanwhile = 0;
  for (unsigned long n = 0;;) {
    const std::string name = candidateName(destination.fileName, n);
    std::string path = joinPath({destination.dirPath, name});
    const Result<NameCheck> check = checkName(source, destination.dirFd, name, path, n == 0, fileTime);
    if (!check) return {path, fail(check.error())};
    if (*check == NameCheck::taken) {
      ++n;
      continue;
    }
    if (*check == NameCheck::copy) return {path, {}};
    if (!temporary.written) {
      Result<Written> written = writeTemporary(source, destination.dirFd, path, fileTime, temporary);
      if (!written) return {path, fail(written.error())};
      timesSet = std::move(written->timesSet);
    }
    const Result<Placing> placing = place(temporary, destination.dirFd, name, path);
    if (!placing) return {path, fail(placing.error())};
    switch (*placing) {
      case Placing::placed:
        if (!timesSet) return {path, fail(osFailure("chtimes", path, timesSet.error().osErrno))};
        return {path, {}};
      case Placing::nameTaken:
        // Something took the name after it was seen free: look at it again,
        // and after a few such races move on.
        if (++takenMeanwhile > 8) {
          takenMeanwhile = 0;
          ++n;
        }
        continue;
      case Placing::rewrite:
        continue;
    }
  }
}

// What holds the name (path in failure texts): nothing, the photo's own
// bytes (the copy, whose times are then set), or something else. A
// directory at the first name fails, and so do times the copy refuses.
Result<PhotoCopier::NameCheck> PhotoCopier::checkName(const CopySource& source, int dirFd,
                                                      const std::string& name, const std::string& path,
                                                      bool firstName, const std::optional<timespec>& fileTime) {
  struct stat status;
  if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return NameCheck::free;
    return fail(osFailure("open", path, errno));
  }
  if (S_ISDIR(status.st_mode) && firstName) return fail(osFailure("open", path, EISDIR));
  if (!S_ISREG(status.st_mode)) return NameCheck::taken;
  if (status.st_dev == source.status.st_dev && status.st_ino == source.status.st_ino) {
    // The photo itself, met again in the output tree.
    if (Result<void> set = setTimes(source.fd, fileTime, path); !set) return fail(set.error());
    return NameCheck::copy;
  }
  if (status.st_size != source.status.st_size) return NameCheck::taken;
  UniqueFd held(openHeld(dirFd, name.c_str()));
  struct stat heldStatus;
  if (!held.valid() || ::fstat(held.get(), &heldStatus) != 0 || heldStatus.st_dev != status.st_dev ||
      heldStatus.st_ino != status.st_ino || !sameBytes(held.get(), source, status.st_size)) {
    // Whatever cannot be shown to be the copy is kept as it is.
    return NameCheck::taken;
  }
  if (Result<void> set = setTimes(held.get(), fileTime, path); !set) return fail(set.error());
  return NameCheck::copy;
}

// Compares the file at fd with the photo, a piece at a time.
bool PhotoCopier::sameBytes(int fd, const CopySource& source, off_t size) {
  char* held = buffer();
  char* photo = held + kBufferSize / 2;
  off_t offset = 0;
  for (;;) {
    const ssize_t heldCount = readAt(fd, held, kBufferSize / 2, offset);
    const ssize_t photoCount = readAt(source.fd, photo, kBufferSize / 2, offset);
    if (heldCount < 0 || photoCount != heldCount) return false;
    if (heldCount == 0) return offset == size;
    if (std::memcmp(held, photo, static_cast<size_t>(heldCount)) != 0) return false;
    offset += heldCount;
  }
}

Result<PhotoCopier::Written> PhotoCopier::writeTemporary(const CopySource& source, int dirFd,
                                                         const std::string& targetPath,
                                                         const std::optional<timespec>& fileTime,
                                                         Temporary& temporary) {
  temporary.dirFd = dirFd;
  if (methods_.unnamedTemporary) {
    const int fd = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      temporary.fd.reset(fd);
    } else if (isRefusal(errno) || errno == EISDIR) {
      // EISDIR: a kernel from before O_TMPFILE.
      methods_.unnamedTemporary = false;
    } else {
      return fail(osFailure("open", targetPath, errno));
    }
  }
  if (!temporary.fd.valid()) {
    // Hidden, and not an image name, so no walk ever takes it for a photo.
    const std::string prefix = ".mondra-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0;; ++attempt) {
      std::string name = prefix + std::to_string(temporaryCounter_++) + ".tmp";
      const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) {
        temporary.fd.reset(fd);
        temporary.name = std::move(name);
        break;
      }
      if ((errno == EEXIST && attempt < 100) || errno == EINTR) continue;
      return fail(osFailure("open", targetPath, errno));
    }
  }

  if (Result<void> copied = copyBytes(source, temporary.fd.get(), targetPath); !copied) {
    temporary.discard();
    return fail(copied.error());
  }

  Written written;
  const timespec times[2] = {fileTime.value_or(timespec{}), fileTime.value_or(timespec{})};
  if (temporary.name.empty()) {
    if (fileTime && ::futimens(temporary.fd.get(), times) != 0) {
      written.timesSet = fail(osFailure("chtimes", targetPath, errno));
    }
  } else {
    // Closed first: storage that writes back at close would otherwise give
    // the copy the time of that write.
    if (::close(temporary.fd.release()) != 0 && errno != EINTR) {
      const int closeErrno = errno;
      temporary.discard();
      return fail(osFailure("close", targetPath, closeErrno));
    }
    if (fileTime && ::utimensat(dirFd, temporary.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      written.timesSet = fail(osFailure("chtimes", targetPath, errno));
    }
  }
  temporary.written = true;
  return written;
}

// Copies the photo from its first byte to its end, whatever its offset.
Result<void> PhotoCopier::copyBytes(const CopySource& source, int dstFd, const std::string& targetPath) {
  off_t offset = 0;
  while (methods_.kernelCopy != KernelCopy::none) {
    const ssize_t copied = copyInKernel(methods_.kernelCopy, source.fd, offset, dstFd);
    // A photo is not growing while it is sorted: once its size is copied,
    // there is no need to ask again for the end.
    if (copied > 0 && offset >= source.status.st_size) return {};
    if (copied > 0) continue;
    if (copied == 0 && offset >= source.status.st_size) return {};
    if (copied < 0 && errno == EINTR) continue;
    if (copied == 0 ? offset == 0 : isRefusal(errno)) methods_.kernelCopy = KernelCopy::none;
    // The rest goes through read and write, which also tell which side
    // failed.
    break;
  }
  char* data = buffer();
  for (;;) {
    const ssize_t got = ::pread(source.fd, data, kBufferSize, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(osFailure("read", source.path, errno));
    if (got == 0) return {};
    offset += got;
    size_t done = 0;
    while (done < static_cast<size_t>(got)) {
      const ssize_t put = ::write(dstFd, data + done, static_cast<size_t>(got) - done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return fail(osFailure("write", targetPath, errno));
      if (put == 0) return fail("write " + targetPath + ": short write");
      done += static_cast<size_t>(put);
    }
  }
}

// Gives the written copy its name without replacing anything there; path
// names it in failure texts.
Result<PhotoCopier::Placing> PhotoCopier::place(Temporary& temporary, int dirFd, const std::string& name,
                                                const std::string& path) {
  if (temporary.name.empty()) {
    char procPath[32];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", temporary.fd.get());
    struct stat written;
    const bool writtenKnown = ::fstat(temporary.fd.get(), &written) == 0;
    if (::linkat(AT_FDCWD, procPath, dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      // Storage that writes back at close reports its failures there: the
      // copy then loses the name it was just given, unless something else
      // holds that name by now.
      if (::close(temporary.fd.release()) != 0 && errno != EINTR) {
        const Failure closeFailure = osFailure("close", path, errno);
        struct stat placed;
        if (writtenKnown && ::fstatat(dirFd, name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 &&
            placed.st_dev == written.st_dev && placed.st_ino == written.st_ino) {
          ::unlinkat(dirFd, name.c_str(), 0);
        }
        return fail(closeFailure);
      }
      return Placing::placed;
    }
    if (errno == EEXIST) return Placing::nameTaken;
    if (isProcLinkRefusal(errno)) {
      methods_.unnamedTemporary = false;
      temporary.discard();
      return Placing::rewrite;
    }
    return fail(osFailure("open", path, errno));
  }

  const char* temporaryName = temporary.name.c_str();
  if (methods_.hardLink) {
    if (::linkat(dirFd, temporaryName, dirFd, name.c_str(), 0) == 0) {
      ::unlinkat(dirFd, temporaryName, 0);
      temporary.name.clear();
      return Placing::placed;
    }
    if (errno == EEXIST) return Placing::nameTaken;
    if (!isRefusal(errno)) {
      return fail(osFailure("open", path, errno));
    }
    methods_.hardLink = false;
  }
#ifdef SYS_renameat2
  if (methods_.renameNoReplace) {
    if (::syscall(SYS_renameat2, dirFd, temporaryName, dirFd, name.c_str(), kRenameNoReplace) == 0) {
      temporary.name.clear();
      return Placing::placed;
    }
    if (errno == EEXIST) return Placing::nameTaken;
    if (!isRefusal(errno)) {
      return fail(osFailure("open", path, errno));
    }
    methods_.renameNoReplace = false;
  }
#endif
  // Last resort, on storage that has neither: a plain rename once the name
  // is seen to be free.
  struct stat status;
  if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return Placing::nameTaken;
  if (errno != ENOENT) {
    return fail(osFailure("open", path, errno));
  }
  struct stat before;
  const bool beforeKnown = ::fstatat(dirFd, temporaryName, &before, AT_SYMLINK_NOFOLLOW) == 0;
  if (::renameat(dirFd, temporaryName, dirFd, name.c_str()) == 0) {
    temporary.name.clear();
    // Some such storage (FAT through fusefat) gives a renamed file the time
    // of the rename: the copy gets back the times it had.
    struct stat after;
    if (beforeKnown && ::fstatat(dirFd, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 &&
        after.st_dev == before.st_dev && after.st_ino == before.st_ino &&
        !(sameTime(after.st_atim, before.st_atim) && sameTime(after.st_mtim, before.st_mtim))) {
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ::utimensat(dirFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return Placing::placed;
  }
  return fail(osFailure("open", path, errno));
}

CopyOutcome copyFileWithTimestamp(const std::string& srcPath, const std::string& dstPath,
                                  const CaptureTime& timestamp, CopyMethods methods) {
  UniqueFd photo(::open(srcPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!photo.valid()) return {dstPath, fail(osFailure("open", srcPath, errno))};
  if (::fstat(photo.get(), &status) != 0) return {dstPath, fail(osFailure("read", srcPath, errno))};
  const size_t slash = dstPath.rfind('/');
  const std::string dirPath = slash == std::string::npos ? "." : slash == 0 ? "/" : dstPath.substr(0, slash);
  const std::string fileName = baseName(dstPath);
  UniqueFd folder(::open(dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return {dstPath, fail(osFailure("open", dstPath, errno))};
  PhotoCopier copier(methods);
  return copier.copyFileWithTimestamp(CopySource{photo.get(), srcPath, status},
                                      CopyDestination{folder.get(), dirPath, fileName}, timestamp);
}
