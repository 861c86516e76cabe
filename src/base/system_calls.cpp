/*
 * Thin wrappers that hand their arguments to syscall(), which itself returns -1 and sets errno on
 * failure.
 */
#include "base/system_calls.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

int syncFileSystem(int fd) { return static_cast<int>(::syscall(SYS_syncfs, fd)); }

ssize_t copyFileRange(int srcFd, off_t* offset, int dstFd, size_t size) {
  return ::syscall(SYS_copy_file_range, srcFd, offset, dstFd, nullptr, size, 0U);
}

int renameNoReplace(int dirFd, const char* from, const char* to) {
#ifdef SYS_renameat2
  constexpr unsigned kRenameNoReplace = 1;  // RENAME_NOREPLACE
  return static_cast<int>(::syscall(SYS_renameat2, dirFd, from, dirFd, to, kRenameNoReplace));
#else
  // Headers without the call number give the same answer as a kernel without the call.
  errno = ENOSYS;
  return -1;
#endif
}
