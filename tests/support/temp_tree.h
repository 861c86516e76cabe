#pragma once

// A temporary directory for tests that work on real files, with helpers to
// fill it and to look at what is there.

#include <sys/stat.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_binary.h"

namespace mondratest {

class TempTree {
 public:
  // A new empty directory under $TMPDIR (or /tmp), open to every user so a
  // test can run the binary as someone else.
  TempTree();
  // The same under another folder, e.g. one on another file system.
  explicit TempTree(const std::string& base);
  // Removes everything below, however deep and whatever its modes.
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative path.
  std::string at(std::string_view relative) const;

  // Writes a file (making its parents), a directory (with parents) or a
  // symbolic link, all below path().
  void write(std::string_view relative, std::string_view bytes) const;
  void makeDirectory(std::string_view relative) const;
  void symlink(std::string_view target, std::string_view relative) const;

 private:
  std::string path_;
};

// Runs the rest of a scope from another working directory.
class InDirectory {
 public:
  explicit InDirectory(const std::string& path);
  ~InDirectory();
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  char saved_[4096];
};

void writeFile(const std::string& path, std::string_view bytes);
std::string readFile(const std::string& path);
// Creates path and its parents.
void makeDirectories(const std::string& path);
bool exists(const std::string& path);
struct stat statOf(const std::string& path);   // follows a final link
struct stat lstatOf(const std::string& path);  // does not

// Every path below root, relative to it and sorted, with "/" after
// directories; symbolic links are listed, not followed.
std::vector<std::string> listTree(const std::string& root);

// What a second run must not change: for each path below root, its inode,
// mode, size, modification and change time and, for files, the bytes, or
// for links the target. A file's access time is left out: taking the
// snapshot reads every file, and reading moves it on, which is no change
// a run made (a file whose times a run sets again gets a new change time).
struct TreeEntry {
  std::string path;
  ino_t inode;
  mode_t mode;
  off_t size;
  timespec changeTime;
  timespec modificationTime;
  std::string content;
  friend bool operator==(const TreeEntry& a, const TreeEntry& b);
};
void PrintTo(const TreeEntry& entry, std::ostream* out);
std::vector<TreeEntry> snapshotTree(const std::string& root);

// Photos made by the EXIF builder: a camera-style JPEG with the capture
// tags given (make changes the bytes but not the time), or one without EXIF.
std::string jpegPhoto(const std::string& dateTimeOriginal, std::optional<std::string> subSecTimeOriginal = {},
                      std::optional<std::string> offsetTimeOriginal = {}, std::string_view make = "Phone");
std::string jpegWithoutExif();


// Runs mondra with the tree as its working folder and expects a run that
// ends normally with nothing on standard error.
RunResult sortIn(const TempTree& tree, const std::vector<std::string>& args, RunOptions options = {});

// Runs mondra -src src -out out in the tree under `ulimit -n limit` (with
// 108 descriptors a run holds two copies at a time); its standard output
// and standard error.
std::string sortUnderLimit(const TempTree& tree, int limit);

}  // namespace mondratest
