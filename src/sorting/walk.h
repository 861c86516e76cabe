#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "base/failure.h"

// One path met by the walk. dirFd and name locate the entry without going
// through path again: dirFd is the open directory holding it and name its
// name there; for the root, dirFd is AT_FDCWD and name the root as typed.
// Both are valid only during the visit.
struct WalkEntry {
  const std::string& path;
  int dirFd;
  const char* name;
  const struct stat* info;  // status without following a final link; null when unknown
  const Failure* failure;   // the walk's failure for this path, or null
};

// Returning a failure stops the walk, which then ends with it.
using WalkVisitor = std::function<Result<void>(const WalkEntry&)>;

// Walks the tree at root in a fixed order: a directory is listed when it is
// reached and visited before its entries; the entries are visited in
// ascending byte order of their names; symbolic links are visited, never
// followed. The root path is reported as typed, every other path as the
// cleaned join of its directory and its name. Failure texts:
// "lstat <path>: <reason>", "open <path>: <reason>" (a directory that cannot
// be opened) and "readdirent <path>: <reason>" (nor read); they are handed
// to the visitor, which decides whether the walk goes on.
Result<void> walkTree(const std::string& root, const WalkVisitor& visit);
