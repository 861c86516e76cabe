#include "sorting/copy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "base/os_error.h"
#include "base/paths.h"
#include "base/system_calls.h"
#include "base/test_hooks.h"
#include "base/unique_fd.h"
#include "sorting/temporaries.h"

namespace {

constexpr size_t kBufferSize = 128 * 1024;
constexpr size_t kKernelChunk = size_t{1} << 30;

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
// hidepid). Then the copy is written again under a hidden name.
bool isProcLinkRefusal(int error) { return isRefusal(error) || error == ENOENT || error == EACCES; }

// How long a run waits for another to let go of a folder's lock before it
// gives up on the copy: another run holds it for two status queries and a
// rename, and the kernel drops it when its holder ends, however it ends.
constexpr std::chrono::seconds kFolderLockWait{5};

// An exclusive flock on a folder, taken on its descriptor and held until
// destroyed. Every other run naming a copy in that folder the same way waits
// for it: on local file systems and on every FUSE storage (phones' shared
// storage, exFAT and FAT through FUSE) a folder's flock is the kernel's own,
// seen by every process on the machine.
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock() { release(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  void release() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    fd_ = -1;
  }

  // Takes the lock, trying again while another process holds it, for up to
  // kFolderLockWait. False where the storage offers no lock (no such call,
  // not supported, no locks available); a failure once the wait is over.
  Result<bool> take(int dirFd, const std::string& path) {
    if (faultPlanted("rename-without-folder-lock")) return false;
    const auto deadline = std::chrono::steady_clock::now() + kFolderLockWait;
    long pause = 100 * 1000;  // nanoseconds, doubled up to 10 ms
    for (;;) {
      if (::flock(dirFd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = dirFd;
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == ENOSYS || errno == EOPNOTSUPP || errno == ENOLCK) return false;
      if (errno != EWOULDBLOCK) return fail(osFailure("open", path, errno));
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail("open " + path + ": its folder stayed locked by another run for " +
                    std::to_string(kFolderLockWait.count()) + " s");
      }
      timespec interval{0, pause};
      ::nanosleep(&interval, nullptr);
      pause = std::min(pause * 2, 10L * 1000 * 1000);
    }
  }

 private:
  int fd_ = -1;
};

// Copies up to kKernelChunk bytes of the photo from offset, moving offset on
// and leaving the photo's own offset alone; the copy's offset moves on too.
ssize_t copyInKernel(KernelCopy way, int srcFd, off_t& offset, int dstFd) {
  if (way == KernelCopy::copyFileRange) return copyFileRange(srcFd, &offset, dstFd, kKernelChunk);
  return ::sendfile(dstFd, srcFd, &offset, kKernelChunk);
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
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

// Whether the size bytes at a and at b are the same. glibc's and bionic's
// memcmp go a vector at a time; musl's (the release binaries') goes a byte at
// a time, which made comparing a large photo with its copy several times
// slower than reading both, so there the bytes go 256 at a time through a
// loop the compiler makes a vector loop.
bool sameMemory(const char* a, const char* b, size_t size) {
#if defined(__GLIBC__) || defined(__BIONIC__)
  return std::memcmp(a, b, size) == 0;
#else
  constexpr size_t kBlock = 256;
  size_t done = 0;
  for (; size - done >= kBlock; done += kBlock) {
    std::uint64_t difference = 0;
    for (size_t i = 0; i < kBlock; i += sizeof(std::uint64_t)) {
      std::uint64_t x;
      std::uint64_t y;
      std::memcpy(&x, a + done + i, sizeof x);
      std::memcpy(&y, b + done + i, sizeof y);
      difference |= x ^ y;
    }
    if (difference != 0) return false;
  }
  return std::memcmp(a + done, b + done, size - done) == 0;
#endif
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

// Whether the photo is still the version whose status was taken before it
// was read, and all of it was copied.
bool unchangedWhileCopied(const CopySource& source, off_t copied) {
  struct stat now;
  return copied == source.status.st_size && ::fstat(source.fd, &now) == 0 && now.st_dev == source.status.st_dev &&
         now.st_ino == source.status.st_ino && now.st_size == source.status.st_size &&
         sameTime(now.st_mtim, source.status.st_mtim) && sameTime(now.st_ctim, source.status.st_ctim);
}

// The steps a storage may keep modification times at, coarsest first.
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kTimeSteps[] = {2 * kSecond, kSecond, 10000000, 1000000, 1000, 100, 1};

// The coarsest step, no coarser than limit, that divides the time.
int64_t stepDividing(const timespec& time, int64_t limit) {
  for (int64_t step : kTimeSteps) {
    if (step > limit) continue;
    const int64_t remainder = step >= kSecond ? time.tv_sec % (step / kSecond) : time.tv_nsec % step;
    if (remainder == 0 && (step < kSecond || time.tv_nsec == 0)) return step;
  }
  return 1;
}


// The step of a file system known by its type, or 0 when only its times
// can tell.
int64_t knownTimeStep(const struct statfs& status) {
  switch (static_cast<unsigned long>(status.f_type)) {
    case 0x4D44:  // FAT
      return 2 * kSecond;
    case 0x2011BAB0:  // exFAT
      return 10000000;
    default:
      return flushWayOf(status) == FlushWay::fileSystem ? 1 : 0;
  }
}

}  // namespace

FlushWay TimeSteps::learn(int dirFd) {
  struct statfs fileSystem;
  struct stat folder;
  const bool typed = ::fstatfs(dirFd, &fileSystem) == 0;
  const FlushWay way = typed ? flushWayOf(fileSystem) : FlushWay::eachFile;
  if (::fstat(dirFd, &folder) != 0) return way;
  const int64_t known = typed ? knownTimeStep(fileSystem) : 0;
  auto device = std::find_if(devices_.begin(), devices_.end(),
                             [&folder](const Device& d) { return d.device == folder.st_dev; });
  if (device == devices_.end()) {
    devices_.push_back(Device{folder.st_dev, known != 0 ? known : kTimeSteps[0]});
    device = devices_.end() - 1;
  }
  if (known == 0) device->step = stepDividing(folder.st_mtim, device->step);
  return way;
}

int64_t TimeSteps::stepOf(dev_t device) const {
  for (const Device& d : devices_) {
    if (d.device == device) return d.step;
  }
  return 1;
}

bool TimeSteps::same(dev_t device, const timespec& kept, const timespec& wanted) const {
  const int64_t step = stepOf(device);
  if (step == 1) return sameTime(kept, wanted);
  // Apart by less than a step, whichever way the storage rounds. Seconds
  // first, so that far-off times cannot overflow.
  const int64_t seconds = kept.tv_sec - wanted.tv_sec;
  if (seconds > 3 || seconds < -3) return false;
  const int64_t apart = seconds * kSecond + (kept.tv_nsec - wanted.tv_nsec);
  return apart < step && apart > -step;
}

std::string candidateName(const std::string& fileName, unsigned long n) {
  if (n == 0) return fileName;
  const size_t dot = std::min(fileName.rfind('.'), fileName.size());
  std::string name(fileName, 0, dot);
  name.push_back('-');
  name.append(std::to_string(n));
  name.append(fileName, dot);
  return name;
}

WrittenCopy& WrittenCopy::operator=(WrittenCopy&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    temporaryName_ = std::exchange(other.temporaryName_, {});
    dirFd_ = other.dirFd_;
    dirPath_ = std::move(other.dirPath_);
    fileName_ = std::move(other.fileName_);
    n_ = other.n_;
    size_ = other.size_;
    fileTime_ = other.fileTime_;
    timesErrno_ = other.timesErrno_;
    flushWay_ = other.flushWay_;
    deferSync_ = other.deferSync_;
    bytesPending_ = other.bytesPending_;
  }
  return *this;
}

void WrittenCopy::discard() {
  if (!temporaryName_.empty()) ::unlinkat(dirFd_, temporaryName_.c_str(), 0);
  temporaryName_.clear();
  fd_.reset();
}

std::string WrittenCopy::targetPath() const { return joinPath({dirPath_, candidateName(fileName_, n_)}); }

Result<void> WrittenCopy::syncBytes() const {
  int error = 0;
  if (fd_.valid()) {
    if (::fdatasync(fd_.get()) != 0) error = errno;
  } else {
    const UniqueFd reopened(::openat(dirFd_, temporaryName_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!reopened.valid() || ::fdatasync(reopened.get()) != 0) error = errno;
  }
  if (error != 0) return fail(osFailure("write", targetPath(), error));
  return {};
}

// What a name is compared with: the photo, or a written copy of it, which
// holds the same bytes. A written copy cannot be met again under a name
// (device and inode 0).
struct PhotoCopier::Original {
  int fd;
  off_t size;
  dev_t device;
  ino_t inode;
};

enum class PhotoCopier::NameCheck { free, taken, copy };
enum class PhotoCopier::Placing { placed, nameTaken, rewrite, refused };

PhotoCopier::PhotoCopier(CopyMethods methods) : methods_(methods) {}
PhotoCopier::~PhotoCopier() = default;

// Page-aligned: the kernel copies into a buffer that starts anywhere else
// within a page at half the speed or less (a re-run, which reads every copy
// back, took twice as long).
constexpr std::align_val_t kBufferAlignment{4096};

void PhotoCopier::FreeBuffer::operator()(char* data) const { ::operator delete[](data, kBufferAlignment); }

char* PhotoCopier::buffer() {
  if (!buffer_) buffer_.reset(static_cast<char*>(::operator new[](kBufferSize, kBufferAlignment)));
  return buffer_.get();
}

CopyOutcome PhotoCopier::copyFileWithTimestamp(const CopySource& source, const CopyDestination& destination,
                                               const CaptureTime& timestamp) {
  // One copy alone: its bytes synced as they are written, its folder once
  // it has its name.
  CopyDestination eachFile = destination;
  eachFile.flushWay = FlushWay::eachFile;
  eachFile.deferSync = false;
  CopyStep step = writeCopy(source, eachFile, timestamp);
  while (auto* written = std::get_if<WrittenCopy>(&step)) step = nameCopy(std::move(*written));
  CopyOutcome outcome = std::get<CopyOutcome>(std::move(step));
  const UniqueFd folder(::openat(destination.dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (outcome.copied && (!folder.valid() || ::fsync(folder.get()) != 0)) {
    outcome.copied = fail(osFailure("write", outcome.dstPath, errno));
  }
  return outcome;
}

CopyStep PhotoCopier::writeCopy(const CopySource& source, const CopyDestination& destination,
                                const CaptureTime& timestamp, bool nameFirst) {
  const std::optional<timespec> fileTime = fileTimeOf(timestamp);
  const Original photo{source.fd, source.status.st_size, source.status.st_dev, source.status.st_ino};
  unsigned long n = 0;
  std::string path = joinPath({destination.dirPath, destination.fileName});
  while (!nameFirst) {
    const std::string name = candidateName(destination.fileName, n);
    path = joinPath({destination.dirPath, name});
    const Result<NameCheck> check = checkName(photo, destination.dirFd, name, path, n == 0, fileTime);
    if (!check) return CopyOutcome{path, fail(check.error())};
    if (*check == NameCheck::copy) return CopyOutcome{path, {}};
    if (*check == NameCheck::free) break;
    ++n;
  }
  WrittenCopy copy;
  copy.dirFd_ = destination.dirFd;
  copy.dirPath_ = destination.dirPath;
  copy.fileName_ = destination.fileName;
  copy.n_ = n;
  copy.size_ = source.status.st_size;
  copy.fileTime_ = fileTime;
  copy.flushWay_ = destination.flushWay;
  copy.deferSync_ = destination.deferSync && destination.flushWay == FlushWay::eachFile;
  if (Result<void> written = writeTemporary(source, path, copy); !written) {
    return CopyOutcome{path, fail(written.error())};
  }
  return copy;
}

CopyStep PhotoCopier::nameCopy(WrittenCopy copy) {
  if (copy.bytesPending_) {
    copy.bytesPending_ = false;
    if (Result<void> given = giveTimes(copy, copy.targetPath()); !given) {
      std::string target = copy.targetPath();
      copy.discard();
      return CopyOutcome{std::move(target), fail(given.error())};
    }
  }
  unsigned takenMeanwhile = 0;
  for (;;) {
    const std::string name = candidateName(copy.fileName_, copy.n_);
    std::string path = joinPath({copy.dirPath_, name});
    const Result<Placing> placing = place(copy, name, path);
    if (!placing) {
      copy.discard();
      return CopyOutcome{path, fail(placing.error())};
    }
    if (*placing == Placing::placed) {
      namingProven_ = true;
      if (copy.timesErrno_ != 0) return CopyOutcome{path, fail(osFailure("chtimes", path, copy.timesErrno_))};
      return CopyOutcome{path, {}};
    }
    if (*placing == Placing::rewrite) {
      // Written again under a hidden name from the unnamed temporary, which
      // holds the photo's bytes.
      const UniqueFd unnamed = std::move(copy.fd_);
      struct stat status {};
      status.st_size = copy.size_;
      if (Result<void> written = writeTemporary(CopySource{unnamed.get(), path, status, false}, path, copy);
          !written) {
        return CopyOutcome{path, fail(written.error())};
      }
      return copy;
    }
    // The name is held: by the photo's copy (this run's own, or one met
    // again), or by something else, which moves the copy on to the next
    // name.
    const Result<NameCheck> check = checkHeldName(copy, name, path);
    if (!check || *check == NameCheck::copy) {
      copy.discard();
      if (!check) return CopyOutcome{path, fail(check.error())};
      return CopyOutcome{path, {}};
    }
    if (*check == NameCheck::taken) {
      ++copy.n_;
      takenMeanwhile = 0;
    } else if (++takenMeanwhile > 8) {
      // Gone again since the link found it taken: tried again, and after a
      // few such races the next name.
      takenMeanwhile = 0;
      ++copy.n_;
    }
  }
}

// What holds the name a written copy was refused: its bytes are compared
// with the copy's own.
Result<PhotoCopier::NameCheck> PhotoCopier::checkHeldName(const WrittenCopy& copy, const std::string& name,
                                                          const std::string& path) {
  UniqueFd reopened;
  if (!copy.fd_.valid()) {
    reopened.reset(openHeld(copy.dirFd_, copy.temporaryName_.c_str()));
    if (!reopened.valid()) return fail(osFailure("open", path, errno));
  }
  const Original written{copy.fd_.valid() ? copy.fd_.get() : reopened.get(), copy.size_, 0, 0};
  return checkName(written, copy.dirFd_, name, path, copy.n_ == 0, copy.fileTime_);
}

// What holds the name (path in failure texts): nothing, the original's
// bytes (the copy, whose times are then set), or something else. A
// directory at the first name fails, and so do times the copy refuses.
Result<PhotoCopier::NameCheck> PhotoCopier::checkName(const Original& original, int dirFd,
                                                      const std::string& name, const std::string& path,
                                                      bool firstName, const std::optional<timespec>& fileTime) {
  struct stat status;
  if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return NameCheck::free;
    return fail(osFailure("open", path, errno));
  }
  if (S_ISDIR(status.st_mode) && firstName) return fail(osFailure("open", path, EISDIR));
  if (!S_ISREG(status.st_mode)) return NameCheck::taken;
  if (original.inode != 0 && status.st_dev == original.device && status.st_ino == original.inode) {
    // The photo itself, met again in the output tree.
    if (Result<void> set = setTimes(original.fd, fileTime, path, status); !set) return fail(set.error());
    return NameCheck::copy;
  }
  if (status.st_size != original.size) return NameCheck::taken;
  UniqueFd held(openHeld(dirFd, name.c_str()));
  struct stat heldStatus;
  if (!held.valid() || ::fstat(held.get(), &heldStatus) != 0 || heldStatus.st_dev != status.st_dev ||
      heldStatus.st_ino != status.st_ino || heldStatus.st_size != original.size || !sameBytes(held.get(), original)) {
    // Whatever cannot be shown to be the copy is kept as it is.
    return NameCheck::taken;
  }
  if (Result<void> set = setTimes(held.get(), fileTime, path, heldStatus); !set) return fail(set.error());
  return NameCheck::copy;
}

// Sets both times of the copy open at fd, which path names, unless its
// modification time, as its status gave it, is already right at the step of
// its storage. Its access time tells nothing: whatever reads the copies
// since (a gallery, a backup) moves it on.
Result<void> PhotoCopier::setTimes(int fd, const std::optional<timespec>& fileTime, const std::string& path,
                                   const struct stat& status) {
  if (!fileTime || timeSteps_.same(status.st_dev, status.st_mtim, *fileTime)) return {};
  const timespec times[2] = {*fileTime, *fileTime};
  if (::futimens(fd, times) != 0) return fail(osFailure("chtimes", path, errno));
  return {};
}

// Compares the file at fd, whose status gave the original's size, with the
// original, a piece at a time, up to that size: a file that turns out
// shorter is not the copy.
bool PhotoCopier::sameBytes(int fd, const Original& original) {
  char* held = buffer();
  char* photo = held + kBufferSize / 2;
  for (off_t offset = 0; offset < original.size;) {
    const size_t wanted = static_cast<size_t>(std::min<off_t>(kBufferSize / 2, original.size - offset));
    const ssize_t heldCount = readAt(fd, held, wanted, offset);
    const ssize_t photoCount = readAt(original.fd, photo, wanted, offset);
    if (heldCount != static_cast<ssize_t>(wanted) || photoCount != heldCount) return false;
    if (!sameMemory(held, photo, wanted)) return false;
    offset += heldCount;
  }
  return true;
}

// Writes the copy: opens its temporary, copies the bytes, settles them as
// its storage wants and gives it its times. A failure leaves nothing.
Result<void> PhotoCopier::writeTemporary(const CopySource& source, const std::string& targetPath, WrittenCopy& copy) {
  if (Result<void> opened = openTemporary(copy, targetPath); !opened) return opened;
  Result<void> written = copyBytes(source, copy.fd_.get(), targetPath);
  if (written && copy.deferSync_) {
    // Its bytes are synced by the caller while the next photo is copied;
    // its times wait for that (a named one is closed first).
    copy.bytesPending_ = true;
    return {};
  }
  if (written) written = settleWrittenBytes(copy.fd_.get(), copy.flushWay_, targetPath);
  if (written) written = giveTimes(copy, targetPath);
  if (!written) copy.discard();
  return written;
}

// An unnamed temporary in the copy's folder where the storage has them, else
// a hidden named one.
Result<void> PhotoCopier::openTemporary(WrittenCopy& copy, const std::string& targetPath) {
  if (methods_.unnamedTemporary) {
    // Readable too: a name found taken at naming time is compared with it,
    // which must leave its access time alone.
    const int fd = ::openat(copy.dirFd_, ".", O_TMPFILE | O_RDWR | O_NOATIME | O_CLOEXEC, 0644);
    if (fd >= 0) {
      copy.fd_.reset(fd);
      return {};
    }
    // EISDIR: a kernel from before O_TMPFILE.
    if (!isRefusal(errno) && errno != EISDIR) return fail(osFailure("open", targetPath, errno));
    methods_.unnamedTemporary = false;
  }
  if (temporaryPrefix_.empty()) {
    temporaryPrefix_ = temporaryName(bootTag(), ::getpid(), 0);
    temporaryPrefix_.resize(temporaryPrefix_.size() - std::string_view("0.tmp").size());
  }
  for (int attempt = 0;; ++attempt) {
    std::string name = temporaryPrefix_ + std::to_string(temporaryCounter_++) + ".tmp";
    const int fd = ::openat(copy.dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      copy.fd_.reset(fd);
      copy.temporaryName_ = std::move(name);
      return {};
    }
    if ((errno != EEXIST || attempt >= 100) && errno != EINTR) return fail(osFailure("open", targetPath, errno));
  }
}

// Both times of the written copy; times refused are reported once the copy
// has its name. A hidden named copy is closed first: storage that writes
// back at close would otherwise give it the time of that write.
Result<void> PhotoCopier::giveTimes(WrittenCopy& copy, const std::string& targetPath) {
  const std::optional<timespec>& fileTime = copy.fileTime_;
  const timespec times[2] = {fileTime.value_or(timespec{}), fileTime.value_or(timespec{})};
  copy.timesErrno_ = 0;
  if (copy.temporaryName_.empty()) {
    if (fileTime && ::futimens(copy.fd_.get(), times) != 0) copy.timesErrno_ = errno;
    return {};
  }
  if (::close(copy.fd_.release()) != 0 && errno != EINTR) return fail(osFailure("close", targetPath, errno));
  if (fileTime && ::utimensat(copy.dirFd_, copy.temporaryName_.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    copy.timesErrno_ = errno;
  }
  return {};
}

// Copies the photo from its first byte to its end, whatever its offset. A
// photo that changed meanwhile (a camera still writing it, an editor saving
// over it) gives a copy that holds neither version whole: a failure.
Result<void> PhotoCopier::copyBytes(const CopySource& source, int dstFd, const std::string& targetPath) {
  const Result<off_t> copied = copyAll(source, dstFd, targetPath);
  if (!copied) return fail(copied.error());
  if (source.mayChange && !unchangedWhileCopied(source, *copied)) {
    return fail("read " + source.path + ": the file changed while it was copied");
  }
  return {};
}

// Gives the count of bytes copied.
Result<off_t> PhotoCopier::copyAll(const CopySource& source, int dstFd, const std::string& targetPath) {
  off_t offset = 0;
  while (methods_.kernelCopy != KernelCopy::none) {
    const ssize_t copied = copyInKernel(methods_.kernelCopy, source.fd, offset, dstFd);
    // A photo is not growing while it is sorted: once its size is copied,
    // there is no need to ask again for the end.
    if (copied > 0 && offset >= source.status.st_size) return offset;
    if (copied > 0) continue;
    if (copied == 0 && offset >= source.status.st_size) return offset;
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
    if (got == 0) return offset;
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

// Gives the written copy its name without replacing anything there, the
// first way the storage allows; path names it in failure texts. A way the
// storage refuses is dropped for the rest of the run.
Result<PhotoCopier::Placing> PhotoCopier::place(WrittenCopy& copy, const std::string& name, const std::string& path) {
  if (copy.temporaryName_.empty()) return linkUnnamed(copy, name, path);
  if (methods_.hardLink) {
    Result<Placing> placed = linkNamed(copy, name, path);
    if (!placed || *placed != Placing::refused) return placed;
    methods_.hardLink = false;
  }
  if (methods_.renameNoReplace) {
    Result<Placing> placed = renameWithoutReplacing(copy, name, path);
    if (!placed || *placed != Placing::refused) return placed;
    methods_.renameNoReplace = false;
  }
  return renameOnceFree(copy, name, path);
}

// An unnamed temporary linked to the name from its descriptor, or through
// /proc/self/fd; where neither is allowed it is to be written again under a
// hidden name.
Result<PhotoCopier::Placing> PhotoCopier::linkUnnamed(WrittenCopy& copy, const std::string& name,
                                                      const std::string& path) {
  int linked = -1;
  if (methods_.linkByDescriptor) {
    linked = ::linkat(copy.fd_.get(), "", copy.dirFd_, name.c_str(), AT_EMPTY_PATH);
    // Refused (ENOENT) to a process without CAP_DAC_READ_SEARCH before
    // Linux 6.10: decided by the run's first link, and /proc/self/fd for
    // the rest of the run.
    if (linked != 0 && !namingProven_ && (errno == ENOENT || isRefusal(errno))) methods_.linkByDescriptor = false;
  }
  if (!methods_.linkByDescriptor) {
    char procPath[32];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", copy.fd_.get());
    linked = ::linkat(AT_FDCWD, procPath, copy.dirFd_, name.c_str(), AT_SYMLINK_FOLLOW);
  }
  if (linked == 0) return closeLinked(copy, name, path);
  if (errno == EEXIST) return Placing::nameTaken;
  if (!isProcLinkRefusal(errno)) return fail(osFailure("open", path, errno));
  methods_.unnamedTemporary = false;
  return Placing::rewrite;
}

// Closes the unnamed temporary just linked. Storage that writes back at
// close (network and FUSE storage, synced one file at a time) may report a
// failure there: the copy then loses the name it was just given, unless
// something else holds that name by now. Local file systems have nothing to
// write at close.
Result<PhotoCopier::Placing> PhotoCopier::closeLinked(WrittenCopy& copy, const std::string& name,
                                                      const std::string& path) {
  struct stat written;
  const bool guarded = copy.flushWay_ == FlushWay::eachFile && ::fstat(copy.fd_.get(), &written) == 0;
  if (::close(copy.fd_.release()) == 0 || errno == EINTR || !guarded) return Placing::placed;
  const Failure closeFailure = osFailure("close", path, errno);
  struct stat placed;
  if (::fstatat(copy.dirFd_, name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 && placed.st_dev == written.st_dev &&
      placed.st_ino == written.st_ino) {
    ::unlinkat(copy.dirFd_, name.c_str(), 0);
  }
  return fail(closeFailure);
}

// A hidden named temporary linked to the name, then unlinked.
Result<PhotoCopier::Placing> PhotoCopier::linkNamed(WrittenCopy& copy, const std::string& name,
                                                    const std::string& path) {
  if (::linkat(copy.dirFd_, copy.temporaryName_.c_str(), copy.dirFd_, name.c_str(), 0) == 0) {
    ::unlinkat(copy.dirFd_, copy.temporaryName_.c_str(), 0);
    copy.temporaryName_.clear();
    return Placing::placed;
  }
  if (errno == EEXIST) return Placing::nameTaken;
  if (isRefusal(errno)) return Placing::refused;
  return fail(osFailure("open", path, errno));
}

// A hidden named temporary renamed to the name where the storage refuses to
// replace what holds it (RENAME_NOREPLACE).
Result<PhotoCopier::Placing> PhotoCopier::renameWithoutReplacing(WrittenCopy& copy, const std::string& name,
                                                                 const std::string& path) {
  if (renameNoReplace(copy.dirFd_, copy.temporaryName_.c_str(), name.c_str()) == 0) {
    copy.temporaryName_.clear();
    return Placing::placed;
  }
  if (errno == EEXIST) return Placing::nameTaken;
  if (isRefusal(errno)) return Placing::refused;
  return fail(osFailure("open", path, errno));
}

// Last resort, on storage that has neither: a plain rename once the name is
// seen to be free, the folder locked from the look to the rename so that no
// other run gives the name away in between. Where the storage offers no
// lock, the look alone.
Result<PhotoCopier::Placing> PhotoCopier::renameOnceFree(WrittenCopy& copy, const std::string& name,
                                                         const std::string& path) {
  const int dirFd = copy.dirFd_;
  const char* temporary = copy.temporaryName_.c_str();
  FolderLock lock;
  if (const Result<bool> locked = lock.take(dirFd, path); !locked) return fail(locked.error());
  struct stat status;
  if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return Placing::nameTaken;
  if (errno != ENOENT) return fail(osFailure("open", path, errno));
  // A copy given its capture time tells whether the rename keeps times: its
  // time is not the time of the rename.
  const bool proves = copy.fileTime_.has_value() && copy.timesErrno_ == 0;
  struct stat before;
  const bool beforeKnown = !renameKeepsTimes_ && ::fstatat(dirFd, temporary, &before, AT_SYMLINK_NOFOLLOW) == 0;
  widenWindow("rename");
  const int renamed = ::renameat(dirFd, temporary, dirFd, name.c_str());
  const int renameErrno = errno;
  lock.release();
  if (renamed != 0) return fail(osFailure("open", path, renameErrno));
  copy.temporaryName_.clear();
  if (beforeKnown && keepTimesOverRename(dirFd, name, before) && proves) renameKeepsTimes_ = true;
  return Placing::placed;
}

// Some storage (FAT through fusefat) gives a renamed file the time of the
// rename: the copy gets back the times it had. True when the rename kept
// them.
bool PhotoCopier::keepTimesOverRename(int dirFd, const std::string& name, const struct stat& before) {
  struct stat after;
  if (::fstatat(dirFd, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino) {
    return false;
  }
  if (sameTime(after.st_atim, before.st_atim) && sameTime(after.st_mtim, before.st_mtim)) return true;
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(dirFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return false;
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
  UniqueFd folder(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return {dstPath, fail(osFailure("open", dstPath, errno))};
  PhotoCopier copier(methods);
  (void)copier.learnFolder(folder.get());
  return copier.copyFileWithTimestamp(CopySource{photo.get(), srcPath, status},
                                      CopyDestination{folder.get(), dirPath, fileName}, timestamp);
}
