#pragma once

#include <string>
#include <string_view>

// The hidden temporaries that copies are written to where a file system has
// no unnamed ones, and what becomes of those that runs cut short left.

// The name of a run's n-th temporary: ".mondra-<boot>-<pid>-<n>.tmp", where
// <boot> is the first 8 hexadecimal digits of the system's boot id; without
// "<boot>-" where the boot id cannot be read. Hidden, and not an image name,
// so no walk ever takes it for a photo.
std::string temporaryName(std::string_view boot, long pid, unsigned long n);

// This boot's part of temporary names, or empty when it cannot be read.
// Read once per run.
const std::string& bootTag();

// Whether the temporary of that name (as temporaryName makes them, or
// ".mondra-<pid>-<n>.tmp" as earlier versions did) belongs to no copy still
// being made: it was made during another boot, or by a process that no
// longer runs (processRunning says). A name of the run's own process, or one
// that is not a temporary's, is never stale.
bool isStaleTemporary(std::string_view name, std::string_view boot, long ownPid, bool (*processRunning)(long pid));

// Removes the stale temporaries (isStaleTemporary, with kill(pid, 0) to ask
// whether a process runs) from the folder open for reading at dirFd.
// Returns how many were removed.
int removeStaleTemporaries(int dirFd);
