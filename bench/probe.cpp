// probe: the least a safe photo sorter must ask of the system, as a yardstick
// for mondra's speed. It walks SRC, and for every JPEG, PNG or HEIC name it
// opens the file, takes its status, reads one 4 KiB header, writes an unnamed
// copy in OUT/YYYY/MM (O_TMPFILE, copy_file_range), sets its times, gives it
// its name with linkat (never replacing anything) and prints one line.
//
//   probe SRC OUT                  the copy as above, nothing made durable
//   probe --batch 256 SRC OUT      and durable before named and reported
//   probe --batch 256 --background SRC OUT
//                                  each batch's syncfs on a thread while the
//                                  next batch is written
//   probe --each-file-sync SRC OUT each copy flushed on its own, then named
//
// With --batch N the copies are held unnamed, N at a time (or fewer: once
// --batch-bytes are held, once the first has waited --batch-wait-ms, or half
// the descriptors the process may open besides a few hundred), the
// write-back of those of 1 MiB or more (--writeback-from BYTES; 0: none) started as they are written
// (sync_file_range); one syncfs of OUT's file system then makes their bytes
// durable and they are named. Their lines are printed, in walk order,
// after the next syncfs (of the next batch, or the last one) has made those
// names durable too: one flush per batch, and one more at the end. With
// --background a batch's syncfs runs on a thread of its own (with --adaptive
// a batch's bytes or age end it only once that syncfs is done); the batch is
// named, and the lines its syncfs made durable printed, once it is done and
// the next batch is full (two batches held at most).
//
// --flush says what that one flush is, for storage where syncfs does not
// reach it (FUSE sends a syncfs to no daemon but virtiofs's):
//   syncfs     syncfs of OUT's file system (the default)
//   last-file  fsync of the batch's last copy (of the last folder named in,
//              when none is held): enough only where the daemon's fsync
//              flushes its whole file system, as exfat-fuse's does
//   device     syncfs, then fsync of the block device OUT's file system
//              is on (a fuseblk mount, opened read-only): enough only where
//              the daemon has written everything to the device by close
// Neither is sound for FUSE in general: a daemon that passes each request
// through to a file system below (a phone's shared storage) makes a file
// durable on fsync of that file only.
//
// With --each-file-sync every copy is fdatasynced before it is named, as
// the least a sorter can do on any FUSE daemon. Once every --batch copies
// (4096 when not given) and at the end, each file named since the last
// such flush is fsynced, then each month folder that got names, and the
// lines of those copies are printed after it: FAT below a FUSE daemon
// holds a renamed file's data only once the file's own entry is written,
// and a daemon may pass no folder fsync on. On a fuseblk mount (FUSE's
// magic and a device with a major number: the daemon is the file system,
// and answers any fsync with all it holds written) only the last file
// named in each folder is fsynced there. --sync-threads N issues the
// fdatasyncs from N threads, the copies named in the main thread in walk
// order as their flushes return, and a folder's named files' fsyncs from
// them too, at most 16 open at once. As mondra does there, a name is
// reserved under the folder's flock where there is no link (a look, then
// a rename), and the folders that lead to a month folder it made are
// fsynced as it makes them.
//
// There is no EXIF parsing: the month is taken from the last "YYYY:MM:DD
// hh:mm:ss" in the header (CreateDate comes after DateTime and
// DateTimeOriginal in a camera's Exif directory), 0001/01 without one. It
// is a measuring stick, not a sorter: no error is reported beyond a line on
// stderr, a taken name gets "-1", "-2", ... before the extension.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sorting/run_limits.h"

namespace {

constexpr size_t kHeader = 4096;

// A written copy before its name: open and unnamed (fd), or closed under a
// hidden temporary name (fd -1).
struct Held {
  int fd;
  int dirFd;
  std::string temporary;
  std::string name;
  std::string line;  // up to the folder: "已处理: SRC -> OUT/YYYY/MM/"
};

// A written copy waiting for its fdatasync (--each-file-sync): open, unnamed
// (temporary empty) or under its hidden temporary name.
struct Job {
  int fd;
  int dirFd;
  std::string temporary;
  std::string name;
  std::string line;
  timespec times[2];
  bool dated;
  int error = 0;  // of the fdatasync
  uint64_t order = 0;  // in walk order, from 0
};

// A named copy's fsync at its folder's flush (--each-file-sync), handed to
// a flushing thread.
struct NameSync {
  int fd;
  int error = 0;
  bool done = false;
};

enum class Flush { syncfs, lastFile, device };

struct Probe {
  int outFd = -1;
  std::string outPath;
  size_t batch = 0;  // 0: nothing is made durable
  uint64_t batchBytes = 256ull << 20;
  long batchWaitMs = 2000;
  off_t writeBackFrom = off_t{1} << 20;  // 0: no copy's write-back started
  std::chrono::steady_clock::time_point batchStart;
  bool emptyPathLink = true;  // linkat(fd, "", ..., AT_EMPTY_PATH) until refused
  std::unordered_map<int, int> months;  // year * 100 + month -> O_PATH descriptor
  std::vector<Held> held;  // written, not yet named
  std::string pending;     // lines of copies named since the last flush
  bool background = false;
  // --adaptive: a batch's bytes and age end it only once the syncfs before
  // it is done (its number of copies at once), as mondra's groups end.
  bool adaptive = false;
  std::atomic<bool> flushDone{true};
  std::thread flushing;           // the syncfs of the batch below
  std::vector<Held> flushingHeld;  // written before that syncfs started
  std::string flushingLines;      // named before it started
  int flushingErrno = 0;          // of that syncfs
  uint64_t heldBytes = 0;
  alignas(4096) unsigned char header[kHeader];
  int failures = 0;
  bool unnamed = true;     // O_TMPFILE, until refused
  bool kernelCopy = true;  // copy_file_range, until refused
  unsigned long counter = 0;
  Flush flushWay = Flush::syncfs;
  int deviceFd = -1;      // --flush device: the block device, read-only
  int lastNamedDir = -1;  // --flush last-file: where the last name was given
  bool eachFileSync = false;
  size_t folderBatch = 4096;  // --each-file-sync: copies between folder fsyncs
  size_t sinceFolderSync = 0;
  // The folders that got names since their last fsync, with those names
  // in the order given.
  std::map<int, std::vector<std::string>> namedDirs;
  bool daemonsOwnDevice = false;  // OUT is on a fuseblk mount: see syncNames
  std::unordered_map<int, int> syncFds;    // month folder -> O_RDONLY descriptor
  size_t syncThreads = 0;
  std::mutex mutex;
  std::condition_variable workReady, jobDone;
  std::deque<Job> todo, flushed;
  std::deque<NameSync*> nameTodo;  // named copies' fsyncs, before any copy's
  std::map<uint64_t, Job> returned;  // flushed, waiting for the copies before them
  uint64_t submitted = 0, nextToName = 0;
  size_t inFlight = 0;
  std::set<int> foldersSynced;  // year folders and the output root, by key
  bool stopping = false;
  std::vector<std::thread> workers;

  void fail(const std::string& what) {
    std::fprintf(stderr, "probe: %s: %s\n", what.c_str(), std::strerror(errno));
    ++failures;
  }

  static void writeAll(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(1, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  int monthFolder(int year, int month) {
    const int key = year * 100 + month;
    if (auto it = months.find(key); it != months.end()) return it->second;
    char y[16], ym[32];
    std::snprintf(y, sizeof y, "%04d", year);
    std::snprintf(ym, sizeof ym, "%04d/%02d", year, month);
    const bool yearMade = ::mkdirat(outFd, y, 0777) == 0;
    if (!yearMade && errno != EEXIST) fail("mkdir " + std::string(y));
    const bool monthMade = ::mkdirat(outFd, ym, 0777) == 0;
    if (!monthMade && errno != EEXIST) fail("mkdir " + std::string(ym));
    const int fd = ::openat(outFd, ym, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("open " + std::string(ym));
    months.emplace(key, fd);
    if (eachFileSync) syncLeading(year, monthMade, yearMade);
    return fd;
  }

  // --each-file-sync: the folders that lead to a month folder, as mondra
  // syncs them: the year folder when the month folder was made (or first
  // met), the output root when the year folder was, the root's parent once.
  void syncLeading(int year, bool monthMade, bool yearMade) {
    char y[16];
    std::snprintf(y, sizeof y, "%04d", year);
    const auto syncAt = [this](int key, const char* path, bool again) {
      if (!again && foldersSynced.contains(key)) return;
      const int fd = ::openat(outFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) fail(std::string("fsync of ") + path);
      if (fd >= 0) ::close(fd);
      foldersSynced.insert(key);
    };
    syncAt(year, y, monthMade);
    syncAt(-1, ".", yearMade);
    syncAt(-2, "..", false);
  }

  // Links the copy open at fd under name (or name-1.ext, ...), never replacing.
  bool link(int fd, int dirFd, std::string& name) {
    for (int n = 0;; ++n) {
      std::string candidate = name;
      if (n > 0) {
        const size_t dot = std::min(name.rfind('.'), name.size());
        candidate = name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
      }
      int r;
      if (emptyPathLink) {
        r = ::linkat(fd, "", dirFd, candidate.c_str(), AT_EMPTY_PATH);
        if (r != 0 && errno == ENOENT) {  // not allowed to this opener
          emptyPathLink = false;
          --n;
          continue;
        }
      } else {
        char proc[32];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        r = ::linkat(AT_FDCWD, proc, dirFd, candidate.c_str(), AT_SYMLINK_FOLLOW);
      }
      if (r == 0) {
        name = std::move(candidate);
        return true;
      }
      if (errno != EEXIST) return false;
    }
  }

  // Names a written copy; false after a failure, reported.
  bool place(Held& h) {
    if (h.fd >= 0) {
      const bool linked = link(h.fd, h.dirFd, h.name);
      if (!linked) fail("link " + h.name);
      ::close(h.fd);
      return linked;
    }
    // Where there is neither a link nor a rename that refuses to replace
    // (FUSE, a phone's shared storage), the name is reserved as mondra
    // reserves it: the folder locked from the look to the rename.
    const int lockFd = eachFileSync ? syncFdOf(h.dirFd) : -1;
    if (lockFd >= 0 && ::flock(lockFd, LOCK_EX) != 0) fail("flock " + h.name);
    const std::string wanted = h.name;
    for (int n = 1;; ++n) {
      struct stat st;
      if (::fstatat(h.dirFd, h.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
      const size_t dot = std::min(wanted.rfind('.'), wanted.size());
      h.name = wanted.substr(0, dot) + "-" + std::to_string(n) + wanted.substr(dot);
    }
    const bool renamed = ::renameat(h.dirFd, h.temporary.c_str(), h.dirFd, h.name.c_str()) == 0;
    if (!renamed) fail("rename " + h.temporary);
    if (lockFd >= 0) ::flock(lockFd, LOCK_UN);
    return renamed;
  }

  // Names the copy now, or holds it for the next flush.
  void finish(Held h, off_t size) {
    if (batch == 0) {
      if (place(h)) writeAll(h.line + h.name + "\n");
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (held.empty()) batchStart = now;
    heldBytes += static_cast<uint64_t>(size);
    held.push_back(std::move(h));
    const bool waitForFlush = adaptive && background && !flushDone.load(std::memory_order_acquire);
    if (held.size() >= batch || (!waitForFlush && (heldBytes >= batchBytes ||
                                                   now - batchStart >= std::chrono::milliseconds(batchWaitMs)))) {
      if (background) {
        releaseInBackground();
      } else {
        release(false);
      }
    }
  }

  // Takes up the syncfs running, if any: prints the lines it made durable
  // and names the batch whose bytes it made durable. Then starts the next
  // one, for the batch just filled and the names just given.
  void releaseInBackground() {
    takeUpFlush();
    flushingHeld = std::move(held);
    held.clear();
    heldBytes = 0;
    flushingLines = std::move(pending);
    pending.clear();
    flushDone.store(false, std::memory_order_release);
    flushing = std::thread([this] {
      flushingErrno = ::syncfs(outFd) == 0 ? 0 : errno;
      flushDone.store(true, std::memory_order_release);
    });
  }

  void takeUpFlush() {
    if (!flushing.joinable()) return;
    flushing.join();
    if (flushingErrno != 0) {
      errno = flushingErrno;
      fail("syncfs");
    }
    writeAll(flushingLines);
    flushingLines.clear();
    for (Held& h : flushingHeld) {
      if (place(h)) pending += h.line + h.name + "\n";
    }
    flushingHeld.clear();
  }

  // One flush makes the held copies' bytes durable, and the names given
  // before it: the lines of the copies named after the previous flush are
  // printed, then the held copies get their names. The last call flushes
  // once more for the last names.
  void release(bool last) {
    if (held.empty() && pending.empty()) return;
    flush();
    writeAll(pending);
    pending.clear();
    for (Held& h : held) {
      if (place(h)) {
        pending += h.line + h.name + "\n";
        lastNamedDir = h.dirFd;
      }
    }
    held.clear();
    heldBytes = 0;
    if (last && !pending.empty()) release(true);
  }

  // A descriptor of the month folder that fsync takes (its O_PATH one does not).
  int syncFdOf(int dirFd) {
    if (auto it = syncFds.find(dirFd); it != syncFds.end()) return it->second;
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("open a month folder");
    syncFds.emplace(dirFd, fd);
    return fd;
  }

  // The one flush of a batch (--batch), as --flush says.
  void flush() {
    if (flushWay != Flush::lastFile) {
      if (::syncfs(outFd) != 0) fail("syncfs");
      if (flushWay == Flush::device && ::fsync(deviceFd) != 0) fail("fsync of the device");
      return;
    }
    int fd = -1;
    if (!held.empty()) {
      const Held& h = held.back();
      fd = h.fd >= 0 ? ::dup(h.fd) : ::openat(h.dirFd, h.temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } else if (lastNamedDir >= 0) {
      fd = ::dup(syncFdOf(lastNamedDir));
    }
    if (fd < 0 || ::fsync(fd) != 0) fail("fsync of the last copy");
    if (fd >= 0) ::close(fd);
  }

  // --each-file-sync: an fsync of each file named in the folder since its
  // last fsync, as mondra makes them on storage flushed a file at a time
  // (FAT below a FUSE daemon holds a renamed file's data only once the
  // file's own entry is written; a daemon may pass no folder fsync on).
  // From the flushing threads, at most kWindow open at once, where there
  // are threads; else here. On a fuseblk mount only the last one: the
  // daemon is the file system and answers any fsync with everything it
  // holds written.
  void syncNames(int dir, const std::vector<std::string>& names) {
    constexpr size_t kWindow = 16;
    const size_t first = daemonsOwnDevice ? names.size() - 1 : 0;
    const bool onThreads = syncThreads > 0 && names.size() - first > 1;
    if (onThreads) startWorkers();
    std::deque<NameSync> waiting;
    const auto takeOldest = [&] {
      NameSync& oldest = waiting.front();
      {
        std::unique_lock lock(mutex);
        jobDone.wait(lock, [&oldest] { return oldest.done; });
      }
      if (oldest.error != 0) {
        errno = oldest.error;
        fail("fsync of a named copy");
      }
      ::close(oldest.fd);
      waiting.pop_front();
    };
    for (size_t i = first; i < names.size(); ++i) {
      const int fd = ::openat(dir, names[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        fail("open " + names[i]);
        continue;
      }
      if (!onThreads) {
        if (::fsync(fd) != 0) fail("fsync of " + names[i]);
        ::close(fd);
        continue;
      }
      if (waiting.size() == kWindow) takeOldest();
      NameSync& sync = waiting.emplace_back(NameSync{fd});
      {
        std::lock_guard lock(mutex);
        nameTodo.push_back(&sync);
      }
      workReady.notify_one();
    }
    while (!waiting.empty()) takeOldest();
  }

  // --each-file-sync: syncs the files named in each folder that got names,
  // then fsyncs those folders and prints the lines of the copies named in
  // them.
  void syncFolders() {
    for (const auto& [dir, names] : namedDirs) syncNames(dir, names);
    for (const auto& [dir, names] : namedDirs) {
      if (::fsync(syncFdOf(dir)) != 0) fail("fsync of a month folder");
    }
    namedDirs.clear();
    writeAll(pending);
    pending.clear();
    sinceFolderSync = 0;
  }

  // Names a copy whose fdatasync has returned.
  void complete(Job& j) {
    if (j.error != 0) {
      errno = j.error;
      fail("fdatasync " + j.name);
      if (!j.temporary.empty()) ::unlinkat(j.dirFd, j.temporary.c_str(), 0);
      ::close(j.fd);
      return;
    }
    Held h{j.fd, j.dirFd, std::move(j.temporary), std::move(j.name), std::move(j.line)};
    if (!h.temporary.empty()) {
      if (::close(h.fd) != 0) fail("close " + h.name);
      h.fd = -1;
      if (j.dated && ::utimensat(h.dirFd, h.temporary.c_str(), j.times, 0) != 0) fail("utimensat " + h.name);
    }
    if (!place(h)) return;
    namedDirs[h.dirFd].push_back(h.name);
    pending += h.line + h.name + "\n";
    if (++sinceFolderSync >= folderBatch) syncFolders();
  }

  void worker() {
    std::unique_lock lock(mutex);
    for (;;) {
      workReady.wait(lock, [this] { return stopping || !todo.empty() || !nameTodo.empty(); });
      if (!nameTodo.empty()) {
        NameSync* sync = nameTodo.front();
        nameTodo.pop_front();
        lock.unlock();
        const int error = ::fsync(sync->fd) == 0 ? 0 : errno;
        lock.lock();
        sync->error = error;
        sync->done = true;
        jobDone.notify_all();
        continue;
      }
      if (todo.empty()) return;
      Job j = std::move(todo.front());
      todo.pop_front();
      lock.unlock();
      j.error = ::fdatasync(j.fd) == 0 ? 0 : errno;
      lock.lock();
      flushed.push_back(std::move(j));
      jobDone.notify_all();
    }
  }

  // Names the copies whose flushes have returned, in walk order (a copy
  // waits for those before it), waiting while more than keep are in flight.
  void drain(size_t keep) {
    std::unique_lock lock(mutex);
    for (;;) {
      for (; !flushed.empty(); flushed.pop_front()) returned.emplace(flushed.front().order, std::move(flushed.front()));
      const auto next = returned.find(nextToName);
      if (next == returned.end()) {
        if (inFlight <= keep) return;
        jobDone.wait(lock, [this] { return !flushed.empty(); });
        continue;
      }
      Job j = std::move(next->second);
      returned.erase(next);
      --inFlight;
      ++nextToName;
      lock.unlock();
      complete(j);
      lock.lock();
    }
  }

  void startWorkers() {
    if (!workers.empty()) return;
    for (size_t i = 0; i < syncThreads; ++i) workers.emplace_back([this] { worker(); });
  }

  // The copy's fdatasync, here or in a flushing thread.
  void submit(Job j) {
    if (syncThreads == 0) {
      j.error = ::fdatasync(j.fd) == 0 ? 0 : errno;
      return complete(j);
    }
    startWorkers();
    {
      std::lock_guard lock(mutex);
      j.order = submitted++;
      todo.push_back(std::move(j));
      ++inFlight;
    }
    workReady.notify_one();
    drain(2 * syncThreads);
  }

  // The end of an --each-file-sync run: every flush returned, every name
  // given, the folders fsynced.
  void finishEach() {
    drain(0);
    syncFolders();
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    workReady.notify_all();
    for (std::thread& t : workers) t.join();
  }

  static bool isPhotoName(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr) return false;
    return ::strcasecmp(dot, ".jpg") == 0 || ::strcasecmp(dot, ".jpeg") == 0 || ::strcasecmp(dot, ".png") == 0 ||
           ::strcasecmp(dot, ".heic") == 0;
  }

  static int digitsAt(const unsigned char* p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (p[i] < '0' || p[i] > '9') return -1;
      v = v * 10 + (p[i] - '0');
    }
    return v;
  }

  // copy_file_range, or read and write where the file system has no way
  // to copy in the kernel.
  void copy(int fd, off_t size, int dst, const std::string& path) {
    off_t offset = 0;
    while (kernelCopy && offset < size) {
      const ssize_t n = ::copy_file_range(fd, &offset, dst, nullptr, static_cast<size_t>(size - offset), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) continue;
      if (n < 0 && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS) {
        return fail("copy " + path);
      }
      kernelCopy = false;
    }
    static char buffer[128 * 1024];
    while (offset < size) {
      const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
      if (n <= 0) return fail("read " + path);
      for (ssize_t done = 0; done < n;) {
        const ssize_t put = ::write(dst, buffer + done, static_cast<size_t>(n - done));
        if (put <= 0) return fail("write " + path);
        done += put;
      }
      offset += n;
    }
  }

  // Where there are no unnamed files (FUSE, FAT): a hidden temporary
  // name, its times set once it is closed, then renamed where the name is
  // free.
  void named(int fd, off_t size, int dir, const char* name, const std::string& path, const timespec* times,
             std::string line) {
    std::string tmpName = ".probe-" + std::to_string(counter++) + ".tmp";
    const int tmp = ::openat(dir, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (tmp < 0) {
      ::close(fd);
      return fail("open " + tmpName + " for " + path);
    }
    copy(fd, size, tmp, path);
    ::close(fd);
    if (eachFileSync) {
      Job j{tmp, dir, std::move(tmpName), name, std::move(line), {}, times != nullptr};
      if (times != nullptr) j.times[0] = times[0], j.times[1] = times[1];
      return submit(std::move(j));
    }
    if (::close(tmp) != 0) fail("close " + path);
    if (times != nullptr && ::utimensat(dir, tmpName.c_str(), times, 0) != 0) fail("utimensat " + path);
    finish(Held{-1, dir, std::move(tmpName), name, std::move(line)}, size);
  }

  void photo(int dirFd, const char* name, const std::string& path) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC);
    if (fd < 0) return fail("open " + path);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return;
    }
    const ssize_t got = ::read(fd, header, kHeader);
    int year = 1, month = 1;
    struct tm when{};
    bool dated = false;
    for (ssize_t i = got - 19; i >= 0; --i) {
      const unsigned char* p = header + i;
      if (p[4] != ':' || p[7] != ':' || p[10] != ' ' || p[13] != ':' || p[16] != ':') continue;
      const int y = digitsAt(p, 4), mo = digitsAt(p + 5, 2), d = digitsAt(p + 8, 2);
      const int h = digitsAt(p + 11, 2), mi = digitsAt(p + 14, 2), s = digitsAt(p + 17, 2);
      if (y < 1 || mo < 1 || mo > 12 || d < 1 || h < 0 || mi < 0 || s < 0) continue;
      year = y, month = mo;
      when.tm_year = y - 1900, when.tm_mon = mo - 1, when.tm_mday = d;
      when.tm_hour = h, when.tm_min = mi, when.tm_sec = s;
      dated = true;
      break;
    }
    const int dir = monthFolder(year, month);
    const timespec t = {dated ? ::timegm(&when) : 0, 0};
    const timespec times[2] = {t, t};
    char folder[16];
    std::snprintf(folder, sizeof folder, "/%04d/%02d/", year, month);
    std::string line = "已处理: " + path + " -> " + outPath + folder;
    int tmp = -1;
    if (unnamed) {
      tmp = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
      if (tmp < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        unnamed = false;
      } else if (tmp < 0) {
        ::close(fd);
        return fail("open O_TMPFILE for " + path);
      }
    }
    if (!unnamed) return named(fd, st.st_size, dir, name, path, dated ? times : nullptr, std::move(line));
    copy(fd, st.st_size, tmp, path);
    ::close(fd);
    if (batch > 0 && writeBackFrom > 0 && st.st_size >= writeBackFrom) ::sync_file_range(tmp, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (dated && ::futimens(tmp, times) != 0) fail("futimens " + path);
    if (eachFileSync) return submit(Job{tmp, dir, {}, name, std::move(line), {t, t}, dated});
    finish(Held{tmp, dir, {}, name, std::move(line)}, st.st_size);
  }

  void walk(int dirFd, const std::string& path) {
    DIR* dir = ::fdopendir(::dup(dirFd));
    if (dir == nullptr) return fail("opendir " + path);
    struct Name {
      std::string name;
      unsigned char type;
    };
    std::vector<Name> names;
    while (const dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.push_back({e->d_name, e->d_type});
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.name < b.name; });
    for (Name& n : names) {
      const std::string child = path + "/" + n.name;
      if (n.type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dirFd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        n.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (n.type == DT_DIR) {
        if (child == outPath) continue;
        const int sub = ::openat(dirFd, n.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          fail("open " + child);
          continue;
        }
        walk(sub, child);
        ::close(sub);
      } else if (n.type == DT_REG && isPhotoName(n.name.c_str())) {
        photo(dirFd, n.name.c_str(), child);
      }
    }
  }
};

int usage() {
  std::fputs(
      "usage: probe [--batch N] [--batch-bytes BYTES] [--batch-wait-ms MS] [--writeback-from BYTES]\n"
      "             [--background [--adaptive]] [--as-mondra]\n"
      "             [--flush syncfs|last-file|device] [--each-file-sync [--sync-threads N]] [--proc-link] SRC OUT\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  static Probe probe;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--batch" && i + 1 < argc) {
      probe.batch = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--batch-bytes" && i + 1 < argc) {
      probe.batchBytes = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--batch-wait-ms" && i + 1 < argc) {
      probe.batchWaitMs = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--writeback-from" && i + 1 < argc) {
      probe.writeBackFrom = static_cast<off_t>(std::strtoull(argv[++i], nullptr, 10));
    } else if (arg == "--background") {
      probe.background = true;
    } else if (arg == "--adaptive") {
      probe.adaptive = true;
    } else if (arg == "--as-mondra") {
      // Groups bounded as mondra bounds its own, from the same limits.
      const RunLimits limits = RunLimits::ofThisProcess();
      probe.batch = limits.groups.copies;
      probe.batchBytes = limits.groups.bytes;
      probe.batchWaitMs = static_cast<long>(limits.groups.wait.count());
      probe.background = limits.groups.background;
      probe.adaptive = true;
    } else if (arg == "--flush" && i + 1 < argc) {
      const std::string way = argv[++i];
      if (way == "syncfs") {
        probe.flushWay = Flush::syncfs;
      } else if (way == "last-file") {
        probe.flushWay = Flush::lastFile;
      } else if (way == "device") {
        probe.flushWay = Flush::device;
      } else {
        return usage();
      }
    } else if (arg == "--each-file-sync") {
      probe.eachFileSync = true;
    } else if (arg == "--sync-threads" && i + 1 < argc) {
      probe.syncThreads = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--proc-link") {
      probe.emptyPathLink = false;
    } else if (arg.starts_with("-")) {
      return usage();
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.size() != 2) return usage();
  if (probe.eachFileSync) {
    // The folders' fsyncs come every --batch copies; no copy is held.
    if (probe.batch > 0) probe.folderBatch = probe.batch;
    probe.batch = 0;
  }
  // Held copies keep their descriptors open: at most half of what is left
  // besides the month folders' and a few for the rest.
  struct rlimit limit;
  if (probe.batch > 0 && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const size_t spare = limit.rlim_cur > 96 + 240 ? static_cast<size_t>(limit.rlim_cur - 96 - 240) / 2 : 1;
    probe.batch = std::max<size_t>(1, std::min(probe.batch, spare));
  }
  const std::string src = paths[0];
  probe.outPath = paths[1];
  if (::mkdir(probe.outPath.c_str(), 0777) != 0 && errno != EEXIST) {
    probe.fail("mkdir " + probe.outPath);
    return 1;
  }
  probe.outFd = ::open(probe.outPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int srcFd = ::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (probe.outFd < 0 || srcFd < 0) {
    probe.fail("open " + (srcFd < 0 ? src : probe.outPath));
    return 1;
  }
  if (probe.eachFileSync) {
    // A FUSE daemon that runs a block device itself ("fuseblk"): FUSE's
    // magic, and a device with a major number.
    constexpr unsigned long kFuseMagic = 0x65735546;
    struct statfs fileSystem;
    struct stat status;
    probe.daemonsOwnDevice = ::fstatfs(probe.outFd, &fileSystem) == 0 &&
                             static_cast<unsigned long>(fileSystem.f_type) == kFuseMagic &&
                             ::fstat(probe.outFd, &status) == 0 && major(status.st_dev) != 0;
  }
  if (probe.flushWay == Flush::device) {
    // The block device under OUT's file system, named by the kernel in sysfs.
    struct stat st;
    std::string device;
    if (::fstat(probe.outFd, &st) == 0) {
      std::ifstream uevent("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                           std::to_string(minor(st.st_dev)) + "/uevent");
      for (std::string row; std::getline(uevent, row);) {
        if (row.starts_with("DEVNAME=")) device = "/dev/" + row.substr(8);
      }
    }
    probe.deviceFd = device.empty() ? -1 : ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe.deviceFd < 0) {
      probe.fail("open the block device under " + probe.outPath + " (" + device + ")");
      return 1;
    }
  }
  probe.walk(srcFd, src);
  if (probe.eachFileSync) probe.finishEach();
  if (probe.batch > 0) {
    probe.takeUpFlush();
    probe.release(true);
  }
  return probe.failures == 0 ? 0 : 1;
}
