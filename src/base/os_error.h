#pragma once

#include <string>
#include <string_view>

#include "base/failure.h"

// The operating system's reason for an errno value, in the lower-case form
// users see in failure lines ("no such file or directory"). The texts come
// from one fixed table keyed by the Linux errno numbers, which Android shares,
// so they read the same whatever C library the binary is linked with. An
// errno outside the table gives "errno <n>".
std::string osReason(int errnoValue);

// "<operation> <path>: <reason>", the text of every failed file operation.
Failure osFailure(std::string_view operation, std::string_view path, int errnoValue);
