#include "sorting/copy_batch.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "base/output.h"
#include "base/test_hooks.h"

namespace {

// A group's bounds besides its copies: in the background two groups may be
// held at once, one being flushed and the next being written.
constexpr uint64_t kMaxBytes = uint64_t{128} << 20;
constexpr size_t kMaxLines = 8192;

// A folder that a flush must reach: copies held in it, or names given there.
struct FlushedFolder {
  int fd;
  FlushWay way;
  bool names;
  dev_t device = 0;
  int error = 0;  // of the flush that covered it
};

// One syncfs per file system where that reaches the storage, then an fsync
// of the folder where the storage keeps folders apart (FAT, exFAT); else an
// fsync of each folder that got names (the bytes of those copies were
// synced as they were written).
void flushFolders(std::vector<FlushedFolder>& folders) {
  for (FlushedFolder& folder : folders) {
    struct stat status;
    if (::fstat(folder.fd, &status) == 0) folder.device = status.st_dev;
  }
  for (size_t i = 0; i < folders.size(); ++i) {
    FlushedFolder& folder = folders[i];
    if (folder.way == FlushWay::eachFile) {
      if (folder.names && ::fsync(folder.fd) != 0) folder.error = errno;
      continue;
    }
    const auto first = std::find_if(folders.begin(), folders.begin() + static_cast<long>(i),
                                    [&folder](const FlushedFolder& other) {
                                      return other.way != FlushWay::eachFile && other.device == folder.device;
                                    });
    if (first != folders.begin() + static_cast<long>(i)) {
      folder.error = first->error;
      continue;
    }
    // syncfs through syscall(), as Android's C library may not declare it.
    if (::syscall(SYS_syncfs, folder.fd) != 0 ||
        (folder.way == FlushWay::fileSystemThenDevice && ::fsync(folder.fd) != 0)) {
      folder.error = errno;
    }
  }
}

}  // namespace

// A flush started: the folders it reaches, and the thread that runs it, if
// it runs on one.
struct CopyBatch::Flush {
  uint64_t index = 0;
  std::vector<FlushedFolder> folders;
  std::atomic<bool> done{false};
  std::thread thread;
};

CopyBatch::Bounds CopyBatch::boundsFor(size_t descriptors) {
  return Bounds{std::clamp<size_t>(descriptors, 1, kMaxCopies), kMaxBytes, kMaxLines,
                std::chrono::milliseconds(2000), true};
}

CopyBatch::CopyBatch(PhotoCopier& copier, Bounds bounds) : copier_(copier), bounds_(bounds) {}

CopyBatch::~CopyBatch() { finish(); }

void CopyBatch::addLine(std::string_view line) {
  takeUpDoneFlush();
  if (entries_.empty()) {
    printText(line);
    return;
  }
  entries_.emplace_back().line.assign(line);
  if (entries_.size() >= bounds_.lines ||
      ((heldCopies_ > 0 || waitingNames_) && std::chrono::steady_clock::now() - groupStart_ >= bounds_.wait)) {
    startFlush();
  }
}

void CopyBatch::addCopy(std::string_view sourcePath, WrittenCopy copy) {
  takeUpDoneFlush();
  const auto now = std::chrono::steady_clock::now();
  Entry& entry = entries_.emplace_back();
  entry.sourcePath.assign(sourcePath);
  if (copy.flushWay() == FlushWay::eachFile || faultPlanted("name-before-bytes-flush")) {
    // Its bytes were synced as it was written: it takes its name now, and
    // only its line waits, for the flush of its folder.
    named(entry, std::move(copy));
    if (entry.copy) hold(entry, std::move(*entry.copy), now);
  } else {
    hold(entry, std::move(copy), now);
  }
  // Until a copy has been named in this run, each one is named alone: a way
  // of naming that turns out refused here is then dropped before a whole
  // group was written for it.
  const size_t copies = copier_.namingProven() ? bounds_.copies : 1;
  if (heldCopies_ >= copies || heldBytes_ >= bounds_.bytes || entries_.size() >= bounds_.lines ||
      now - groupStart_ >= bounds_.wait) {
    startFlush();
  }
}

void CopyBatch::addFound(std::string_view line, int dirFd, FlushWay way) {
  if (faultPlanted("found-line-at-once")) return addLine(line);
  takeUpDoneFlush();
  const auto now = std::chrono::steady_clock::now();
  if (heldCopies_ == 0 && !waitingNames_) groupStart_ = now;
  Entry& entry = entries_.emplace_back();
  entry.line.assign(line);
  entry.namedDirFd = dirFd;
  entry.namedWay = way;
  entry.durableAfter = started_ + 1;
  waitingNames_ = true;
  if (entries_.size() >= bounds_.lines || now - groupStart_ >= bounds_.wait) startFlush();
}

// The copy joins the group being gathered, whose flush is the next one to
// start.
void CopyBatch::hold(Entry& entry, WrittenCopy copy, std::chrono::steady_clock::time_point now) {
  if (heldCopies_ == 0 && !waitingNames_) groupStart_ = now;
  heldBytes_ += static_cast<uint64_t>(copy.size());
  ++heldCopies_;
  entry.flushIndex = started_;
  entry.copy.emplace(std::move(copy));
}

bool CopyBatch::uses(int dirFd) const {
  return std::any_of(entries_.begin(), entries_.end(), [dirFd](const Entry& entry) {
    return (entry.copy && entry.copy->dirFd() == dirFd) || entry.namedDirFd == dirFd;
  });
}

void CopyBatch::finish() {
  for (;;) {
    if (flushing_) completeFlush();
    if (entries_.empty()) return;
    startFlush();
  }
}

void CopyBatch::takeUpDoneFlush() {
  if (flushing_ && flushing_->done.load(std::memory_order_acquire)) completeFlush();
}

// Ends the group being gathered: starts the flush that makes the bytes of
// its copies and the names given since the last flush durable, after the
// flush before it is taken up. On the spot (not in the background) it is
// also taken up before this returns.
void CopyBatch::startFlush() {
  if (flushing_) completeFlush();
  auto flush = std::make_unique<Flush>();
  flush->index = started_;
  auto note = [&folders = flush->folders](int fd, FlushWay way, bool names) {
    for (FlushedFolder& folder : folders) {
      if (folder.fd == fd) {
        folder.names = folder.names || names;
        return;
      }
    }
    folders.push_back(FlushedFolder{fd, way, names});
  };
  for (const Entry& entry : entries_) {
    if (entry.copy) note(entry.copy->dirFd(), entry.copy->flushWay(), false);
    if (entry.namedDirFd >= 0 && entry.durableAfter > flushes_) {
      note(entry.namedDirFd, entry.namedWay, !faultPlanted("flush-without-names"));
    }
  }
  if (flush->folders.empty()) {
    // Nothing waits for a flush.
    print();
    return;
  }
  ++started_;
  heldCopies_ = 0;
  heldBytes_ = 0;
  waitingNames_ = false;
  groupStart_ = std::chrono::steady_clock::now();
  Flush& started = *flush;
  flushing_ = std::move(flush);
  if (bounds_.background) {
    try {
      started.thread = std::thread([&started] {
        flushFolders(started.folders);
        started.done.store(true, std::memory_order_release);
      });
      return;
    } catch (const std::system_error&) {
      // No thread to be had: flushed here.
    }
  }
  flushFolders(started.folders);
  started.done.store(true, std::memory_order_release);
  if (!bounds_.background) completeFlush();
}

// Waits for the flush started, then prints the lines it made durable and
// names the copies whose bytes it made durable. Where it failed, each copy
// and folder it covered is synced alone to find the ones that failed.
void CopyBatch::completeFlush() {
  const std::unique_ptr<Flush> flush = std::move(flushing_);
  if (flush->thread.joinable()) flush->thread.join();
  std::vector<FlushedFolder>& folders = flush->folders;
  auto failedFolder = [&folders](int fd) -> FlushedFolder* {
    for (FlushedFolder& folder : folders) {
      if (folder.fd == fd && folder.error != 0) return &folder;
    }
    return nullptr;
  };
  std::vector<std::pair<int, int>> folderErrors;  // fd, errno of its own fsync
  for (Entry& entry : entries_) {
    if (entry.copy && entry.flushIndex == flush->index && failedFolder(entry.copy->dirFd()) != nullptr) {
      if (Result<void> synced = entry.copy->syncBytes(); !synced) {
        entry.line.clear();
        appendCopyLine(entry.line, entry.sourcePath, CopyOutcome{entry.copy->targetPath(), fail(synced.error())});
        entry.copy.reset();
        entry.durableAfter = 0;
      }
    }
    if (entry.namedDirFd >= 0 && entry.durableAfter == flush->index + 1 &&
        failedFolder(entry.namedDirFd) != nullptr) {
      auto known = std::find_if(folderErrors.begin(), folderErrors.end(),
                                [&entry](const auto& pair) { return pair.first == entry.namedDirFd; });
      if (known == folderErrors.end()) {
        folderErrors.emplace_back(entry.namedDirFd, ::fsync(entry.namedDirFd) == 0 ? 0 : errno);
        known = folderErrors.end() - 1;
      }
      if (known->second != 0) {
        // The copy's bytes are on the storage; its name may not be.
        entry.line.clear();
        appendCopyLine(entry.line, entry.sourcePath,
                       CopyOutcome{entry.dstPath, fail(osFailure("write", entry.dstPath, known->second))});
      }
    }
  }
  ++flushes_;
  print();
  name(flush->index);
}

// Prints the lines from the front that wait for nothing more, in one write.
void CopyBatch::print() {
  out_.clear();
  const bool early = faultPlanted("line-before-name-flush");
  while (!entries_.empty() && !entries_.front().copy && (early || entries_.front().durableAfter <= flushes_)) {
    out_.append(entries_.front().line);
    entries_.pop_front();
  }
  if (!out_.empty()) printText(out_);
}

// Names the copies whose bytes the flush made durable; their lines wait
// for the next flush.
void CopyBatch::name(uint64_t flushIndex) {
  const auto now = std::chrono::steady_clock::now();
  for (Entry& entry : entries_) {
    if (!entry.copy || entry.flushIndex != flushIndex) continue;
    WrittenCopy copy = std::move(*entry.copy);
    entry.copy.reset();
    named(entry, std::move(copy));
    if (entry.copy) hold(entry, std::move(*entry.copy), now);
  }
}

// Names the copy of the entry. Its line waits for the next flush; a copy
// that has to be written again comes back to the entry, held.
void CopyBatch::named(Entry& entry, WrittenCopy copy) {
  const int dirFd = copy.dirFd();
  const FlushWay way = copy.flushWay();
  CopyStep step = copier_.nameCopy(std::move(copy));
  if (auto* again = std::get_if<WrittenCopy>(&step)) {
    entry.copy.emplace(std::move(*again));
    return;
  }
  const CopyOutcome& outcome = std::get<CopyOutcome>(step);
  entry.line.clear();
  appendCopyLine(entry.line, entry.sourcePath, outcome);
  entry.dstPath = outcome.dstPath;
  entry.namedDirFd = dirFd;
  entry.namedWay = way;
  entry.durableAfter = started_ + 1;
  if (way == FlushWay::eachFile && faultPlanted("fuse-line-before-folder-flush")) entry.durableAfter = 0;
  if (!waitingNames_ && heldCopies_ == 0) groupStart_ = std::chrono::steady_clock::now();
  waitingNames_ = true;
}

void appendCopyLine(std::string& line, std::string_view sourcePath, const CopyOutcome& outcome) {
  if (!outcome.copied) {
    line.append("复制文件失败: ").append(sourcePath).append(" -> ").append(outcome.dstPath);
    line.append(", 错误: ").append(outcome.copied.error().text).append("\n");
  } else {
    line.append("已处理: ").append(sourcePath).append(" -> ").append(outcome.dstPath).append("\n");
  }
}
