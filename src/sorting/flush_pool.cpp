/*
 * Runs fsync and fdatasync calls on worker threads, or in the caller when there are none. flush
 * queues a job under mutex_ and returns a ticket; a worker takes the oldest job, makes the call
 * with the lock released, and stores its errno in the state that job and ticket share. The
 * destructor lets the workers empty the queue before it joins them.
 */
#include "sorting/flush_pool.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/test_hooks.h"

struct FlushPool::Ticket::State {
  std::atomic<bool> done{false};
  int error = 0;  // written before done
  std::mutex mutex;
  std::condition_variable finished;

  // error and done change under the mutex, so a waiter cannot find done false and then miss the
  // notification.
  void finish(int errorNumber) {
    {
      const std::lock_guard lock(mutex);
      error = errorNumber;
      done.store(true, std::memory_order_release);
    }
    finished.notify_all();
  }
};

bool FlushPool::Ticket::done() const { return state_->done.load(std::memory_order_acquire); }

int FlushPool::Ticket::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->finished.wait(lock, [this] { return state_->done.load(std::memory_order_acquire); });
  return state_->error;
}

FlushPool::FlushPool(size_t threads, bool given) : wanted_(threads), given_(given), threads_(threads) {}

bool FlushPool::servesFolder(int dirFd) const {
  if (wanted_ == 0) return false;
  return given_ || !onDaemonsOwnDevice(dirFd);
}

// The device first: a daemon's own file system (a phone's) has none, and
// the kernel answers its status from what it keeps, where the file
// system's status would be a round trip to the daemon.
bool FlushPool::onDaemonsOwnDevice(int fd) {
  constexpr unsigned long kFuseMagic = 0x65735546;
  struct stat status;
  struct statfs fileSystem;
  return ::fstat(fd, &status) == 0 && major(status.st_dev) != 0 && ::fstatfs(fd, &fileSystem) == 0 &&
         static_cast<unsigned long>(fileSystem.f_type) == kFuseMagic;
}

FlushPool::~FlushPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

bool FlushPool::threadsGiven() {
  const char* wanted = std::getenv("MONDRA_FLUSH_THREADS");
  return wanted != nullptr && *wanted != '\0';
}

size_t FlushPool::threadsForThisRun() {
  const char* wanted = std::getenv("MONDRA_FLUSH_THREADS");
  if (wanted == nullptr || *wanted == '\0') return kDefaultThreads;
  char* end = nullptr;
  const unsigned long count = std::strtoul(wanted, &end, 10);
  // Trailing characters reject the whole value: "12x" gives the default 8, while "200" is a number
  // and is cut to 64.
  if (*end != '\0') return kDefaultThreads;
  return count > kMaxThreads ? kMaxThreads : static_cast<size_t>(count);
}

FlushPool::Ticket FlushPool::flush(int fd, bool wholeFile) {
  Ticket ticket;
  ticket.state_ = std::make_shared<Ticket::State>();
  Job job{fd, wholeFile, ticket.state_};
  std::unique_lock lock(mutex_);
  // Each call adds one thread until threads_ is reached, even if earlier ones are idle: with 8,
  // the first eight flushes start one each.
  if (workers_.size() < threads_) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No more threads to be had: those started serve, or none does.
      threads_ = workers_.size();
    }
  }
  // Zero from the start, or because the very first thread could not be started. The lock is
  // released first so that this sync holds up no other caller.
  if (threads_ == 0) {
    lock.unlock();
    run(job);
    return ticket;
  }
  todo_.push_back(std::move(job));
  lock.unlock();
  ready_.notify_one();
  return ticket;
}

void FlushPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !todo_.empty(); });
    // The queue can be empty here only when stopping_ is set, so jobs queued before the destructor
    // still run and their tickets finish.
    if (todo_.empty()) return;
    const Job job = std::move(todo_.front());
    todo_.pop_front();
    lock.unlock();
    run(job);
    lock.lock();
  }
}

void FlushPool::run(const Job& job) {
  if (!job.wholeFile && faultPlanted("fuse-name-without-copy-sync")) return job.state->finish(0);
  const int flushed = job.wholeFile ? ::fsync(job.fd) : ::fdatasync(job.fd);
  job.state->finish(flushed == 0 ? 0 : errno);
}
