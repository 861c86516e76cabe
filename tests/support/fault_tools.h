#pragma once

// Tools for end-to-end fault tests: a run of the binary watched from
// outside (stopped while it writes a copy, then resumed or killed), small
// file systems mounted for a test, and checks that nothing partial or
// temporary is left in an output tree.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace mondratest {

struct WatchOptions {
  std::string cwd = {};                             // empty: the test's own
  std::optional<unsigned long> fileSizeLimit = {};  // RLIMIT_FSIZE in bytes, SIGXFSZ ignored...
  bool fileSizeSignal = false;                      // ...or left to kill, as after a shell's ulimit -f
  // Refuses O_TMPFILE to the run (a system-call filter), so copies go
  // through hidden named temporaries, as on storage without it.
  bool namedTemporaries = false;
  std::string binary = {};                    // empty: mondraBinary()
  std::vector<std::string> environment = {};  // "NAME=value", added to the run's
};

// The binary (with $MONDRA_RUNNER in front, as runMondra does) started in
// the background, its standard output and error kept in memory files.
class WatchedRun {
 public:
  WatchedRun(const std::vector<std::string>& args, const WatchOptions& options = {});
  // Kills the run if it is still going, and waits for it.
  ~WatchedRun();
  WatchedRun(const WatchedRun&) = delete;
  WatchedRun& operator=(const WatchedRun&) = delete;

  pid_t pid() const { return pid_; }

  // Watches the run until it holds a regular file open for writing in
  // folder (an absolute path without symbolic links) with more than 0 and
  // fewer than size bytes written, and leaves it stopped there (SIGSTOP).
  // With namedOnly, only a file that has a name there counts. False when the
  // run ended first or nothing was seen within a few minutes.
  bool stopWhileCopying(const std::string& folder, off_t size, bool namedOnly = false);
  // The name (final element) of the file seen by stopWhileCopying, as the
  // kernel shows it: "#<inode> (deleted)" for an unnamed one.
  const std::string& copyingName() const { return copyingName_; }

  void resume();  // SIGCONT after stopWhileCopying
  void kill();    // SIGKILL, and waits for the end

  // Waits for the end (after resume, or when never stopped) and gives the
  // output; also after kill, with signal 9.
  RunResult wait();

 private:
  void reap(int options);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::string copyingName_;
};

// Why a test cannot mount file systems or make mount namespaces here, or
// empty.
std::string whyMountUnavailable();

// A tmpfs mounted on an existing directory for the life of the object, with
// the given mount options ("size=1m", "size=1m,nr_inodes=8").
class TmpfsMount {
 public:
  TmpfsMount(const std::string& path, const std::string& options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  // Empty when mounted, else why not.
  const std::string& failure() const { return failure_; }

 private:
  std::string path_;
  std::string failure_;
};

// The path with every symbolic link resolved; the path itself when that
// fails.
std::string realPath(const std::string& path);

// True when the two files hold the same bytes (read piece by piece).
bool sameContent(const std::string& a, const std::string& b);

// Files below outRoot whose names are image names but whose bytes are not
// those of any regular file below srcRoot: partly written or mixed-up
// copies. Relative to outRoot, sorted.
std::vector<std::string> copiesNotFromSource(const std::string& outRoot, const std::string& srcRoot);

// Files below root (relative, sorted) named ".mondra-<pid>-<n>.tmp": the
// hidden temporaries of copies.
std::vector<std::string> hiddenTemporaries(const std::string& root);

// The process id of a process that has ended: a child, waited for.
pid_t endedProcess();

}  // namespace mondratest
