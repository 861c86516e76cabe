// Makes one system call that Android 8.0 to 10 do not allow apps: statx
// (allowed from 11). scripts/test-release.sh builds it with the release
// toolchain and runs it under qemu, to show that the system-call check
// catches such a call.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main() {
  char status[256];
  return ::syscall(SYS_statx, AT_FDCWD, "/", 0, 0x7ffU, status) == 0 ? 0 : 1;
}
