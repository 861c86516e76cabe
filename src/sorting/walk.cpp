#include "sorting/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/os_error.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "sorting/run_limits.h"

namespace {

// Directories deeper than this many levels below the deepest open one give
// up their descriptors and get them back through ".." on the way up, so a
// tree of any depth walks within a fixed number of descriptors.
constexpr size_t kMaxOpenDirectories = RunLimits::kWalkDepth;

int openDirectory(int dirFd, const char* name, bool followLink) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(dirFd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The names of a directory, each followed by a 00, in one block, and where
// each begins, in ascending byte order of the names once sorted: a few
// bytes a name, whatever its length.
struct Names {
  std::vector<char> text;
  std::vector<size_t> starts;

  const char* at(size_t i) const { return text.data() + starts[i]; }
  size_t size() const { return starts.size(); }
  void clear() {
    text.clear();
    starts.clear();
  }
  void sort() {
    const char* base = text.data();
    std::sort(starts.begin(), starts.end(),
              [base](size_t a, size_t b) { return std::strcmp(base + a, base + b) < 0; });
  }
};

// Reads every name but "." and ".." through a duplicate of fd, so that fd
// itself stays open for the entries.
Result<void> readNames(int fd, const std::string& path, Names& names) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(osFailure("open", path, errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int openErrno = errno;
    ::close(copy);
    return fail(osFailure("open", path, openErrno));
  }
  Result<void> listed;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) listed = fail(osFailure("readdirent", path, errno));
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    names.starts.push_back(names.text.size());
    names.text.insert(names.text.end(), name, name + std::strlen(name) + 1);
  }
  ::closedir(dir);
  if (!listed) names.clear();
  return listed;
}

bool isDirectory(int fd, dev_t dev, ino_t ino) {
  struct stat status;
  return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_dev == dev &&
         status.st_ino == ino;
}

class TreeWalker {
 public:
  explicit TreeWalker(const WalkVisitor& visit) : visit_(visit) {}

  Result<void> run(const std::string& root) {
    struct stat status;
    if (::fstatat(AT_FDCWD, root.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      const Failure failure = osFailure("lstat", root, errno);
      return visit_(WalkEntry{root, AT_FDCWD, root.c_str(), nullptr, &failure});
    }
    rootPath_ = cleanPath(root);
    if (Result<void> entered = enter(root, AT_FDCWD, root.c_str(), status, true); !entered) return entered;

    while (!directories_.empty()) {
      Directory& top = directories_.back();
      if (top.next == top.names.size()) {
        leave();
        continue;
      }
      const char* name = top.names.at(top.next++);
      const int dirFd = top.fd.get();
      setEntryPath(name);
      if (!top.reopened) {
        const Failure failure = osFailure("lstat", entryPath_, top.reopened.error().osErrno);
        if (Result<void> visited = visit_(WalkEntry{entryPath_, dirFd, name, nullptr, &failure}); !visited) {
          return visited;
        }
        continue;
      }
      if (::fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        const Failure failure = osFailure("lstat", entryPath_, errno);
        if (Result<void> visited = visit_(WalkEntry{entryPath_, dirFd, name, nullptr, &failure}); !visited) {
          return visited;
        }
        continue;
      }
      if (Result<void> entered = enter(entryPath_, dirFd, name, status, false); !entered) return entered;
    }
    return {};
  }

 private:
  struct Directory {
    UniqueFd fd;            // closed while deeper directories hold the descriptors
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;       // within its parent; the root as typed
    size_t pathLength = 0;  // of its path, a prefix of every path below it
    Names names;            // their text stays in place when the Directory moves
    size_t next = 0;
    Result<void> reopened;  // a failure once the directory could not be opened again
  };

  // Visits a path. A directory is listed first; when that works its entries
  // are the next to be visited.
  Result<void> enter(const std::string& path, int dirFd, const char* name, const struct stat& status,
                     bool isRoot) {
    if (!S_ISDIR(status.st_mode)) return visit_(WalkEntry{path, dirFd, name, &status, nullptr});

    Directory directory;
    Result<void> listed;
    // The root follows a link, as its status did when typed with a trailing "/".
    const int fd = openDirectory(dirFd, name, isRoot);
    if (fd < 0) {
      listed = fail(osFailure("open", path, errno));
    } else {
      directory.fd.reset(fd);
      listed = readNames(fd, path, directory.names);
    }
    if (Result<void> visited = visit_(WalkEntry{path, dirFd, name, &status, listed ? nullptr : &listed.error()});
        !visited) {
      return visited;
    }
    if (!listed) return {};

    directory.names.sort();
    directory.dev = status.st_dev;
    directory.ino = status.st_ino;
    directory.name = name;
    if (isRoot) {
      directoryPath_ = rootPath_;
    } else {
      directoryPath_ = path;
    }
    directory.pathLength = directoryPath_.size();
    directories_.push_back(std::move(directory));
    if (directories_.size() - firstOpen_ > kMaxOpenDirectories) {
      directories_[firstOpen_].fd.reset();
      ++firstOpen_;
    }
    return {};
  }

  // Done with the deepest directory: back to its parent, opening the parent
  // again if its descriptor was given up.
  void leave() {
    const size_t depth = directories_.size() - 1;
    if (depth > 0 && depth - 1 < firstOpen_) {
      Directory& parent = directories_[depth - 1];
      const std::string parentPath =
          depth - 1 == 0 ? rootPath_ : directoryPath_.substr(0, parent.pathLength);
      if (Result<UniqueFd> reopened = reopen(depth - 1, parentPath); reopened) {
        parent.fd = std::move(*reopened);
      } else {
        parent.reopened = fail(reopened.error());
      }
      firstOpen_ = depth - 1;
    }
    directories_.pop_back();
    if (firstOpen_ > directories_.size()) firstOpen_ = directories_.size();
    if (directories_.empty()) return;
    if (directories_.size() == 1) {
      directoryPath_ = rootPath_;
    } else {
      directoryPath_.resize(directories_.back().pathLength);
    }
  }

  // Opens directory i, at path, again: through ".." of its child, or, if
  // that is no longer the same directory (it was moved meanwhile), by its
  // names from the root. When neither leads to it, its remaining entries are
  // reported as failures.
  Result<UniqueFd> reopen(size_t i, const std::string& path) {
    const Directory& directory = directories_[i];
    UniqueFd parent(openDirectory(directories_[i + 1].fd.get(), "..", false));
    if (parent.valid() && isDirectory(parent.get(), directory.dev, directory.ino)) return parent;
    UniqueFd current;
    for (size_t level = 0; level <= i; ++level) {
      const int base = level == 0 ? AT_FDCWD : current.get();
      UniqueFd next(openDirectory(base, directories_[level].name.c_str(), level == 0));
      if (!next.valid()) return fail(osFailure("open", path, errno));
      if (!isDirectory(next.get(), directories_[level].dev, directories_[level].ino)) {
        return fail(osFailure("open", path, ENOENT));
      }
      current = std::move(next);
    }
    return current;
  }

  // The cleaned join of the current directory and name.
  void setEntryPath(const char* name) {
    if (directoryPath_ == ".") {
      entryPath_.assign(name);
    } else {
      entryPath_.assign(directoryPath_);
      if (directoryPath_ != "/") entryPath_.push_back('/');
      entryPath_.append(name);
    }
  }

  const WalkVisitor& visit_;
  std::vector<Directory> directories_;
  size_t firstOpen_ = 0;        // directories below this index have given up their descriptors
  std::string rootPath_;        // the root, cleaned
  std::string directoryPath_;   // path of the deepest directory
  std::string entryPath_;
};

}  // namespace

Result<void> walkTree(const std::string& root, const WalkVisitor& visit) {
  TreeWalker walker(visit);
  return walker.run(root);
}
