#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/failure.h"
#include "base/unique_fd.h"
#include "capture/capture_time.h"
#include "sorting/durability.h"

// The steps at which the storage met in a run keeps modification times, one
// per device: exact (1 ns) on local journaled file systems, 2 s on FAT,
// 10 ms on exFAT, and on other storage (FUSE, where the type says only
// "fuse") the coarsest step that divides every time the storage itself gave
// its folders, learnt without writing anything. A copy's time that is its
// capture time at that step is right: a card keeps only whole seconds or
// even ones, and its copies are not touched again on every re-run.
class TimeSteps {
 public:
  // Learns the step of the file system of the folder open at dirFd from
  // its type and its own modification time. Returns the folder's flush way.
  FlushWay learn(int dirFd);
  // The step of a device, in nanoseconds: 1 (exact) until a folder of it
  // was learnt.
  int64_t stepOf(dev_t device) const;
  // Whether a time the storage of device keeps stands for wanted.
  bool same(dev_t device, const timespec& kept, const timespec& wanted) const;

 private:
  struct Device {
    dev_t device;
    int64_t step;
  };
  std::vector<Device> devices_;
};

// How the bytes are copied when the kernel can do it: copy_file_range
// (which may share blocks on file systems that allow it), or sendfile for a
// caller that chooses it. Either falls back to read and write.
enum class KernelCopy { none, copyFileRange, sendfile };

// The ways a copy may be made and put in place, tried in this order. A way
// the file system refuses (unsupported, or not permitted on FAT-like and
// FUSE storage) is dropped for the rest of the run, and the next one is
// used. Turning one off from the start forces its fallback.
//
// Android uses them all too: its system-call filter for apps allows
// copy_file_range and renameat2 on arm64 from Android 8.0 on, and an old
// phone's kernel without them (copy_file_range came with Linux 4.5,
// renameat2 with 3.15) answers ENOSYS, a refusal like the others.
struct CopyMethods {
  bool unnamedTemporary = true;  // O_TMPFILE, linked into place from its descriptor
  bool linkByDescriptor = true;  // that link by linkat AT_EMPTY_PATH, else through /proc/self/fd
  bool hardLink = true;          // a named temporary, linked to the name, then unlinked
  bool renameNoReplace = true;   // a named temporary, renamed with RENAME_NOREPLACE
  KernelCopy kernelCopy = KernelCopy::copyFileRange;  // else read and write
};

// The photo being copied: open for reading (its offset does not matter) and
// its status.
struct CopySource {
  int fd;
  const std::string& path;
  // Its status before it was read: a photo whose size, times or file
  // differ once it is copied changed meanwhile, and is not named.
  const struct stat& status;
  // False for a copy's own bytes written again, which nothing else changes.
  bool mayChange = true;
};

// Where the copy goes: the month folder, open for reading (so that it can be
// synced), its path, the name wanted, and how copies there are made durable.
struct CopyDestination {
  int dirFd;
  const std::string& dirPath;
  const std::string& fileName;
  FlushWay flushWay = FlushWay::eachFile;
  // With the eachFile way: the copy's bytes are left for the caller to sync
  // (WrittenCopy::bytesPending), its times given once it is named.
  bool deferSync = false;
};

// The file that holds the copy, or the one the copy was going to when it
// failed, and whether it failed.
struct CopyOutcome {
  std::string dstPath;
  Result<void> copied;
};

// A copy written in full and given its times, still without its name: an
// unnamed temporary, open, or a hidden named one. Destroyed before it is
// named, it leaves nothing.
class WrittenCopy {
 public:
  WrittenCopy() = default;
  WrittenCopy(WrittenCopy&& other) noexcept { *this = std::move(other); }
  WrittenCopy& operator=(WrittenCopy&& other) noexcept;
  ~WrittenCopy() { discard(); }

  int dirFd() const { return dirFd_; }
  off_t size() const { return size_; }
  FlushWay flushWay() const { return flushWay_; }
  // Written for a destination that defers its sync: open at syncFd() until
  // named, its bytes to be synced by the caller before nameCopy.
  bool bytesPending() const { return bytesPending_; }
  int syncFd() const { return fd_.get(); }
  // The path of the name it is to be given first.
  std::string targetPath() const;
  // Syncs its bytes alone (fdatasync); a failure is a "write" failure of
  // targetPath().
  Result<void> syncBytes() const;
  void discard();

 private:
  friend class PhotoCopier;

  UniqueFd fd_;                // the unnamed temporary; closed once a named one is written
  std::string temporaryName_;  // the hidden name, or empty
  int dirFd_ = -1;
  std::string dirPath_;
  std::string fileName_;
  unsigned long n_ = 0;  // the first candidate name to try
  off_t size_ = 0;
  std::optional<timespec> fileTime_;
  int timesErrno_ = 0;  // times refused, reported once the copy has its name
  FlushWay flushWay_ = FlushWay::eachFile;
  bool deferSync_ = false;
  bool bytesPending_ = false;  // its times not given yet either
};

// The first half of a copy gives the outcome when the copy is already there
// or failed, else the written copy, to be made durable and then named.
using CopyStep = std::variant<CopyOutcome, WrittenCopy>;

// Copies photos into month folders without ever replacing or following what
// is already there:
// - A name held by a regular file with the photo's bytes is the copy: it is
//   left as it is but for its times.
// - A name held by anything else (another file, a symbolic link, a
//   directory other than at the first name) is passed over for the first
//   free "<stem>-<n><ext>", n = 1, 2, ...; a directory at the first name
//   fails with "open <target>: is a directory".
// - A new copy is written unnamed (or under a hidden temporary name), gets
//   its times, is made durable and only then takes its name; a failed copy
//   leaves nothing. writeCopy and nameCopy are the two halves, with the
//   flush between them left to the caller so that many copies share one
//   (CopyBatch); copyFileWithTimestamp does all of it for one copy.
// - A photo that changed while it was copied (its size, times or file are
//   not those it had before it was read, or fewer bytes came than its size)
//   gives the failure "read <source>: the file changed while it was
//   copied" and leaves nothing; the next run copies it whole.
// Both file times are set to the capture time unless it has none
// (fileTimeOf); a copy met again is left as it is when its modification
// time is the capture time at the step its storage keeps (TimeSteps),
// whatever its access time. Failure texts: "open <target>: ...", "read <source>: ...",
// "write <target>: ..." ("short write"), "close <target>: ...", and
// "chtimes <target>: ..." for a complete copy whose times were refused.
class PhotoCopier {
 public:
  explicit PhotoCopier(CopyMethods methods = {});
  ~PhotoCopier();
  PhotoCopier(const PhotoCopier&) = delete;
  PhotoCopier& operator=(const PhotoCopier&) = delete;

  CopyOutcome copyFileWithTimestamp(const CopySource& source, const CopyDestination& destination,
                                    const CaptureTime& timestamp);

  // Looks at the name (unless nameFirst: in a folder this run made, the link
  // itself tells whether the name is free) and writes the copy. With the
  // eachFile way its bytes are synced here.
  CopyStep writeCopy(const CopySource& source, const CopyDestination& destination, const CaptureTime& timestamp,
                     bool nameFirst = false);
  // Gives a copy whose bytes are durable its name: the first free one from
  // the name it was written for (a copy whose bytes were pending first gets
  // its times). A copy that has to be written again under
  // a hidden name (its unnamed temporary could not be linked there) comes
  // back unnamed, to be made durable again.
  CopyStep nameCopy(WrittenCopy copy);

  // Learns the storage of a month folder before copies go there: its flush
  // way, and the step at which it keeps times.
  FlushWay learnFolder(int dirFd) { return timeSteps_.learn(dirFd); }

  // True once a copy has been named in this run: the ways of naming are
  // then known to work.
  bool namingProven() const { return namingProven_; }

  // The ways still in use: what the file systems met so far allowed. There
  // for the tests, which check that each refusal drops its way.
  const CopyMethods& methods() const { return methods_; }

 private:
  struct Original;
  enum class NameCheck;
  enum class Placing;

  Result<NameCheck> checkName(const Original& original, int dirFd, const std::string& name,
                              const std::string& path, bool firstName, const std::optional<timespec>& fileTime);
  Result<NameCheck> checkHeldName(const WrittenCopy& copy, const std::string& name, const std::string& path);
  Result<void> setTimes(int fd, const std::optional<timespec>& fileTime, const std::string& path,
                        const struct stat& status);
  Result<void> writeTemporary(const CopySource& source, const std::string& targetPath, WrittenCopy& copy);
  Result<void> openTemporary(WrittenCopy& copy, const std::string& targetPath);
  Result<void> copyBytes(const CopySource& source, int dstFd, const std::string& targetPath);
  Result<off_t> copyAll(const CopySource& source, int dstFd, const std::string& targetPath);
  Result<void> giveTimes(WrittenCopy& copy, const std::string& targetPath);
  Result<Placing> place(WrittenCopy& copy, const std::string& name, const std::string& path);
  Result<Placing> linkUnnamed(WrittenCopy& copy, const std::string& name, const std::string& path);
  Result<Placing> closeLinked(WrittenCopy& copy, const std::string& name, const std::string& path);
  Result<Placing> linkNamed(WrittenCopy& copy, const std::string& name, const std::string& path);
  Result<Placing> renameWithoutReplacing(WrittenCopy& copy, const std::string& name, const std::string& path);
  Result<Placing> renameOnceFree(WrittenCopy& copy, const std::string& name, const std::string& path);
  static bool keepTimesOverRename(int dirFd, const std::string& name, const struct stat& before);
  bool sameBytes(int fd, const Original& original);
  char* buffer();

  CopyMethods methods_;
  struct FreeBuffer {
    void operator()(char* data) const;
  };
  std::unique_ptr<char[], FreeBuffer> buffer_;
  std::string temporaryPrefix_;  // ".mondra-<boot>-<pid>-", made when first needed
  unsigned long temporaryCounter_ = 0;
  bool namingProven_ = false;
  // Once a renamed copy was seen to keep the times it was given, the run no
  // longer looks (two status queries less a copy, each a round trip to a
  // FUSE daemon).
  bool renameKeepsTimes_ = false;
  TimeSteps timeSteps_;
};

// A copy between two paths, for callers without open descriptors: opens the
// source and the target's folder and copies as above. There for the tests;
// the sorting pass copies from the descriptors it already holds.
CopyOutcome copyFileWithTimestamp(const std::string& srcPath, const std::string& dstPath,
                                  const CaptureTime& timestamp, CopyMethods methods = {});

// The name for the n-th try: n = 0 is the name itself, otherwise
// "<stem>-<n><ext>" split at the last "." (".jpg" gives "-1.jpg"; a name
// without "." gets "-<n>" at its end).
std::string candidateName(const std::string& fileName, unsigned long n);
