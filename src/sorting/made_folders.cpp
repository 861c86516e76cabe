#include "sorting/made_folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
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

Result<void> makeFoldersDurable(const std::vector<std::string>& made, std::optional<FlushWay> way) {
  if (faultPlanted("folders-not-synced") || way.value_or(FlushWay::eachFile) != FlushWay::eachFile) return {};
  // Innermost first: a folder's own name is synced once all below it are.
  for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
    const UniqueFd parent(::open(parentOf(*folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return fail(osFailure("mkdir", *folder, errno));
    if (flushWayOf(parent.get()) != FlushWay::eachFile) continue;
    if (::fsync(parent.get()) != 0) return fail(osFailure("mkdir", *folder, errno));
  }
  return {};
}
