#include "sorting/durability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>
#include <utility>

#include "base/os_error.h"
#include "base/paths.h"
#include "base/system_calls.h"
#include "base/test_hooks.h"
#include "base/unique_fd.h"
#include "sorting/flush_pool.h"

namespace {

// The folder that holds path's last element: trailing "/" and that element
// removed; "." for a path of one element.
std::string parentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An fsync of each of the named files in the folder (from the pool, a few
// files at a time, where it has threads).
int syncFiles(int dirFd, const std::vector<std::string>& named, FlushPool* pool) {
  // At most this many files open at once for their syncs from the pool.
  constexpr size_t kWindow = 16;
  std::deque<std::pair<UniqueFd, FlushPool::Ticket>> waiting;
  int error = 0;
  auto takeOldest = [&] {
    if (const int failed = waiting.front().second.wait(); failed != 0 && error == 0) error = failed;
    waiting.pop_front();
  };
  for (const std::string& name : named) {
    UniqueFd file(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
      if (error == 0) error = errno;
      break;
    }
    if (pool == nullptr || pool->onTheSpot()) {
      if (::fsync(file.get()) != 0 && error == 0) error = errno;
      continue;
    }
    if (waiting.size() == kWindow) takeOldest();
    FlushPool::Ticket ticket = pool->flush(file.get(), true);
    waiting.emplace_back(std::move(file), std::move(ticket));
  }
  while (!waiting.empty()) takeOldest();
  return error;
}

// The names given in a folder of storage flushed one file at a time: an
// fsync of each file named there (from the pool, a few files at a time,
// where it has threads), before the folder's own. FAT below a FUSE
// daemon gives a renamed file a new entry that holds no data until the
// file's own entry is written: the folder's fsync alone would leave it
// empty. A daemon that passes no folder flush on (the kernel answers the
// folder's fsync itself) still passes a file's on, and below it ext4's
// journal commit for the first renamed file carries every name given
// before it, f2fs writes a checkpoint for it and exFAT writes all its
// metadata; the files after it find little more to write. FAT below such
// a daemon keeps a new folder only once its own write-back comes.
//
// A daemon that runs a block device itself (a "fuseblk" mount: exfat-fuse,
// ntfs-3g) is the file system: there is no FAT below it. exfat-fuse writes
// a renamed file's whole entry at the rename, and answers a file's fsync and
// a folder's alike, with every entry it holds written and its device
// flushed. There the last file named in the folder is synced, for a daemon
// that passes a file's flush on but not a folder's; the others would only
// flush the device again.
int syncNamedFiles(int dirFd, const std::vector<std::string>& named, FlushPool* pool) {
  if (faultPlanted("fuse-names-without-file-sync") || named.empty()) return 0;
  if (FlushPool::onDaemonsOwnDevice(dirFd)) return syncFiles(dirFd, {named.back()}, pool);
  return syncFiles(dirFd, named, pool);
}

}  // namespace

FlushWay flushWayOf(const struct statfs& fileSystem) {
  switch (static_cast<unsigned long>(fileSystem.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0xF2F52010:  // f2fs
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
      return FlushWay::fileSystem;
    case 0x4D44:      // FAT
    case 0x2011BAB0:  // exFAT
      return FlushWay::fileSystemThenDevice;
    default:
      return FlushWay::eachFile;
  }
}

FlushWay flushWayOf(int fd) {
  struct statfs fileSystem;
  if (::fstatfs(fd, &fileSystem) != 0) return FlushWay::eachFile;
  return flushWayOf(fileSystem);
}

Result<void> settleWrittenBytes(int fd, FlushWay way, const std::string& targetPath) {
  if (way != FlushWay::eachFile || faultPlanted("fuse-name-without-copy-sync")) return {};
  if (::fdatasync(fd) != 0) return fail(osFailure("write", targetPath, errno));
  return {};
}

void GroupFlush::reach(int dirFd, FlushWay way, bool names, std::string_view named) {
  auto folder =
      std::find_if(folders_.begin(), folders_.end(), [dirFd](const Folder& other) { return other.fd == dirFd; });
  if (folder == folders_.end()) folder = folders_.insert(folders_.end(), Folder{dirFd, way, names, {}});
  folder->names = folder->names || names;
  // Only where each file is flushed on its own are the names synced one by one.
  if (way == FlushWay::eachFile && !named.empty()) folder->named.emplace_back(named);
}

void GroupFlush::start(bool inBackground, FlushPool* pool) {
  pool_ = pool;
  if (inBackground) {
    try {
      thread_ = std::thread([this] { run(); });
      return;
    } catch (const std::system_error&) {
      // No thread to be had: flushed here.
    }
  }
  run();
}

void GroupFlush::wait() {
  if (thread_.joinable()) thread_.join();
}

// One syncfs per file system where that reaches the storage, then an fsync
// of the folder where the storage keeps folders apart (FAT, exFAT); else an
// fsync of each folder that got names (the bytes of those copies were
// synced as they were written).
void GroupFlush::run() {
  for (Folder& folder : folders_) {
    struct stat status;
    if (folder.way != FlushWay::eachFile && ::fstat(folder.fd, &status) == 0) folder.device = status.st_dev;
  }
  syncFolders();
  for (auto folder = folders_.begin(); folder != folders_.end(); ++folder) {
    if (folder->way == FlushWay::eachFile) continue;
    const auto first = std::find_if(folders_.begin(), folder, [&folder](const Folder& other) {
      return other.way != FlushWay::eachFile && other.device == folder->device;
    });
    if (first != folder) {
      folder->error = first->error;
    } else if (syncFileSystem(folder->fd) != 0 ||
               (folder->way == FlushWay::fileSystemThenDevice && ::fsync(folder->fd) != 0)) {
      folder->error = errno;
    }
  }
  done_.store(true, std::memory_order_release);
}

// The fsyncs of the folders that got names where each file is flushed on
// its own: from the pool's threads at once where several wait, else here.
void GroupFlush::syncFolders() {
  std::vector<std::pair<Folder*, FlushPool::Ticket>> started;
  for (Folder& folder : folders_) {
    if (folder.way == FlushWay::eachFile && folder.names) started.emplace_back(&folder, FlushPool::Ticket{});
  }
  for (auto& [folder, ticket] : started) folder->error = syncNamedFiles(folder->fd, folder->named, pool_);
  if (started.size() > 1 && pool_ != nullptr && !pool_->onTheSpot()) {
    for (auto& [folder, ticket] : started) ticket = pool_->flush(folder->fd, true);
    for (auto& [folder, ticket] : started) {
      if (const int error = ticket.wait(); folder->error == 0) folder->error = error;
    }
    return;
  }
  for (auto& [folder, ticket] : started) {
    if (::fsync(folder->fd) != 0 && folder->error == 0) folder->error = errno;
  }
}

int GroupFlush::errorOf(int dirFd) const {
  for (const Folder& folder : folders_) {
    if (folder.fd == dirFd) return folder.error;
  }
  return 0;
}

bool GroupFlush::failed() const {
  return std::any_of(folders_.begin(), folders_.end(), [](const Folder& folder) { return folder.error != 0; });
}

int FolderResync::errorOf(int dirFd) {
  for (const auto& [fd, error] : results_) {
    if (fd == dirFd) return error;
  }
  results_.emplace_back(dirFd, syncAlone(dirFd));
  return results_.back().second;
}

// The month folder's names, then the names of the folders that lead to it,
// which the failed flush was to make durable too: its year folder, the
// output root and, where it may be read, the root's parent.
int FolderResync::syncAlone(int dirFd) {
  if (::fsync(dirFd) != 0) return errno;
  constexpr const char* kLeading[] = {"..", "../..", "../../.."};
  for (const char* up : kLeading) {
    const UniqueFd folder(::openat(dirFd, up, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid() && up == kLeading[2]) return 0;
    if (!folder.valid() || ::fsync(folder.get()) != 0) return errno;
  }
  return 0;
}

FolderNames::FolderNames(std::string outputRoot) : outputRoot_(cleanPath(outputRoot)) {}

Result<void> FolderNames::makeDurable(const std::string& monthPath, FlushWay way, bool monthMade, bool yearMade) {
  if (way != FlushWay::eachFile || faultPlanted("folders-not-synced")) return {};
  const std::string year = parentOf(monthPath);
  if (Result<void> synced = sync(year, monthPath, monthMade, false); !synced) return synced;
  if (Result<void> synced = sync(outputRoot_, year, yearMade, false); !synced) return synced;
  // The root's parent may be a folder the run may not read (on a phone,
  // /storage/emulated above the shared storage): then nothing is to be had
  // there.
  const std::string above = outputRoot_ == "." ? ".." : parentOf(outputRoot_);
  return sync(above, outputRoot_, false, true);
}

// Syncs folder, which holds the name of holding, unless done in this run
// and not needed again.
Result<void> FolderNames::sync(const std::string& folder, const std::string& holding, bool again,
                               bool mayBeUnreadable) {
  const bool done = std::find(synced_.begin(), synced_.end(), folder) != synced_.end();
  if (done && !again) return {};
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid() || !mayBeUnreadable) {
    if (!fd.valid() || ::fsync(fd.get()) != 0) return fail(osFailure("mkdir", holding, errno));
  }
  if (!done) synced_.push_back(folder);
  return {};
}
