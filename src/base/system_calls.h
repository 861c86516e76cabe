#pragma once

#include <sys/types.h>

// System calls that Android's C library declares only from some API level
// on (syncfs from 28, copy_file_range from 34),
// or not at all (renameat2): they are made through syscall(), and are there
// on every kernel that has them. Each returns what the call returns, with
// errno set on failure; a kernel without the call answers ENOSYS.

// syncfs: writes back the whole file system that holds fd.
int syncFileSystem(int fd);

// copy_file_range from srcFd at *offset (moved on) to dstFd at its own
// offset, up to size bytes.
ssize_t copyFileRange(int srcFd, off_t* offset, int dstFd, size_t size);

// renameat2 with RENAME_NOREPLACE: fails with EEXIST where to is taken.
int renameNoReplace(int dirFd, const char* from, const char* to);
