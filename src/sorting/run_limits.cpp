/*
 * Turns the process's limit on open descriptors into the sizes a run works within. The soft limit
 * is raised first where possible, a fixed share is set aside, and what is left is split between
 * month folders and the two groups of copies.
 */
#include "sorting/run_limits.h"

#include <sys/resource.h>

#include <algorithm>

RunLimits RunLimits::forSpareDescriptors(size_t spare) {
  const size_t folders = std::clamp<size_t>(spare / 2, kMinOpenFolders, kMaxOpenFolders);
  // A small spare is lifted to the folder minimum, so the test keeps the unsigned subtraction from
  // wrapping. With 928 spare, folders get 240 and each group (928 - 240) / 2 = 344.
  const size_t copies = spare > folders ? (spare - folders) / 2 : 0;
  return RunLimits{folders, GroupBounds{std::clamp<size_t>(copies, 1, kMaxGroupCopies), kMaxGroupBytes,
                                        kMaxWaitingLines, std::chrono::milliseconds(2000), true}};
}

RunLimits RunLimits::ofThisProcess() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return forSpareDescriptors(kMinOpenFolders);
  const rlim_t wanted = kDescriptorsForTheRest + kMaxOpenFolders + 2 * kMaxGroupCopies;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    // A process may raise its soft limit up to the hard one without privilege; if that is refused,
    // the old limit stands.
    const rlimit raised{std::min(wanted, limit.rlim_max), limit.rlim_max};
    if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return forSpareDescriptors(static_cast<size_t>(wanted - kDescriptorsForTheRest));
  return forSpareDescriptors(limit.rlim_cur > kDescriptorsForTheRest
                                 ? static_cast<size_t>(limit.rlim_cur - kDescriptorsForTheRest)
                                 : 0);
}
