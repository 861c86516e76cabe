#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A few threads that flush files for the sorting pass where each copy is
// flushed on its own (FlushWay::eachFile): the main thread hands a written
// copy's descriptor over and goes on with the next photo while a thread
// waits in the kernel for its fdatasync (or a folder's fsync). The threads
// do nothing else: what was flushed, and how it went, is read back on the
// main thread, which names the copies in walk order.
//
// A daemon that serves requests on several threads (a phone's shared
// storage, a pass-through daemon) passes concurrent flushes to the file
// system below, which joins them into fewer journal commits.
class FlushPool {
 public:
  // One flush handed over: done once its call returned, with its errno.
  class Ticket {
   public:
    bool done() const;
    // Waits for it; 0 or the errno of the call.
    int wait() const;

   private:
    friend class FlushPool;
    struct State;
    std::shared_ptr<State> state_;
  };

  // threads 0: every flush is made on the spot by the caller.
  // given: the count was asked for (MONDRA_FLUSH_THREADS), rather than the
  // default.
  explicit FlushPool(size_t threads, bool given = true);
  ~FlushPool();
  FlushPool(const FlushPool&) = delete;
  FlushPool& operator=(const FlushPool&) = delete;

  // True when flushes are made by their caller (no threads wanted).
  bool onTheSpot() const { return wanted_ == 0; }

  // fdatasync of fd (or fsync, wholeFile: a folder's names). The descriptor
  // must stay open until the ticket is done. Threads are started when first
  // needed; where none can be had the flush is made here. May be called from
  // several threads.
  Ticket flush(int fd, bool wholeFile = false);

  // Whether the copies of the folder open at dirFd, on storage flushed a
  // file at a time, are synced from the threads: where its daemon serves a
  // file system of its own (a phone's shared storage, a pass-through, a
  // network share: no block device behind the mount), not where it runs a
  // block device itself (exfat-fuse, ntfs-3g: a "fuseblk" mount), which
  // serves one request at a time and answers each sync with a flush of the
  // whole device, so that syncs from threads only queue there. Always,
  // when the thread count was given.
  bool servesFolder(int dirFd) const;
  // Whether fd lies on a FUSE mount whose daemon runs a block device itself
  // ("fuseblk"): a device with a major number, and FUSE's magic.
  static bool onDaemonsOwnDevice(int fd);

  // The thread count for storage flushed a file at a time: MONDRA_FLUSH_THREADS
  // when set (0 flushes on the spot, as one thread does), else kDefaultThreads.
  static size_t threadsForThisRun();
  static bool threadsGiven();
  static constexpr size_t kDefaultThreads = 8;
  static constexpr size_t kMaxThreads = 64;

 private:
  struct Job {
    int fd;
    bool wholeFile;
    std::shared_ptr<Ticket::State> state;
  };
  void work();
  static void run(const Job& job);

  const size_t wanted_;
  const bool given_;
  size_t threads_;  // guarded by mutex_: lowered when no more can be had
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> todo_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};
