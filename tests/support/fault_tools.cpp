/*
 * Runs a program under hard conditions on Linux and inspects what it leaves on disk. WatchedRun
 * starts the command with its output going to memory files, can freeze it halfway through a copy
 * by watching its descriptors in /proc, and collects the result at the end. Its ended_ flag is set
 * once the process is reaped or can't be waited for, and from then on the pid is neither signalled
 * nor waited for. TmpfsMount puts a separate file system under a path for as long as the object
 * lives. The tree functions look for copies that match no source and for leftover temporaries.
 */
#include "support/fault_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "support/temp_tree.h"

namespace mondratest {

namespace {

// Uses pread with its own offset because the descriptor shares its file position with the child's
// output: after the child has written, a plain read would start at the end and find nothing. An
// error ends the loop like the end of the file.
std::string readAll(int fd) {
  std::string bytes;
  char buffer[65536];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  return bytes;
}

int openForReading(const std::string& path) {
  // O_NOATIME keeps the check from changing access times, but the kernel allows it only to the
  // file's owner or a privileged process. Others get EPERM and open the file without it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd;
}

// Reads up to size bytes, fewer only at the end of the file; -1 on error.
ssize_t readFull(int fd, char* data, size_t size) {
  // A single read may return less than asked for. Filling the block keeps the two files in
  // sameContent in step.
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, data + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// The access mode of an open descriptor of another process, from the
// "flags:" line of its fdinfo (octal).
std::optional<int> accessModeOf(const std::string& fdinfoPath) {
  FILE* info = std::fopen(fdinfoPath.c_str(), "re");
  if (info == nullptr) return std::nullopt;
  std::optional<int> mode;
  char line[256];
  while (std::fgets(line, sizeof line, info) != nullptr) {
    unsigned long flags = 0;
    // For example, 0100001 in octal masked with O_ACCMODE leaves 1, which is O_WRONLY.
    if (std::sscanf(line, "flags: %lo", &flags) == 1) {
      mode = static_cast<int>(flags & O_ACCMODE);
      break;
    }
  }
  std::fclose(info);
  return mode;
}

bool isImageName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder, so "a.jpg/notes" is no image. Only the last
  // extension counts, in upper or lower case.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string extension = path.substr(dot);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == ".jpg" || extension == ".jpeg" || extension == ".png" || extension == ".heic";
}

// ".mondra-<pid>-<n>.tmp", or with the boot's 8 hexadecimal digits before
// the pid.
bool isTemporaryName(const std::string& name) {
  const std::string prefix = ".mondra-", suffix = ".tmp";
  // The shortest middle part has 3 characters, as in 1-2. The length check also keeps prefix and
  // suffix from overlapping, so the size computed for the middle can't wrap below zero.
  if (name.size() < prefix.size() + 3 + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // In ".mondra-0123abcd-42-7.tmp" the first character outside the hexadecimal digits is the dash
  // at index 8, so nine characters go and 42-7 remains. Linux pids have at most seven digits, so a
  // pid alone doesn't look like this.
  if (middle.size() > 9 && middle[8] == '-' &&
      middle.find_first_not_of("0123456789abcdef") == 8) {
    middle.erase(0, 9);
  }
  const size_t dash = middle.find('-');
  auto digits = [](const std::string& part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
  };
  // The second part may hold digits only, so a further dash, as in 1-2-3, makes the name fail.
  return dash != std::string::npos && digits(middle.substr(0, dash)) && digits(middle.substr(dash + 1));
}

// Makes openat refuse O_TMPFILE with EOPNOTSUPP in this process and what it
// runs, as storage without unnamed temporaries refuses it. False where no
// filter can be installed.
bool refuseUnnamedTemporaries() {
#if defined(__x86_64__)
  constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // The architecture is checked first because call numbers differ between architectures. Jumps
  // count the instructions to skip: 5 from the architecture test and 3 from the number test both
  // land on ALLOW. The third argument, at 2 * 8, holds openat's flags. O_TMPFILE contains the
  // O_DIRECTORY bit, which is masked out so that ordinary opens of a directory still pass.
  sock_filter program[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(offsetof(seccomp_data, arch))},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 5, arch},
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(offsetof(seccomp_data, nr))},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 3, static_cast<uint32_t>(SYS_openat)},
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(offsetof(seccomp_data, args) + 2 * 8)},
      {BPF_JMP | BPF_JSET | BPF_K, 0, 1, static_cast<uint32_t>(O_TMPFILE & ~O_DIRECTORY)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | EOPNOTSUPP},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  // Without privileges the kernel accepts a filter only after PR_SET_NO_NEW_PRIVS. A filter can't
  // be removed and survives exec, so this is called in the child, never in the test process.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

void pause() {
  // 100 microseconds: short enough to catch a copy under way without spinning all the time.
  const timespec interval{0, 100 * 1000};
  ::nanosleep(&interval, nullptr);
}

}  // namespace

WatchedRun::WatchedRun(const std::vector<std::string>& args, const WatchOptions& options) {
  std::string why;
  std::vector<std::string> command = runnerCommand(why).value_or(std::vector<std::string>{});
  command.push_back(options.binary.empty() ? mondraBinary() : options.binary);
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers reach into the strings of command, which must not change before exec. The array
  // is built before the fork and ends with the null that execvp needs.
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  // Memory files don't fill up like a pipe, so the program can't block on its output while nobody
  // reads it. MFD_CLOEXEC closes these descriptors at exec; the copies at 1 and 2 stay open.
  outFd_ = ::memfd_create("mondra-stdout", MFD_CLOEXEC);
  errFd_ = ::memfd_create("mondra-stderr", MFD_CLOEXEC);
  if (outFd_ < 0 || errFd_ < 0) {
    // Marks a run that never started as ended, so that later calls don't signal or wait for a
    // process.
    ended_ = true;
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    const int nullFd = ::open("/dev/null", O_RDONLY);
    ::dup2(nullFd, 0);
    ::dup2(outFd_, 1);
    ::dup2(errFd_, 2);
    // The child leaves through _exit, so buffers and exit handlers copied from the test process
    // don't run twice. The status names the failed step: 126 for the folder, 125 for the filter,
    // 127 for exec.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::umask(022);
    // A write beyond the limit raises SIGXFSZ, which ends the program by default. When the signal
    // is ignored, which carries over through exec, the write fails with EFBIG instead.
    if (options.fileSizeLimit) {
      ::signal(SIGXFSZ, options.fileSizeSignal ? SIG_DFL : SIG_IGN);
      const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.namedTemporaries && !refuseUnnamedTemporaries()) ::_exit(125);
    // putenv keeps the pointer, not a copy; the strings in options live until exec replaces the
    // process.
    for (const std::string& variable : options.environment) ::putenv(const_cast<char*>(variable.c_str()));
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid_ < 0) ended_ = true;
}

WatchedRun::~WatchedRun() {
  // Also ends a process left frozen by stopWhileCopying, which would otherwise outlive the test.
  if (!ended_) kill();
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

// With WNOHANG this returns at once and leaves ended_ false while the process runs; with 0 it
// blocks until the end. The status is stored here because waitpid hands it out only once.
void WatchedRun::reap(int options) {
  if (ended_) return;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, options);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    ended_ = true;  // not ours any more
    return;
  }
  if (got == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
    ended_ = true;
    status_ = status;
  }
}

// Returns true with the process stopped while a file directly in folder has more than 0 and less
// than size bytes; the caller then has to resume or kill it. Returns false when the process ends
// first or five minutes pass. The folder must be spelled as /proc shows it, absolute and with
// links resolved.
bool WatchedRun::stopWhileCopying(const std::string& folder, off_t size, bool namedOnly) {
  const std::string prefix = folder + "/";
  const std::string procDir = "/proc/" + std::to_string(pid_);
  // /proc adds this to the target of a descriptor whose file has no name, which also covers files
  // opened with O_TMPFILE.
  const std::string deletedMark = " (deleted)";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    reap(WNOHANG);
    if (ended_) return false;
    std::vector<std::string> candidates;
    if (DIR* fds = ::opendir((procDir + "/fd").c_str())) {
      while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char target[4096];
        const ssize_t length = ::readlink((procDir + "/fd/" + entry->d_name).c_str(), target, sizeof target);
        if (length <= 0) continue;
        const std::string link(target, static_cast<size_t>(length));
        if (link.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string leaf = link.substr(prefix.size());
        if (leaf.find('/') != std::string::npos) continue;
        const bool unnamed = leaf.size() > deletedMark.size() &&
                             leaf.compare(leaf.size() - deletedMark.size(), deletedMark.size(), deletedMark) == 0;
        if (namedOnly && unnamed) continue;
        const std::optional<int> mode = accessModeOf(procDir + "/fdinfo/" + entry->d_name);
        // A file open only for reading may be the source of the copy, so only writable descriptors
        // count.
        if (!mode || *mode == O_RDONLY) continue;
        // Descriptor number, slash, name. Names with a slash were skipped above, so the first
        // slash splits the pair again.
        candidates.push_back(std::string(entry->d_name) + "/" + leaf);
      }
      ::closedir(fds);
    }
    for (const std::string& candidate : candidates) {
      const size_t slash = candidate.find('/');
      ::kill(pid_, SIGSTOP);
      int status = 0;
      pid_t got;
      do {
        // SIGSTOP takes effect a little later. WUNTRACED makes waitpid report the stop, so the
        // size read next no longer changes; if the process ended first, its status is kept here.
        got = ::waitpid(pid_, &status, WUNTRACED);
      } while (got < 0 && errno == EINTR);
      if (got == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
        ended_ = true;
        status_ = status;
        return false;
      }
      struct stat written;
      // Going through the descriptor reaches files without a name too. The size is checked only
      // after the stop because the copy may have finished since the listing; then the process
      // continues and the search goes on.
      if (::stat((procDir + "/fd/" + candidate.substr(0, slash)).c_str(), &written) == 0 &&
          S_ISREG(written.st_mode) && written.st_size > 0 && written.st_size < size) {
        copyingName_ = candidate.substr(slash + 1);
        return true;
      }
      ::kill(pid_, SIGCONT);
    }
    pause();
  }
  return false;
}

void WatchedRun::resume() {
  if (!ended_) ::kill(pid_, SIGCONT);
}

void WatchedRun::kill() {
  // SIGKILL also ends a stopped process, so no resume is needed first. The :: on the system call
  // matters, since plain kill would be this method.
  if (ended_) return;
  ::kill(pid_, SIGKILL);
  while (!ended_) reap(0);
}

// A frozen process must be resumed before this call: its stop isn't reported here, so the wait
// would never end.
RunResult WatchedRun::wait() {
  while (!ended_) reap(0);
  RunResult result;
  if (outFd_ >= 0) result.standardOutput = readAll(outFd_);
  if (errFd_ >= 0) result.standardError = readAll(errFd_);
  if (WIFEXITED(status_)) result.exitStatus = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) result.signal = WTERMSIG(status_);
  return result;
}

std::string whyMountUnavailable() {
  // The probe runs once per test process and its answer is kept; an empty text means that mounting
  // works.
  static const std::string why = [] {
    if (::geteuid() != 0) return std::string("needs root to mount file systems");
    // Try what the tests do, in a child with a mount namespace of its own.
    char scratch[] = "/tmp/mondra-mount-probe-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) return std::string("cannot make a directory to mount on");
    const pid_t child = ::fork();
    if (child == 0) {
      // The child makes its mounts private, so the tmpfs stays invisible outside and vanishes with
      // the child. The parent can then remove the empty directory.
      const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           ::mount("none", scratch, "tmpfs", 0, "size=64k") == 0;
      ::_exit(mounted ? 0 : 1);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::rmdir(scratch);
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::string("mounting a tmpfs is not permitted here");
    }
    return std::string();
  }();
  return why;
}

TmpfsMount::TmpfsMount(const std::string& path, const std::string& options) : path_(path) {
  if (::mount("none", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    failure_ = "mount -t tmpfs -o " + options + " on " + path + ": " + std::strerror(errno);
    // An empty path tells the destructor that there is nothing to unmount.
    path_.clear();
  }
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH takes the mount out of the tree at once, even while files on it are still open.
  if (!path_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
}

std::string realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  // A path that can't be resolved comes back unchanged.
  if (resolved == nullptr) return path;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

bool sameContent(const std::string& a, const std::string& b) {
  const int fdA = openForReading(a);
  const int fdB = openForReading(b);
  // A file that can't be opened counts as different.
  bool same = fdA >= 0 && fdB >= 0;
  // Static buffers keep 128 KiB off the stack, but two threads must not call this at the same
  // time.
  static char bufferA[1 << 16];
  static char bufferB[1 << 16];
  while (same) {
    const ssize_t gotA = readFull(fdA, bufferA, sizeof bufferA);
    const ssize_t gotB = readFull(fdB, bufferB, sizeof bufferB);
    same = gotA >= 0 && gotA == gotB && std::memcmp(bufferA, bufferB, static_cast<size_t>(gotA)) == 0;
    // At a common end both reads give 0, comparing no bytes leaves same true, and the loop stops.
    // Two empty files are therefore equal.
    if (gotA <= 0) break;
  }
  if (fdA >= 0) ::close(fdA);
  if (fdB >= 0) ::close(fdB);
  return same;
}

std::vector<std::string> copiesNotFromSource(const std::string& outRoot, const std::string& srcRoot) {
  // The closing slash keeps a neighbour such as /a/out2 from matching /a/out.
  const std::string outPrefix = realPath(outRoot) + "/";
  std::multimap<off_t, std::string> sources;
  for (const std::string& relative : listTree(srcRoot)) {
    const std::string path = srcRoot + "/" + relative;
    // The output folder may lie inside the source folder. Without this step each copy would be
    // found as its own source and no stray would show up.
    if ((realPath(path) + "/").compare(0, outPrefix.size(), outPrefix) == 0) continue;
    struct stat status;
    if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) sources.emplace(status.st_size, path);
  }
  std::vector<std::string> strays;
  for (const std::string& relative : listTree(outRoot)) {
    const std::string path = outRoot + "/" + relative;
    struct stat status;
    if (!isImageName(relative) || ::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // Only sources of the same size are read. If there are none, the range is empty and the file
    // is a stray straight away.
    const auto [first, last] = sources.equal_range(status.st_size);
    if (std::none_of(first, last, [&](const auto& source) { return sameContent(source.second, path); })) {
      strays.push_back(relative);
    }
  }
  return strays;
}

std::vector<std::string> hiddenTemporaries(const std::string& root) {
  std::vector<std::string> found;
  for (const std::string& relative : listTree(root)) {
    const size_t slash = relative.rfind('/');
    // Only the last part of the path is tested, so a folder's name doesn't affect the files in it.
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (isTemporaryName(name)) found.push_back(relative);
  }
  return found;
}

// Gives a pid whose process has ended and been waited for, so it names no process until the system
// uses the number again.
pid_t endedProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

}  // namespace mondratest
