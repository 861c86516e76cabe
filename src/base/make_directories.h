#pragma once

#include <sys/types.h>

#include <string>

#include "base/failure.h"

// Creates path and every missing parent with mode (subject to the umask).
// An existing directory, or a link to one, is fine; anything else in the
// way fails with "mkdir <path>: not a directory". Failure texts are
// "mkdir <path where creation failed>: <reason>".
Result<void> makeDirectories(const std::string& path, mode_t mode);
