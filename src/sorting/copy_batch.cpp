#include "sorting/copy_batch.h"

#include <utility>

#include "base/os_error.h"
#include "base/output.h"
#include "base/paths.h"
#include "base/test_hooks.h"
#include "sorting/lines.h"

CopyBatch::CopyBatch(PhotoCopier& copier, Bounds bounds, FlushPool* pool)
    : copier_(copier), bounds_(bounds), pool_(pool) {}

CopyBatch::~CopyBatch() { finish(); }

void CopyBatch::addLine(std::string_view line) {
  takeUpDoneFlush();
  if (entries_.empty()) {
    printText(line);
    return;
  }
  entries_.emplace_back().line.assign(line);
  if (full()) startFlush();
}

void CopyBatch::addCopy(std::string_view sourcePath, WrittenCopy copy) {
  takeUpDoneFlush();
  Entry& entry = entries_.emplace_back();
  entry.sourcePath.assign(sourcePath);
  if (copy.bytesPending()) {
    startSync(entry, std::move(copy), false);
    nameSynced(syncRoom());
  } else if (copy.flushWay() == FlushWay::eachFile || faultPlanted("name-before-bytes-flush")) {
    // Its bytes were synced as it was written: it takes its name now.
    name(entry, std::move(copy));
  } else {
    hold(entry, std::move(copy));
  }
  if (full()) startFlush();
}

void CopyBatch::addFound(std::string_view sourcePath, std::string_view dstPath, int dirFd, FlushWay way) {
  takeUpDoneFlush();
  Entry& entry = entries_.emplace_back();
  entry.sourcePath.assign(sourcePath);
  entry.dstPath.assign(dstPath);
  lines::appendCopy(entry.line, sourcePath, dstPath, {});
  if (!faultPlanted("found-line-at-once")) track(entry, Stage::found, dirFd, way);
  if (full()) startFlush();
}

void CopyBatch::finish() {
  for (;;) {
    nameSynced(0);
    if (running_) completeFlush();
    if (entries_.empty()) return;
    startFlush();
  }
}

// The entry joins the group being gathered, in its folder.
void CopyBatch::track(Entry& entry, Stage stage, int dirFd, FlushWay way) {
  untrack(entry);
  entry.stage = stage;
  entry.dirFd = dirFd;
  entry.way = way;
  entry.flush = gatheringFlush();
  ++folderUses_[dirFd];
  if (!gathering_.waiting) {
    gathering_.waiting = true;
    gathering_.start = std::chrono::steady_clock::now();
  }
}

void CopyBatch::untrack(Entry& entry) {
  if (entry.dirFd < 0) return;
  const auto uses = folderUses_.find(entry.dirFd);
  if (--uses->second == 0) folderUses_.erase(uses);
  entry.dirFd = -1;
}

void CopyBatch::hold(Entry& entry, WrittenCopy copy) {
  track(entry, Stage::held, copy.dirFd(), copy.flushWay());
  ++gathering_.copies;
  gathering_.bytes += static_cast<uint64_t>(copy.size());
  entry.copy.emplace(std::move(copy));
}

// The copy's bytes go to the pool to be synced; the entry waits for that in
// its folder (again: a copy written anew on its way to its name, which
// comes before every other copy waiting).
void CopyBatch::startSync(Entry& entry, WrittenCopy copy, bool again) {
  untrack(entry);
  entry.stage = Stage::syncing;
  entry.dirFd = copy.dirFd();
  entry.way = copy.flushWay();
  ++folderUses_[entry.dirFd];
  syncingBytes_ += static_cast<uint64_t>(copy.size());
  entry.sync = pool_->flush(copy.syncFd());
  entry.copy.emplace(std::move(copy));
  if (again) {
    syncing_.push_front(&entry);
  } else {
    syncing_.push_back(&entry);
  }
}

// How many copies may wait for their sync: what the group's bounds leave
// beside the copies held in it; none until a copy has been named in this
// run (see full()).
size_t CopyBatch::syncRoom() const {
  if (!copier_.namingProven()) return 0;
  return bounds_.copies > gathering_.copies ? bounds_.copies - gathering_.copies : 0;
}

// Names, in walk order, the copies whose sync has returned, waiting for
// the first one while more than keep copies, or more than the group's
// bytes, wait.
void CopyBatch::nameSynced(size_t keep) {
  while (!syncing_.empty()) {
    Entry& entry = *syncing_.front();
    const bool over = syncing_.size() > keep || syncingBytes_ > bounds_.bytes;
    if (!over && !entry.sync.done()) return;
    syncing_.pop_front();
    nameSyncedCopy(entry);
  }
}

// A copy whose sync returned takes its name, or its line becomes the
// sync's failure.
void CopyBatch::nameSyncedCopy(Entry& entry) {
  const int error = entry.sync.wait();
  entry.sync = {};
  WrittenCopy copy = std::move(*entry.copy);
  entry.copy.reset();
  syncingBytes_ -= static_cast<uint64_t>(copy.size());
  if (error == 0) return name(entry, std::move(copy));
  const std::string target = copy.targetPath();
  copy.discard();
  entry.line.clear();
  lines::appendCopy(entry.line, entry.sourcePath, target, fail(osFailure("write", target, error)));
  untrack(entry);
  entry.stage = Stage::failed;
}

// Names the copy of the entry. A copy that has to be written again under a
// hidden name comes back held, or to be synced again.
void CopyBatch::name(Entry& entry, WrittenCopy copy) {
  const int dirFd = copy.dirFd();
  const FlushWay way = copy.flushWay();
  CopyStep step = copier_.nameCopy(std::move(copy));
  if (auto* again = std::get_if<WrittenCopy>(&step)) {
    if (again->bytesPending()) return startSync(entry, std::move(*again), true);
    hold(entry, std::move(*again));
    return;
  }
  const CopyOutcome& outcome = std::get<CopyOutcome>(step);
  entry.line.clear();
  lines::appendCopy(entry.line, entry.sourcePath, outcome.dstPath, outcome.copied);
  entry.dstPath = outcome.dstPath;
  track(entry, Stage::named, dirFd, way);
}

// Whether the group being gathered is to be flushed now.
bool CopyBatch::full() const {
  if (entries_.size() >= bounds_.lines) return true;
  if (!gathering_.waiting) return false;
  // Until a copy has been named in this run, each one is named alone: a way
  // of naming that turns out refused here is then dropped before a whole
  // group was written for it.
  const size_t copies = copier_.namingProven() ? bounds_.copies : 1;
  if (gathering_.copies >= copies) return true;
  // Its bytes and its age end a group only once the flush before it is
  // done: while the storage still writes that one, the group takes what the
  // storage writes in the flush's time, so that no flush waits on the one
  // before it and flushes come no more often than the storage takes them.
  if (running_ && !running_->done()) return false;
  return gathering_.bytes >= bounds_.bytes || std::chrono::steady_clock::now() - gathering_.start >= bounds_.wait;
}

void CopyBatch::takeUpDoneFlush() {
  nameSynced(syncRoom());
  if (running_ && running_->done()) completeFlush();
}

// Ends the group being gathered: starts the flush that makes the bytes of
// its copies and the names given since the last flush durable, after the
// flush before it is taken up. On the spot (not in the background) it is
// also taken up before this returns.
void CopyBatch::startFlush() {
  if (running_) completeFlush();
  const uint64_t ordinal = flushes_ + 1;
  auto flush = std::make_unique<GroupFlush>();
  for (const Entry& entry : entries_) {
    if (entry.stage == Stage::failed || entry.flush != ordinal) continue;
    const bool names = entry.stage != Stage::held && !faultPlanted("flush-without-names");
    flush->reach(entry.dirFd, entry.way, names, names ? baseName(entry.dstPath) : std::string());
  }
  if (flush->empty()) {
    report();
    return;
  }
  gathering_ = Group{};
  running_ = std::move(flush);
  running_->start(bounds_.background, pool_);
  if (!bounds_.background) completeFlush();
}

// Waits for the flush started, then prints the lines it made durable and
// names the copies whose bytes it made durable; their lines wait for the
// next flush.
void CopyBatch::completeFlush() {
  const std::unique_ptr<GroupFlush> flush = std::move(running_);
  flush->wait();
  const uint64_t ordinal = ++flushes_;
  if (flush->failed()) splitFailure(*flush, ordinal);
  report();
  for (Entry& entry : entries_) {
    if (entry.stage != Stage::held || entry.flush != ordinal) continue;
    WrittenCopy copy = std::move(*entry.copy);
    entry.copy.reset();
    name(entry, std::move(copy));
  }
}

// Where a flush failed, each copy and folder it covered there is synced
// alone, to find the ones that failed: their lines become failure lines.
void CopyBatch::splitFailure(const GroupFlush& flush, uint64_t ordinal) {
  FolderResync resync;
  for (Entry& entry : entries_) {
    if (entry.stage == Stage::failed || entry.flush != ordinal || flush.errorOf(entry.dirFd) == 0) continue;
    if (entry.stage == Stage::held) {
      const Result<void> synced = entry.copy->syncBytes();
      if (synced) continue;
      entry.line.clear();
      lines::appendCopy(entry.line, entry.sourcePath, entry.copy->targetPath(), synced);
      entry.copy.reset();
    } else {
      const int error = resync.errorOf(entry.dirFd);
      if (error == 0) continue;
      // The copy's bytes are on the storage; its name may not be.
      entry.line.clear();
      lines::appendCopy(entry.line, entry.sourcePath, entry.dstPath, fail(osFailure("write", entry.dstPath, error)));
    }
    untrack(entry);
    entry.stage = Stage::failed;
  }
}

bool CopyBatch::printable(const Entry& entry) const {
  if (entry.stage == Stage::failed) return true;
  if (entry.stage == Stage::held || entry.stage == Stage::syncing) return false;
  if (entry.way == FlushWay::eachFile && entry.stage == Stage::named && faultPlanted("fuse-line-before-folder-flush")) {
    return true;
  }
  return entry.flush <= flushes_ || faultPlanted("line-before-name-flush");
}

// Prints the lines from the front that wait for nothing more, in one write.
void CopyBatch::report() {
  out_.clear();
  while (!entries_.empty() && printable(entries_.front())) {
    out_.append(entries_.front().line);
    untrack(entries_.front());
    entries_.pop_front();
  }
  if (!out_.empty()) printText(out_);
}
