#include "base/make_directories.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/os_error.h"

Result<void> makeDirectories(const std::string& path, mode_t mode) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return {};
    return fail(osFailure("mkdir", path, ENOTDIR));
  }
  // The parent: trailing "/" and then the last element removed.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    Result<void> parent = makeDirectories(path.substr(0, start - 1), mode);
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int mkdirErrno = errno;
    // "a/." and a directory made meanwhile by someone else are fine.
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return fail(osFailure("mkdir", path, mkdirErrno));
  }
  return {};
}
