#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "sorting/copy.h"

// Makes the names of folders a run created durable, before any line can
// depend on them: where the storage makes a name durable only through an
// fsync of the folder that holds it (FUSE and other storage whose syncfs
// may not reach what lies behind it), the parent of each one is synced.
// Elsewhere the flush of the copies made in them covers them. A failure is
// "mkdir <folder>: <reason>". way, when known, is the flush way of the
// folders' file system (a folder made is never a mount point: it shares
// its parent's).
Result<void> makeFoldersDurable(const std::vector<std::string>& made, std::optional<FlushWay> way = {});
