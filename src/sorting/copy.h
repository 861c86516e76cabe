#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "base/failure.h"
#include "capture/capture_time.h"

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
  bool unnamedTemporary = true;  // O_TMPFILE, linked into place through /proc/self/fd
  bool hardLink = true;          // a named temporary, linked to the name, then unlinked
  bool renameNoReplace = true;   // a named temporary, renamed with RENAME_NOREPLACE
  KernelCopy kernelCopy = KernelCopy::copyFileRange;  // else read and write
};

// The photo being copied: open for reading (its offset does not matter) and
// its status.
struct CopySource {
  int fd;
  const std::string& path;
  const struct stat& status;
};

// Where the copy goes: the month folder, open, its path, and the name wanted.
struct CopyDestination {
  int dirFd;
  const std::string& dirPath;
  const std::string& fileName;
};

// The file that holds the copy, or the one the copy was going to when it
// failed, and whether it failed.
struct CopyOutcome {
  std::string dstPath;
  Result<void> copied;
};

// Copies photos into month folders without ever replacing or following what
// is already there:
// - A name held by a regular file with the photo's bytes is the copy: it is
//   left as it is but for its times.
// - A name held by anything else (another file, a symbolic link, a
//   directory other than at the first name) is passed over for the first
//   free "<stem>-<n><ext>", n = 1, 2, ...; a directory at the first name
//   fails with "open <target>: is a directory".
// - A new copy is written unnamed (or under a hidden temporary name), gets
//   its times, and only then takes its name; a failed copy leaves nothing.
// Both file times are set to the capture time unless it has none
// (fileTimeOf). Failure texts: "open <target>: ...", "read <source>: ...",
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

  // The ways still in use: what the file systems met so far allowed. There
  // for the tests, which check that each refusal drops its way.
  const CopyMethods& methods() const { return methods_; }

 private:
  struct Temporary;
  struct Written;
  enum class NameCheck;
  enum class Placing;

  Result<NameCheck> checkName(const CopySource& source, int dirFd, const std::string& name,
                              const std::string& path, bool firstName, const std::optional<timespec>& fileTime);
  Result<Written> writeTemporary(const CopySource& source, int dirFd, const std::string& targetPath,
                                 const std::optional<timespec>& fileTime, Temporary& temporary);
  Result<void> copyBytes(const CopySource& source, int dstFd, const std::string& targetPath);
  Result<Placing> place(Temporary& temporary, int dirFd, const std::string& name, const std::string& path);
  bool sameBytes(int fd, const CopySource& source, off_t size);
  char* buffer();

  CopyMethods methods_;
  std::unique_ptr<char[]> buffer_;
  unsigned long temporaryCounter_ = 0;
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
