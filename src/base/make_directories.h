#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/failure.h"

// Creates path and every missing parent with mode (subject to the umask).
// An existing directory, or a link to one, is fine; anything else in the
// way fails with "mkdir <path>: not a directory". Failure texts are
// "mkdir <path where creation failed>: <reason>". When made is given, the
// folders this call created are appended to it, outermost first.
Result<void> makeDirectories(const std::string& path, mode_t mode, std::vector<std::string>* made = nullptr);
