#include "sorting/made_folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/os_error.h"
#include "base/paths.h"
#include "base/test_hooks.h"
#include "base/unique_fd.h"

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

}  // namespace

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
