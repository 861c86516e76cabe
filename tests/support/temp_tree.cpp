/*
 * Builds throwaway directory trees for tests, fills them with files, links and sample photos, and
 * records their state for comparison. A TempTree owns one fresh directory and removes it at the
 * end of its life; its methods turn relative paths into full ones and create parent directories as
 * needed. snapshotTree combines the listing, lstat and file reading, so that a tree before a run
 * can be compared with the tree after it. Helpers at the end run the binary inside such a tree.
 * Most failing system calls throw through die, while cleanup passes over them in silence.
 */
#include "support/temp_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/exif_builder.h"
#include "support/run_binary.h"

namespace mondratest {

namespace {

// Reads errno itself, so it has to be called straight after the failing call, before another one
// can overwrite it.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Removes name in dirFd and everything below it, one directory descriptor
// per level, so depth and path length do not matter.
void removeBelow(int dirFd, const char* name) {
  struct stat status;
  // The link itself is examined, not its target, so a symbolic link is unlinked below and what it
  // points to stays untouched.
  if (::fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(status.st_mode)) {
    ::unlinkat(dirFd, name, 0);
    return;
  }
  ::fchmodat(dirFd, name, 0700, 0);
  // The mode set just above lets the owner open and empty a directory that a test had closed to
  // reading or writing.
  const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = ::fdopendir(fd);
    // All names are gathered before the first removal, since deleting entries while readdir is
    // under way can affect what it returns.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.emplace_back(entry->d_name);
      }
    }
    // dir owns fd and closes it in closedir, so the recursion has to finish first.
    for (const std::string& entryName : names) removeBelow(::dirfd(dir), entryName.c_str());
    ::closedir(dir);
  }
  ::unlinkat(dirFd, name, AT_REMOVEDIR);
}

// "/a/b" gives "/a", while "/a" and "a" give an empty string, which callers take as no parent to
// create.
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// Adds entries depth first, a directory with a trailing slash before its contents. Sorting is by
// name within each directory, not over whole paths: a directory "a" holding "x" beside a file
// "a.txt" gives "a/", "a/x", "a.txt". A directory that cannot be opened adds nothing below it.
void listBelow(const std::string& root, const std::string& relative, std::vector<std::string>& out) {
  DIR* dir = ::opendir((root + "/" + relative).c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    // lstat keeps a link to a directory from being entered, so it is listed like a file and link
    // cycles cannot cause endless recursion.
    if (S_ISDIR(lstatOf(root + "/" + path).st_mode)) {
      out.push_back(path + "/");
      listBelow(root, path, out);
    } else {
      out.push_back(path);
    }
  }
}

}  // namespace

namespace {

std::string temporaryBase() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

}  // namespace

TempTree::TempTree() : TempTree(temporaryBase()) {}

TempTree::TempTree(const std::string& base) {
  std::string pattern = base + "/mondra-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  // mkdtemp has put the chosen name over the Xs in place. It creates the directory with mode 0700,
  // so the mode is widened next; otherwise a run under another user, as with asNobody, could not
  // enter.
  path_ = pattern;
  ::chmod(path_.c_str(), 0755);
}

TempTree::~TempTree() { removeBelow(AT_FDCWD, path_.c_str()); }

std::string TempTree::at(std::string_view relative) const { return path_ + "/" + std::string(relative); }

void TempTree::write(std::string_view relative, std::string_view bytes) const {
  const std::string path = at(relative);
  const std::string parent = parentOf(path);
  if (!parent.empty()) mondratest::makeDirectories(parent);
  writeFile(path, bytes);
}

void TempTree::makeDirectory(std::string_view relative) const { mondratest::makeDirectories(at(relative)); }

void TempTree::symlink(std::string_view target, std::string_view relative) const {
  const std::string path = at(relative);
  const std::string parent = parentOf(path);
  if (!parent.empty()) mondratest::makeDirectories(parent);
  // The target is stored as given and not looked up, so a dangling link can be made on purpose.
  if (::symlink(std::string(target).c_str(), path.c_str()) != 0) die("symlink " + path);
}

void writeFile(const std::string& path, std::string_view bytes) {
  // An existing file is emptied but keeps its inode and mode; 0644 applies, less the umask, only
  // to a new one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open " + path);
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from done. A result of 0 counts
    // as failure, which keeps the loop from spinning.
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) die("write " + path);
    done += static_cast<size_t>(put);
  }
  ::close(fd);
}

std::string readFile(const std::string& path) {
  // Without touching the access time, which the tests look at.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  // Linux refuses O_NOATIME with EPERM to a caller who neither owns the file nor has the
  // privilege. The plain open then used may update the access time.
  if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) die("read " + path);
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return bytes;
}

void makeDirectories(const std::string& path) {
  // The search starts at 1 to step over a leading slash. "/a/b/c" makes "/a", "/a/b" and then,
  // when no slash is left and substr takes the whole string, "/a/b/c". Directories already there
  // are accepted.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + prefix);
    if (slash == std::string::npos) break;
  }
}

bool exists(const std::string& path) {
  struct stat status;
  // lstat makes a dangling symbolic link count as existing.
  return ::lstat(path.c_str(), &status) == 0;
}

struct stat statOf(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) die("stat " + path);
  return status;
}

struct stat lstatOf(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) die("lstat " + path);
  return status;
}

std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> out;
  listBelow(root, "", out);
  return out;
}

// The change time catches a file rewritten with the same bytes and its modification time put back,
// as programs cannot set it directly. The inode catches a file replaced by an equal one.
bool operator==(const TreeEntry& a, const TreeEntry& b) {
  return a.path == b.path && a.inode == b.inode && a.mode == b.mode && a.size == b.size &&
         a.changeTime.tv_sec == b.changeTime.tv_sec && a.changeTime.tv_nsec == b.changeTime.tv_nsec &&
         a.modificationTime.tv_sec == b.modificationTime.tv_sec &&
         a.modificationTime.tv_nsec == b.modificationTime.tv_nsec && a.content == b.content;
}

// GoogleTest finds this function by its name and argument type and uses it in failure messages.
// Content is given as a length only, to keep them readable.
void PrintTo(const TreeEntry& entry, std::ostream* out) {
  *out << entry.path << " inode " << entry.inode << " mode " << std::oct << entry.mode << std::dec << " size "
       << entry.size << " ctime " << entry.changeTime.tv_sec << "." << entry.changeTime.tv_nsec << " mtime "
       << entry.modificationTime.tv_sec << "." << entry.modificationTime.tv_nsec << " content "
       << entry.content.size() << " bytes";
}

std::vector<TreeEntry> snapshotTree(const std::string& root) {
  std::vector<TreeEntry> entries;
  for (const std::string& relative : listTree(root)) {
    const std::string path = root + "/" + relative;
    const struct stat status = lstatOf(path);
    TreeEntry entry{relative, status.st_ino, status.st_mode, status.st_size, status.st_ctim, status.st_mtim, {}};
    if (S_ISDIR(status.st_mode)) {
      // A directory's times change whenever an entry is added; its size too.
      entry.changeTime = entry.modificationTime = timespec{};
      entry.size = 0;
    } else if (S_ISLNK(status.st_mode)) {
      // readlink adds no terminator, so its return value sets the length; a failed call leaves the
      // content empty.
      char target[4096];
      const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
      entry.content.assign(target, length > 0 ? static_cast<size_t>(length) : 0);
    } else {
      // Whatever is neither directory nor link is opened and read, so a named pipe without a
      // writer in the tree would block here.
      entry.content = readFile(path);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string jpegPhoto(const std::string& dateTimeOriginal, std::optional<std::string> subSecTimeOriginal,
                      std::optional<std::string> offsetTimeOriginal, std::string_view make) {
  const exiftest::CaptureTags tags{dateTimeOriginal, std::move(subSecTimeOriginal), std::move(offsetTimeOriginal)};
  const exiftest::Bytes jpeg = exiftest::jpegWithExif(exiftest::cameraExifBlock(ByteOrder::little, tags, make));
  return std::string(jpeg.begin(), jpeg.end());
}

std::string jpegWithoutExif() {
  const exiftest::Bytes jpeg = exiftest::plainJpeg();
  return std::string(jpeg.begin(), jpeg.end());
}

// The working directory belongs to the whole process, so nested objects must end in reverse order.
// Failures are reported with EXPECT, because ASSERT cannot be used in a constructor or destructor.
InDirectory::InDirectory(const std::string& path) {
  if (::getcwd(saved_, sizeof saved_) == nullptr) saved_[0] = '\0';
  EXPECT_EQ(::chdir(path.c_str()), 0);
}

InDirectory::~InDirectory() { EXPECT_EQ(::chdir(saved_), 0); }

// For runs that should succeed without any message. options is a copy, and a cwd set by the caller
// is replaced by the tree's path.
RunResult sortIn(const TempTree& tree, const std::vector<std::string>& args, RunOptions options) {
  options.cwd = tree.path();
  RunResult result = runMondra(args, options);
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.exitStatus, 0);
  return result;
}

// The shell lowers the open-file limit for itself, so the test process keeps its own, and exec
// makes the status checked here the binary's. Both streams end in stdout.txt, beside src and out
// in the tree. Paths stand in single quotes and so must not contain one.
std::string sortUnderLimit(const TempTree& tree, int limit) {
  const std::string stdoutPath = tree.at("stdout.txt");
  const std::string command = "cd '" + tree.path() + "' && ulimit -n " + std::to_string(limit) + " && exec '" +
                              mondraBinary() + "' -src src -out out >'" + stdoutPath + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return readFile(stdoutPath);
}

}  // namespace mondratest
