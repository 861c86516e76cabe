#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// When a group of copies held for one flush is flushed: once it holds this
// many copies, or this many lines wait; or, once the flush before it is
// done, when it holds this many bytes or its first copy or name has waited
// this long (so that lines keep coming on slow storage). Flushes then come
// no more often than the storage takes them: on storage slower than the
// copying a group grows to what it writes in the previous flush's time.
struct GroupBounds {
  size_t copies;
  uint64_t bytes;
  size_t lines;
  std::chrono::milliseconds wait = std::chrono::milliseconds(2000);
  // Each flush on a thread while the walk goes on, or, when false, at
  // once, the copies named and the lines printed before the call that
  // ended the group returns.
  bool background = false;
};

// The limits of a run, all from the one limit the process has on open
// descriptors: the walk's folders, the month folders kept open and the
// copies held unnamed for their flush, in each of the two groups that may
// be held at once (one being flushed, the next being written).
struct RunLimits {
  // Levels of the walk's folders kept open; deeper ones are opened again
  // through ".." on the way up.
  static constexpr size_t kWalkDepth = 64;
  // Descriptors for the walk and for the files of one photo.
  static constexpr size_t kDescriptorsForTheRest = kWalkDepth + 32;
  // Twenty years of month folders, and no fewer than this many.
  static constexpr size_t kMaxOpenFolders = 240;
  static constexpr size_t kMinOpenFolders = 8;
  static constexpr size_t kMaxGroupCopies = 2048;
  static constexpr uint64_t kMaxGroupBytes = uint64_t{128} << 20;
  static constexpr size_t kMaxWaitingLines = 8192;

  size_t openFolders;
  GroupBounds groups;

  // The limits for spare descriptors beyond the walk's and one photo's:
  // half of them, or fewer, for month folders, half of the rest for each
  // group.
  static RunLimits forSpareDescriptors(size_t spare);
  // The limits of this process, its soft limit on descriptors first raised
  // towards the hard one as far as the run can use.
  static RunLimits ofThisProcess();
};
